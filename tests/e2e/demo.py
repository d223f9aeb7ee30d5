"""Demonstration: two devices join one network and talk through the tunnels
their nodes set up (kernel dataplane, direct path), all inside network
namespaces that are removed again at the end.

    python3 tests/e2e/demo.py BUILD_DIR      (as root)

Exits 0 when the tunnel carried the pings, 1 with a message otherwise.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import netns  # noqa: E402
from test_kernel_direct import NETWORK, Scenario  # noqa: E402


def say(text):
    print(text, flush=True)


def show(title, proc):
    say("$ " + title)
    sys.stdout.write(proc.stdout)
    if proc.stderr:
        sys.stdout.write(proc.stderr)
    sys.stdout.flush()


def demo(build):
    programs = {
        "cwent-node": [os.path.join(build, "cmd", "cwent-node", "cwent-node"), "--version"],
        "cwent": [os.path.join(build, "cmd", "cwent", "cwent"), "version"],
        "cwent-tray": [os.path.join(build, "cmd", "cwent-tray", "cwent-tray"), "--version"],
    }
    for name, argv in programs.items():
        if not os.access(argv[0], os.X_OK):
            raise RuntimeError("%s is not built at %s" % (name, argv[0]))
    reason = netns.skip_reason()
    if reason:
        raise RuntimeError("cannot build the demonstration network: " + reason)

    say("== starting the control server and two devices (network %s)" % NETWORK)
    scenario = Scenario(programs["cwent-node"][0])
    try:
        a, b = scenario.a, scenario.b
        for dev in (a, b):
            say("   device %s: namespace %s, underlay %s, overlay %s, interface %s"
                % (dev.letter.upper(), dev.ns, dev.underlay, dev.overlay, dev.iface))
        say("== waiting for the tunnel")
        scenario.wait_tunnel()

        say("== versions")
        for argv in programs.values():
            r = subprocess.run(argv, capture_output=True, text=True, timeout=20)
            if r.returncode != 0:
                raise RuntimeError("%s exited %d: %s" % (" ".join(argv), r.returncode, r.stderr.strip()))
            sys.stdout.write(r.stdout)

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
