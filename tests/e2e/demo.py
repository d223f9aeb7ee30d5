"""Demonstration: three devices behind NATs find each other, by name.

The NAT laboratory (natlab.py) with three sites: A and B each behind an
endpoint-independent NAT, C behind an endpoint-dependent one; the test control
server (joins need the administrator's approval), the test relay and a second
reflector in the "internet" namespace. Each device is a machine of its own: a
network namespace with private /run and /var/lib (so that cwent-node, cwent and
wg run with their defaults: state directory, local status socket, interface
cwent0) and its own systemd-resolved. The nodes run the default dataplane in
the auto path mode.

Every step is shown as the command a user would type, with its output, and
checked: A and B must punch a direct path, the pairs with C must go through
the relay, every name must answer at the in-tunnel resolver and every peer
must answer a ping by name. Ends with a table of the pairs.

    python3 tests/e2e/demo.py BUILD_DIR      (as root)

Exits 0 when every step held, 1 with a message otherwise; everything made
(namespaces, processes, files) is removed on every exit.
"""

import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import natlab  # noqa: E402
import netns  # noqa: E402
import resolved_ns  # noqa: E402

DOMAIN = "home.cwent.internal"
RESOLVER = "100.80.0.1"
IFACE = "cwent0"  # the node's default interface
WG_PORT = 51821   # the node's default port
NATS = {"a": "eim", "b": "eim", "c": "edm"}
NAT_WORDS = {"eim": "endpoint-independent", "edm": "endpoint-dependent"}
PAIRS = (("a", "b"), ("a", "c"), ("b", "c"))
# Pings of this payload are counted at the relay when they go through it
# (natlab counts datagrams above its RELAY_DATA_SIZE).
PING_SIZE = 1000
PUNCH_LINE = "path: punch order for peer %s: "
PUNCH_FAILED = re.compile(r"^punch: none of \d+ candidates answered$")
# From the last join to the settled paths: net checks, the first punches and
# the relay probes (every 30 s per peer) take under a minute on a quiet machine.
SETTLE = 120
TOOLS = natlab.TOOLS + ("dig", "unshare", "nsenter", "mount")


class DemoError(Exception):
    pass


def say(text=""):
    print(text, flush=True)


def show(command, where, proc):
    say("$ %s%s" % (command, "   # on %s" % where if where else ""))
    out = proc.stdout + proc.stderr
    sys.stdout.write(out if not out or out.endswith("\n") else out + "\n")
    sys.stdout.flush()


class Machine:
    """A device's own /run and /var/lib (tmpfs) inside its network namespace:
    the node's state directory, local status socket and WireGuard socket sit
    at their default places and vanish with the machine. /run/dbus and
    /run/systemd stand ready for the resolved namespace on top."""

    def __init__(self, topo, ns, letter):
        self.name = ns.name
        script = ("mount -t tmpfs -o mode=0755 cwent-demo /run && mkdir /run/dbus /run/systemd && "
                  "mount -t tmpfs -o mode=0755 cwent-demo /var/lib && exec sleep infinity")
        self.holder = topo.start(ns.prefix() + ["unshare", "--mount", "--propagation", "private",
                                                "sh", "-c", script], "machine-" + letter)
        netns.wait_until(self._holder_ready, 10, "the private mounts of device " + letter.upper())
        if self.holder.poll() is not None:
            raise DemoError("device %s's private mounts failed:\n%s" % (letter.upper(), self.holder.log()))

    # The same wait as for the resolved namespace's holder: its command is
    # "sleep" once the mounts are made.
    _holder_ready = resolved_ns.ResolvedNamespace._holder_ready

    def __str__(self):
        return self.name

    def prefix(self):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "--"]


class Device:
    def __init__(self, letter, lab, bins):
        self.letter = letter
        self.label = letter.upper()
        self.name = "dev-" + letter
        self.fqdn = "%s.%s" % (self.name, DOMAIN)
        self.nat = NATS[letter]
        _, self.public, lan, _ = natlab.SITES[letter]
        self.lan = lan + ".2"
        self.bins = bins
        self.machine = Machine(lab.topo, lab.lan_ns[letter], letter)
        self.sys = resolved_ns.ResolvedNamespace(lab.topo, self.machine, upstream=natlab.CONTROL_IP)
        self.node = None
        self.node_id = self.overlay = None

    def run(self, argv, timeout=30):
        return self.sys.run(argv, check=False, timeout=timeout)

    def cwent(self, *args, timeout=30):
        return self.run([self.bins["cwent"]] + list(args), timeout=timeout)

    def cwent_json(self, *args):
        r = self.cwent(*args, "--json")
        if r.returncode != 0:
            raise DemoError("cwent %s --json on %s exited %d: %s"
                            % (" ".join(args), self.label, r.returncode, (r.stdout + r.stderr).strip()))
        # endpoints answers in words while no net check has run yet.
        return json.loads(r.stdout) if r.stdout.lstrip().startswith(("{", "[")) else None

    def wg_key(self):
        return self.run(["wg", "show", IFACE, "public-key"]).stdout.strip()

    def check_node(self):
        if self.node.poll() is not None:
            raise DemoError("cwent-node on %s exited with %d" % (self.label, self.node.poll()))


def wait(predicate, timeout, what):
    try:
        return netns.wait_until(predicate, timeout, what, interval=0.5)
    except TimeoutError as e:
        raise DemoError(str(e))


def join(lab, key, dev):
    # The test control serves plain http on a public address.
    argv = ["join", natlab.NETWORK, "--control", natlab.CONTROL_URL, "--insecure-http", "--token", key,
            "--name", dev.name, "--wait", "1m"]
    say("$ cwent %s   # on %s" % (" ".join(argv).replace(key, key[:8] + "..."), dev.label))
    proc = subprocess.Popen(dev.sys.prefix() + [dev.bins["cwent"]] + argv, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait(lambda: proc.poll() is not None or lab.admin.pending(natlab.NETWORK), 30,
             "%s's join to ask for approval" % dev.label)
        if proc.poll() is None:
            sys.stdout.write(proc.stdout.readline())
            (entry,) = lab.admin.pending(natlab.NETWORK)
            say("  [administrator: approves %s (node %s) in the control's panel]" % (dev.name, entry["node_id"]))
            lab.admin.approve_pending(natlab.NETWORK, entry["node_id"])
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    sys.stdout.write(out + err)
    if proc.returncode != 0:
        raise DemoError("cwent join on %s exited %d" % (dev.label, proc.returncode))


class Paths:
    """What the devices' path files say about every pair, once it holds."""

    def __init__(self, devs):
        self.devs = devs
        self.unmet = "no look yet"

    def states(self):
        out = {}
        for dev in self.devs.values():
            dev.check_node()
            doc = dev.cwent_json("path") or {}
            out[dev.letter] = {p.get("peer_id"): p for p in doc.get("peers") or []}
        return out

    def settled(self):
        """{pair: (path, leader letter)} when every pair holds what it
        should, else None with the first unmet condition in self.unmet."""
        states = self.states()
        result = {}
        for x, y in PAIRS:
            unmet = self._unmet(states, x, y)
            if unmet:
                self.unmet = "%s-%s: %s" % (x.upper(), y.upper(), unmet)
                return None
            result[(x, y)] = self.pair
        return result

    def _unmet(self, states, x, y):
        want = "direct" if NATS[x] == NATS[y] == "eim" else "relay"
        sides = {x: states[x].get(self.devs[y].node_id) or {}, y: states[y].get(self.devs[x].node_id) or {}}
        for k, s in sides.items():
            if s.get("selected") != want:
                return "%s selects %r, not %r" % (k.upper(), s.get("selected"), want)
        leaders = [k for k, s in sides.items() if s.get("role") == "authority"]
        if len(leaders) != 1:
            return "not one leader: %s" % {k.upper(): s.get("role") for k, s in sides.items()}
        lead = self.devs[leaders[0]]
        other = self.devs[y if lead.letter == x else x]
        state = sides[lead.letter]
        if want == "direct":
            # Both roam and both NATs drop what comes unasked: the leader
            # knows the other's NAT address only from a punch answered there.
            punched = "%s:%d" % (other.public, WG_PORT)
            if state.get("direct_endpoint") != punched:
                return "%s's direct endpoint is %r, not the punched %s" % (
                    lead.label, state.get("direct_endpoint"), punched)
            if PUNCH_LINE % other.node_id not in lead.node.log():
                return "%s's log shows no hole punch toward %s" % (lead.label, other.name)
        else:
            error = (state.get("direct") or {}).get("error", "")
            if not PUNCH_FAILED.match(error):
                return "%s's direct measurement says %r, not a failed punch" % (lead.label, error)
            for k, side in sides.items():
                # A follower measures the relay every probe interval: its
                # first probe may have come before the peer registered.
                if not (side.get("relay") or {}).get("available"):
                    return "%s has not measured the relay available yet" % k.upper()
        self.pair = (want, lead.letter)
        return None


def nat_class(dev):
    rep = dev.cwent_json("endpoints") or {}
    return rep.get("nat"), [c.get("addr") for c in rep.get("candidates") or [] if c.get("kind") == "reflexive"]


def ping(lab, src, dst):
    lab.count_relay_data(site=src.letter)
    argv = ["ping", "-c", "3", "-s", str(PING_SIZE), dst.fqdn]
    r = src.run(argv, timeout=40)
    show(" ".join(argv), src.label, r)
    if r.returncode != 0 or " 3 received" not in r.stdout:
        raise DemoError("%s's ping of %s did not come back three times" % (src.label, dst.fqdn))
    m = re.match(r"PING \S+ \(([\d.]+)\)", r.stdout)
    if not m or m.group(1) != dst.overlay:
        raise DemoError("%s resolved %s to %s, not to %s" % (src.label, dst.fqdn, m and m.group(1), dst.overlay))
    rtt = re.search(r"= [\d.]+/([\d.]+)/", r.stdout)
    return float(rtt.group(1)) if rtt else None, lab.relay_data_packets()


def wg_bytes(src, dst):
    """(received, sent) bytes of src's WireGuard peer dst."""
    key = dst.wg_key()
    for line in src.run(["wg", "show", IFACE, "dump"]).stdout.splitlines()[1:]:
        f = line.split("\t")
        if f[0] == key:
            return int(f[5]), int(f[6])
    raise DemoError("%s's WireGuard device has no peer %s" % (src.label, dst.name))


def size(n):
    for unit in ("B", "KiB", "MiB"):
        if n < 1024 or unit == "MiB":
            return ("%d %s" % (n, unit)) if unit == "B" else ("%.1f %s" % (n, unit))
        n /= 1024.0


def demo(build):
    started = time.monotonic()
    build = os.path.abspath(build)
    bins = {"cwent-node": os.path.join(build, "cmd", "cwent-node", "cwent-node"),
            "cwent": os.path.join(build, "cmd", "cwent", "cwent")}
    for name, path in bins.items():
        if not os.access(path, os.X_OK):
            raise DemoError("%s is not built at %s" % (name, path))
    reason = netns.skip_reason(tools=TOOLS) or resolved_ns.skip_reason()
    if reason:
        raise DemoError("cannot build the laboratory: " + reason)

    lab = natlab.NatLab(tag="cwd", nats=tuple(NATS[k] for k in "abc"), dns_domain=DOMAIN).__enter__()
    devs = {}
    try:
        key = lab.admin.create_join_token(natlab.NETWORK, approval=True, join_key=True)
        say("== The laboratory")
        say("internet: control server %s (joins need the administrator's approval), relay %s, reflector %s"
            % (natlab.CONTROL_URL, natlab.RELAY, natlab.REFLECTOR))
        for letter in "abc":
            dev = devs[letter] = Device(letter, lab, bins)
            say("device %s: %s at %s behind a NAT at %s (%s)"
                % (dev.label, dev.name, dev.lan, dev.public, NAT_WORDS[dev.nat]))
        say("network %s: %s, names under %s" % (natlab.NETWORK, natlab.CIDR, DOMAIN))
        say()

        say("== Each device runs the node service (default userspace dataplane) and joins")
        for dev in devs.values():
            dev.sys.start()
            dev.node = dev.sys.popen([bins["cwent-node"], "--path-mode", "auto", "--wait-for-join"],
                                     "node-" + dev.letter)
            say("$ cwent-node --path-mode auto --wait-for-join &   # on %s" % dev.label)
        for dev in devs.values():
            dev.check_node()
            join(lab, key, dev)
        members = {m["node_name"]: m for m in lab.admin.network(natlab.NETWORK)["members"]}
        for dev in devs.values():
            if dev.name not in members:
                raise DemoError("the control holds no member %s after its join" % dev.name)
            dev.node_id, dev.overlay = members[dev.name]["node_id"], members[dev.name]["address"]
        say()

        say("== Waiting for the nodes: net checks, hole punching, relay fallback (at most %d s)" % SETTLE)
        joined = time.monotonic()
        paths = Paths(devs)
        wait(lambda: all(nat_class(d)[0] for d in devs.values()), SETTLE, "every device's net check")
        try:
            settled = netns.wait_until(paths.settled, SETTLE - (time.monotonic() - joined), "the paths", 0.5)
        except TimeoutError:
            raise DemoError("the paths did not settle within %d s of the last join (A-B direct after hole "
                            "punching, the pairs with C on the relay): %s" % (SETTLE, paths.unmet))
        say("settled %.0f s after the last join" % (time.monotonic() - joined))
        say()

        say("== Each device's NAT class and endpoint candidates")
        for dev in devs.values():
            show("cwent endpoints", dev.label, dev.cwent("endpoints"))
            nat, reflexive = nat_class(dev)
            if nat != dev.nat:
                raise DemoError("%s's net check found NAT %r, not %r" % (dev.label, nat, dev.nat))
            if dev.nat == "eim" and "%s:%d" % (dev.public, WG_PORT) not in reflexive:
                raise DemoError("%s's reflexive candidates %s lack %s:%d" % (dev.label, reflexive, dev.public, WG_PORT))
        say()

        say("== The path of every pair, from the device that leads it")
        for (x, y), (path, leader) in settled.items():
            lead = devs[leader]
            other = devs[y if leader == x else x]
            show("cwent path %s" % other.name, lead.label, lead.cwent("path", other.name))
            if path == "direct":
                punch = [l for l in lead.node.log().splitlines() if PUNCH_LINE % other.node_id in l]
                say("(%s's node log: %s)" % (lead.label, punch[0].split(" ", 3)[-1]))
            say()

        say("== Names, answered inside the tunnel")
        a = devs["a"]
        for args in (["dns", IFACE], ["domain", IFACE]):
            show("resolvectl " + " ".join(args), a.label, a.sys.resolvectl(*args, check=False))
        for dev in devs.values():
            for peer in devs.values():
                if peer is dev:
                    continue
                argv = ["dig", "+short", "@" + RESOLVER, peer.fqdn]
                r = dev.run(argv + ["+tries=2", "+time=2"])
                if dev is a:
                    show(" ".join(argv), dev.label, r)
                if r.stdout.split() != [peer.overlay]:
                    raise DemoError("%s's resolver answered %s with %r, not %s"
                                    % (dev.label, peer.fqdn, r.stdout.strip(), peer.overlay))
        say()

        say("== Each device pings its peers by name (through its system resolver)")
        measured = {}
        for dev in devs.values():
            for peer in devs.values():
                if peer is dev:
                    continue
                pair = tuple(sorted((dev.letter, peer.letter)))
                rtt, relayed = ping(lab, dev, peer)
                want = settled[pair][0]
                if want == "direct" and relayed:
                    raise DemoError("the relay carried %d of %s's pings to %s on a direct path"
                                    % (relayed, dev.label, peer.name))
                if want == "relay" and relayed < 3:
                    raise DemoError("the relay carried only %d of %s's 3 pings to %s" % (relayed, dev.label, peer.name))
                measured.setdefault(pair, []).append(rtt)
        say()

        say("== The node's own view")
        for letter in ("a", "c"):
            dev = devs[letter]
            r = dev.cwent("status", "--local")
            show("cwent status --local", dev.label, r)
            if r.returncode != 0:
                raise DemoError("cwent status --local on %s exited %d" % (dev.label, r.returncode))
            for peer in devs.values():
                if peer is dev:
                    continue
                want = settled[tuple(sorted((dev.letter, peer.letter)))][0]
                if not re.search(r"^  %s +%s +%s \d+ ms" % (peer.name, re.escape(peer.overlay), want), r.stdout, re.M):
                    raise DemoError("cwent status --local on %s does not show %s on a working %s path"
                                    % (dev.label, peer.name, want))
        r = a.run(["wg", "show", IFACE])
        show("wg show " + IFACE, a.label, r)
        if r.returncode != 0:
            raise DemoError("wg show on A exited %d" % r.returncode)
        # The tunnel to B runs to B's NAT; a relay path is no address.
        endpoints = {}
        for line in a.run(["wg", "show", IFACE, "endpoints"]).stdout.splitlines():
            key, _, endpoint = line.partition("\t")
            endpoints[key] = endpoint
        for peer, want in ((devs["b"], "%s:%d" % (devs["b"].public, WG_PORT)), (devs["c"], "(none)")):
            got = endpoints.get(peer.wg_key())
            if got != want:
                raise DemoError("A's WireGuard peer %s has the endpoint %r, not %s" % (peer.name, got, want))
        say()

        say("== Summary")
        rows = [("pair", "path", "round trip", "bytes received / sent by the first")]
        for (x, y), (path, _) in settled.items():
            rx, tx = wg_bytes(devs[x], devs[y])
            rtts = [t for t in measured[(x, y)] if t is not None]
            rows.append(("%s - %s" % (devs[x].name, devs[y].name),
                         "direct (hole punched)" if path == "direct" else "relay",
                         "%.2f ms" % (sum(rtts) / len(rtts)) if rtts else "-",
                         "%s / %s" % (size(rx), size(tx))))
        widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
        for r in rows:
            say("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])
        say()
        say("demo: every step held (%.0f s)" % (time.monotonic() - started))
    except Exception:
        lab.topo.dump(out=sys.stdout)
        raise
    finally:
        lab.close()


def main():
    if len(sys.argv) != 2:
        print("usage: demo.py BUILD_DIR", file=sys.stderr)
        return 2
    try:
        demo(sys.argv[1])
    except (DemoError, netns.CommandError, TimeoutError, OSError, RuntimeError) as e:
        print("demo: FAILED: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("demo: interrupted; the laboratory is removed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
