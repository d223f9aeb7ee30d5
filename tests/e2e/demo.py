"""Demonstration: two devices enrol with `cwent join`, an administrator
approves them, and they talk through the tunnels their running nodes set up by
themselves (the default userspace dataplane: our own WireGuard device on the
overlay socket, direct path), all inside network namespaces that are removed
again at the end.

    python3 tests/e2e/demo.py BUILD_DIR      (as root)

Exits 0 when the tunnel carried the pings, 1 with a message otherwise.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import netns  # noqa: E402
from test_cli_join import CONTROL_URL, NETWORK, JoinScenario  # noqa: E402


def say(text):
    print(text, flush=True)


def show(title, proc):
    say("$ " + title)
    sys.stdout.write(proc.stdout)
    if proc.stderr:
        sys.stdout.write(proc.stderr)
    sys.stdout.flush()


def cli_ok(scenario, dev, *args):
    r = scenario.cli(dev, *args)
    if r.returncode != 0:
        raise RuntimeError("cwent %s on device %s exited %d: %s"
                           % (args[0], dev.letter.upper(), r.returncode, r.stderr.strip()))
    return r


def join_device(scenario, dev):
    """cwent join on the device, approved by the admin while it waits."""
    say("== device %s joins with a join key" % dev.letter.upper())
    say("$ cwent join %s --control %s --token %s... --name %s --wait 1m   (in %s)"
        % (NETWORK, CONTROL_URL, scenario.join_key[:8], dev.name, dev.ns))
    join = scenario.start_join(dev, wait="1m")
    try:
        netns.wait_until(lambda: join.poll() is not None or scenario.admin.pending(NETWORK), 20,
                         "device %s's join to ask for approval" % dev.letter.upper())
        if join.poll() is None:
            # The join prints its waiting line right after the pending answer.
            sys.stdout.write(join.stdout.readline())
            (entry,) = scenario.admin.pending(NETWORK)
            scenario.admin.approve_pending(NETWORK, entry["node_id"])
            say("   (the administrator approves node %s)" % entry["node_id"])
        out, err = join.communicate(timeout=30)
    finally:
        if join.poll() is None:
            join.kill()
            join.communicate()
    sys.stdout.write(out + err)
    if join.returncode != 0:
        raise RuntimeError("cwent join on device %s exited %d" % (dev.letter.upper(), join.returncode))
    scenario.take_joined(dev)


def demo(build):
    programs = {
        "cwent-node": [os.path.join(build, "cmd", "cwent-node", "cwent-node"), "--version"],
        "cwent": [os.path.join(build, "cmd", "cwent", "cwent"), "version"],
        "cwent-tray": [os.path.join(build, "cmd", "cwent-tray", "cwent-tray"), "--version"],
    }
    for name, argv in programs.items():
        if not os.access(argv[0], os.X_OK):
            raise RuntimeError("%s is not built at %s" % (name, argv[0]))
    reason = netns.skip_reason(tools=("ip", "wg", "ping"))
    if reason:
        raise RuntimeError("cannot build the demonstration network: " + reason)

    say("== starting the control server and two devices (network %s, joins need approval)" % NETWORK)
    scenario = JoinScenario(programs["cwent-node"][0], programs["cwent"][0], approval=True, dataplane="userspace")
    try:
        a, b = scenario.a, scenario.b
        for dev in (a, b):
            say("   device %s: namespace %s, underlay %s, interface %s, empty state directory"
                % (dev.letter.upper(), dev.ns, dev.underlay, dev.iface))
        for dev in (a, b):
            join_device(scenario, dev)
        say("== waiting for the nodes to connect the devices")
        scenario.wait_tunnel()

        say("== versions")
        for argv in programs.values():
            r = subprocess.run(argv, capture_output=True, text=True, timeout=20)
            if r.returncode != 0:
                raise RuntimeError("%s exited %d: %s" % (" ".join(argv), r.returncode, r.stderr.strip()))
            sys.stdout.write(r.stdout)

        say("== what the control holds for device A")
        show("cwent status   (in %s)" % a.ns, cli_ok(scenario, a, "status", "--state-dir", a.state_dir))
        show("cwent peers %s   (in %s)" % (NETWORK, a.ns),
             cli_ok(scenario, a, "peers", "--state-dir", a.state_dir, NETWORK))

        say("== device A pings device B's overlay address")
        r = a.ns.run(["ping", "-n", "-c", "3", b.overlay], check=False, timeout=30)
        show("ping -c 3 %s   (in %s)" % (b.overlay, a.ns), r)
        if r.returncode != 0:
            raise RuntimeError("ping from A to %s failed" % b.overlay)

        for dev in (a, b):
            say("== WireGuard on device %s" % dev.letter.upper())
            show("wg show %s   (in %s)" % (dev.iface, dev.ns),
                 dev.ns.run(["wg", "show", dev.iface], timeout=10))
    except Exception:
        scenario.dump(out=sys.stdout)
        raise
    finally:
        scenario.close()
    say("== torn down")


def main():
    if len(sys.argv) != 2:
        print("usage: demo.py BUILD_DIR", file=sys.stderr)
        return 2
    try:
        demo(sys.argv[1])
    except Exception as e:
        print("demo: FAILED: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
