"""Hole punching with the userspace dataplane, the two devices behind the NAT
laboratory's NATs (natlab), both nodes in `--path-mode auto`:

- both NATs endpoint-independent: each device's path-state.json selects
  "direct" for the other at the peer's reflexive address (its NAT's public
  address, the port kept), the device's WireGuard peer sits there, the ping
  works, and the punching side's log has the punch-order line ("both NATs
  keep ports");
- both endpoint-dependent: the punching side's direct measurement fails with
  "punch: none of N candidates answered", both select the relay and it
  carries the ping.

Of two roaming peers one is the authority that punches; the other follows
the endpoint its packets arrive from.

Each scenario builds its own laboratory, so no NAT mapping carries over.
Run as root: python3 test_userspace_punch.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import os
import re
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import natlab  # noqa: E402
import netns  # noqa: E402
from test_kernel_direct import DumpOnFailure, node_binary, wg_dump  # noqa: E402

WG_PORT = 51821
PUNCH_FAILED = re.compile(r"^punch: none of \d+ candidates answered$")


class Sites:
    """A laboratory with devices a and b, their nodes in auto mode."""

    def __init__(self, nats):
        self.lab = natlab.NatLab(tag="cwp", nats=nats)
        self.lab.__enter__()
        try:
            self.a = self.lab.device("a")
            self.b = self.lab.device("b")
        except BaseException:
            self.close()
            raise

    def log_path(self, dev):
        return os.path.join(self.lab.topo.tmp, "node-%s.log" % dev.letter)

    def node_log(self, dev):
        try:
            with open(self.log_path(dev), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self, dev):
        self.lab.topo.add_log(self.log_path(dev), "cwent-node %s" % dev.letter)
        # No advertised endpoint: the peer's candidates are what its net
        # check found behind its NAT.
        argv = [node_binary(), "--dataplane", "userspace", "--path-mode", "auto", "--dns=false",
                "--state-dir", dev.state_dir, "--interface", dev.iface, "--listen-port", str(WG_PORT),
                "--local-api", "off", "--sync-interval", "2s", "--path-probe-interval", "3s",
                "--log-file", self.log_path(dev)]
        dev.proc = dev.ns.popen(argv, name="node-%s" % dev.letter)

    def start_both(self):
        self.start(self.a)
        self.start(self.b)

    def pairs(self):
        return ((self.a, self.b), (self.b, self.a))

    @staticmethod
    def check_running(dev):
        code = dev.proc.poll()
        if code is not None:
            raise RuntimeError("cwent-node %s exited early with %d" % (dev.letter, code))

    @staticmethod
    def path_state(dev, other):
        """dev's path-state.json record of other."""
        doc = dev.state_json("path-state.json") or {}
        return (doc.get("peers") or {}).get(other.node_id) or {}

    def authority(self):
        """The device that punches toward the other, with that other."""
        roles = {dev.letter: self.path_state(dev, other).get("role") for dev, other in self.pairs()}
        leaders = [(dev, other) for dev, other in self.pairs() if roles[dev.letter] == "authority"]
        if len(leaders) != 1:
            raise AssertionError("not one punch authority: %s" % roles)
        return leaders[0]

    @staticmethod
    def ping(src, dst, count=3):
        return src.ns.run(["ping", "-n", "-q", "-c", str(count), "-i", "0.2", "-W", "2", dst.overlay],
                          check=False, timeout=count * 2 + 10)

    def dump(self, out=sys.stderr):
        extra = []
        for dev in (self.a, self.b):
            for name in ("netcheck.json", "path-state.json", "path-events.jsonl"):
                extra.append(("%s %s" % (dev.letter, name), dev.state_file(name)))
        self.lab.topo.dump(out=out, extra=extra)

    def close(self):
        for dev in self.lab.devices.values():
            if dev.proc is not None and dev.proc.poll() is None:
                dev.proc.signal(signal.SIGTERM)
                dev.proc.wait(15)
        self.lab.close()


class Punching(DumpOnFailure):
    def setUp(self):
        reason = natlab.skip_reason()
        if reason:
            self.skipTest(reason)
        if not os.access(node_binary(), os.X_OK):
            raise AssertionError("no program at %s (set CWENT_BIN_DIR)" % node_binary())

    def run(self, result=None):
        # The laboratory goes after the logs of a failure were dumped.
        try:
            return super().run(result)
        finally:
            if self.scenario is not None:
                self.scenario.close()
                self.scenario = None

    def sites(self, nats):
        self.scenario = Sites(nats)
        return self.scenario

    def wait(self, predicate, timeout, what, interval=0.5):
        try:
            return netns.wait_until(predicate, timeout, what, interval)
        except (TimeoutError, RuntimeError) as e:
            self.fail(str(e))

    def test_endpoint_independent_nats_punch_through(self):
        s = self.sites(("eim", "eim"))
        s.start_both()
        for dev, other in s.pairs():
            reflexive = "%s:%d" % (other.public, WG_PORT)

            def direct():
                s.check_running(dev)
                p = s.path_state(dev, other)
                return p if p.get("selected") == "direct" and p.get("direct_endpoint") == reflexive else None
            with self.subTest(device=dev.letter):
                self.wait(direct, 90, "%s to select the punched direct path to %s" % (dev.letter, reflexive))
        puncher, other = s.authority()
        self.assertTrue(s.path_state(puncher, other)["direct"]["available"], s.path_state(puncher, other))
        self.assertIn("path: punch order for peer %s: both NATs keep ports; waiting " % other.node_id,
                      s.node_log(puncher))
        for src, dst in s.pairs():
            with self.subTest(src=src.letter):
                r = s.ping(src, dst)
                self.assertIn("3 received", r.stdout, r.stdout + r.stderr)
                # The tunnel itself runs on the punched path.
                _, peers = wg_dump(src.ns, src.iface)
                other_key = wg_dump(dst.ns, dst.iface)[0]["public_key"]
                self.assertEqual(peers[other_key]["endpoint"], "%s:%d" % (dst.public, WG_PORT), peers)

    def test_endpoint_dependent_nats_fall_back_to_the_relay(self):
        s = self.sites(("edm", "edm"))
        s.start_both()
        def punch_failed():
            for dev, other in s.pairs():
                s.check_running(dev)
                p = s.path_state(dev, other)
                if p.get("role") == "authority" and PUNCH_FAILED.match(p.get("direct", {}).get("error", "")):
                    return dev, other
            return None
        self.wait(punch_failed, 90, "the punch authority to find no candidate answering")
        # The follower measures the relay on its own passes, maybe after the
        # authority's failed punch.
        def both_on_relay():
            for dev, other in s.pairs():
                p = s.path_state(dev, other)
                if p.get("selected") != "relay" or not p.get("relay", {}).get("available"):
                    return None
            return True
        self.wait(both_on_relay, 30, "both devices to select the relay they measured")
        for dev, other in s.pairs():
            p = s.path_state(dev, other)
            self.assertEqual(p.get("selected"), "relay", p)
            self.assertTrue(p["relay"]["available"], p)
            self.assertFalse(p["direct"]["available"], p)
        s.authority()
        for src, dst in s.pairs():
            with self.subTest(src=src.letter):
                r = s.ping(src, dst)
                self.assertIn("3 received", r.stdout, r.stdout + r.stderr)
                _, peers = wg_dump(src.ns, src.iface)
                other_key = wg_dump(dst.ns, dst.iface)[0]["public_key"]
                # A relay endpoint is no address: `wg` shows none.
                self.assertEqual(peers[other_key]["endpoint"], "(none)", peers)


if __name__ == "__main__":
    reason = natlab.skip_reason()
    prog = unittest.main(exit=False, verbosity=2 if "-v" in sys.argv else 1)
    ok = prog.result.wasSuccessful()
    if ok and reason:
        print("SKIP: %s" % reason)
        sys.exit(77)
    sys.exit(0 if ok else 1)
