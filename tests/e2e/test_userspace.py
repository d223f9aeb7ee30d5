"""Two devices with the userspace dataplane, each behind a NAT (natlab).

First the laboratory itself: `cwent nat-test` against coturn sees the NATs it
was built to be. Then both nodes run `--dataplane userspace`:
- direct mode: pings both ways, `wg show` lists the peer at its endpoint, and
  `--dns` (on for A only) says once that the system DNS is not set (no
  systemd-resolved runs here; tests/e2e/test_names.py has it);
- the net check: netcheck.json, `cwent endpoints` and the control show the
  candidates and the NAT class;
- a member publishing "bad.invalid:51820" stops no other peer;
- relay mode with all UDP between the sites dropped: pings both ways through
  the test relay, and `wg show` still works on a relay endpoint;
- a NAT made endpoint-dependent shows as "edm" with one reflexive candidate.

Run as root: python3 test_userspace.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import base64
import json
import os
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import natlab  # noqa: E402
import test_kernel_relay  # noqa: E402
import netns  # noqa: E402
from test_kernel_direct import DumpOnFailure, bin_dir, node_binary, wg_dump  # noqa: E402

WG_PORT = 51821
DNS_LINE = "names: %s: system DNS not set ("


def cwent_binary():
    return os.path.join(bin_dir(), "cwent", "cwent")


class Scenario:
    """The laboratory with devices a and b and their nodes."""

    def __init__(self, coturn=True, tag="cwu"):
        self.lab = natlab.NatLab(tag=tag, coturn=coturn)
        self.lab.__enter__()
        self.runs = {}
        try:
            self.a = self.lab.device("a")
            self.b = self.lab.device("b")
        except BaseException:
            self.close()
            raise

    def log_file(self, dev):
        return os.path.join(self.lab.topo.tmp, "node-%s-%d.log" % (dev.letter, self.runs.get(dev.letter, 0)))

    def node_log(self, dev):
        try:
            with open(self.log_file(dev), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self, dev, mode, dns=False, port=WG_PORT, advertise=True, extra=()):
        self.runs[dev.letter] = self.runs.get(dev.letter, 0) + 1
        self.lab.topo.add_log(self.log_file(dev), "cwent-node %s (%s)" % (dev.letter, mode))
        argv = [node_binary(), "--dataplane", "userspace", "--path-mode", mode, "--dns=%s" % str(dns).lower(),
                "--state-dir", dev.state_dir, "--interface", dev.iface, "--listen-port", port,
                "--local-api", "off", "--sync-interval", "2s", "--log-file", self.log_file(dev)]
        if advertise:
            # Both NATs keep the port while they are endpoint-independent.
            argv += ["--advertise-endpoint", "%s:%d" % (dev.public, port)]
        argv += list(extra)
        dev.proc = dev.ns.popen(argv, name="node-%s-%d" % (dev.letter, self.runs[dev.letter]))

    def stop(self, dev):
        dev.proc.signal(signal.SIGTERM)
        return dev.proc.wait(15)

    # The kernel relay scenario's helpers: they need only a and b.
    check_running = staticmethod(test_kernel_relay.Scenario.check_running)
    ping = staticmethod(test_kernel_relay.Scenario.ping)
    wait_ping = test_kernel_relay.Scenario.wait_ping

    def dump(self, out=sys.stderr):
        extra = []
        for dev in (self.a, self.b):
            for name in ("netcheck.json", "path-state.json"):
                extra.append(("%s %s" % (dev.letter, name), dev.state_file(name)))
        self.lab.topo.dump(out=out, extra=extra)

    def close(self):
        self.lab.close()


class Userspace(DumpOnFailure):
    """Runs in method order: each step builds on the one before."""

    @classmethod
    def setUpClass(cls):
        reason = natlab.skip_reason(coturn=True)
        if reason:
            raise unittest.SkipTest(reason)
        for b in (node_binary(), cwent_binary()):
            if not os.access(b, os.X_OK):
                raise AssertionError("no program at %s (set CWENT_BIN_DIR)" % b)
        cls.scenario = Scenario()
        cls.a, cls.b = cls.scenario.a, cls.scenario.b
        cls.lab = cls.scenario.lab

    @classmethod
    def tearDownClass(cls):
        if cls.scenario is not None:
            cls.scenario.close()
            cls.scenario = None

    def wait(self, predicate, timeout, what, interval=0.5):
        try:
            return netns.wait_until(predicate, timeout, what, interval)
        except (TimeoutError, RuntimeError) as e:
            self.fail(str(e))

    def cwent(self, dev, *args):
        return dev.ns.run([cwent_binary()] + list(args), check=False, timeout=30)

    def nat_test(self, dev, port):
        servers = ["%s:3478" % natlab.STUN_IPS[0], "%s:3478,%s:3479" % (natlab.STUN_IPS[1], natlab.STUN_IPS[1])]
        argv = ["nat-test", "--json", "--port", str(port)]
        for s in servers:
            argv += ["--server", s]
        r = self.cwent(dev, *argv)
        try:
            return json.loads(r.stdout)
        except ValueError:
            self.fail("no JSON report (exit %d): %s %s" % (r.returncode, r.stdout, r.stderr))

    def test_0_laboratory_nats(self):
        # A fresh local port per case: a NAT's rules apply to new mappings.
        rep = self.nat_test(self.a, 40001)
        self.assertEqual((rep["class"], rep["public_ips"], rep["port_preserved"]), ("eim", ["203.0.113.2"], "yes"),
                         rep)
        self.lab.set_nat("a", "edm")
        try:
            rep = self.nat_test(self.a, 40002)
            # A new port for every destination address and port.
            self.assertEqual(rep["class"], "address+port-dependent", rep)
        finally:
            self.lab.set_nat("a", "eim")
        rep = self.nat_test(self.b, 40003)
        self.assertEqual((rep["class"], rep["public_ips"]), ("eim", ["203.0.113.6"]), rep)

    def test_1_direct_mode_pings_both_ways(self):
        s = self.scenario
        s.start(self.a, "direct", dns=True)
        s.start(self.b, "direct")
        s.wait_ping(30)
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(src=src.letter):
                r = s.ping(src, dst, count=3, wait=2)
                self.assertIn("3 received", r.stdout, r.stdout + r.stderr)
                # `wg` reads our device's text-configuration socket.
                _, peers = wg_dump(src.ns, src.iface)
                other = wg_dump(dst.ns, dst.iface)[0]["public_key"]
                self.assertEqual(peers[other]["endpoint"], "%s:%d" % (dst.public, WG_PORT), peers)
                self.assertEqual(peers[other]["allowed_ips"], dst.overlay + "/32", peers)
                self.assertGreater(peers[other]["latest_handshake"], 0, peers)
        # The adapter got its address from the node.
        out = self.a.ns.run(["ip", "-br", "addr", "show", "dev", self.a.iface]).stdout
        self.assertIn(self.a.overlay + "/32", out)
        line = DNS_LINE % self.a.iface
        netns.wait_until(lambda: line in s.node_log(self.a), 20, "A's names line")
        self.assertEqual(s.node_log(self.a).count(line), 1, s.node_log(self.a))
        self.assertNotIn("system DNS not set", s.node_log(self.b))

    def check_net_check(self, dev, first):
        """dev's netcheck.json, `cwent endpoints` and the control agree: EIM,
        the port kept, first (the advertised "static" or the "reflexive"
        candidate) at the NAT's public address, then the LAN address."""
        def reported():
            self.scenario.check_running(dev)
            rep = dev.state_json("netcheck.json")
            return rep if rep and len(rep.get("reflexive") or []) == 2 else None
        rep = self.wait(reported, 40, "%s's netcheck.json" % dev.letter)
        public = "%s:%d" % (dev.public, WG_PORT)
        self.assertEqual(rep["nat"], "eim", rep)
        self.assertEqual(rep["port"], WG_PORT)
        want = [{"addr": public, "kind": first}, {"addr": "%s:%d" % (dev.underlay, WG_PORT), "kind": "local"}]
        self.assertEqual(rep["candidates"], want, rep)
        self.assertEqual(sorted(o["reflector"] for o in rep["reflexive"]), sorted([natlab.RELAY, natlab.REFLECTOR]))
        for o in rep["reflexive"]:
            self.assertEqual(o.get("mapped"), public, o)
            self.assertGreater(o.get("rtt_ms", 0), 0, o)
            self.assertNotIn("error", o)

        r = self.cwent(dev, "endpoints", "--state-dir", dev.state_dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("NAT:        easy (endpoint-independent", r.stdout)
        self.assertRegex(r.stdout, r"\n  %s +%s\n" % (first, public))
        self.assertRegex(r.stdout, r"\n  local +%s:%d\n" % (dev.underlay, WG_PORT))

        def published():
            node = self.lab.admin.node(dev.node_id)
            return node if [c.get("addr") for c in node.get("candidates") or []] == [c["addr"] for c in want] else None
        node = self.wait(published, 20, "the control to hold %s's candidates" % dev.letter)
        self.assertEqual(node.get("nat"), "eim", node)

    def test_2_net_check_with_an_advertised_endpoint(self):
        for dev in (self.a, self.b):
            with self.subTest(device=dev.letter):
                self.check_net_check(dev, "static")

    def test_3_bad_peer_endpoint_stops_no_other_peer(self):
        s = self.scenario
        ghost = self.lab.admin.create_node(name="ghost")
        self.lab.admin.add_member(natlab.NETWORK, ghost["id"])
        ghost_key = base64.b64encode(b"g" * 32).decode()
        status, answer = self.lab.admin.node_request(
            "POST", "/v1/nodes/%s/wireguard" % ghost["id"], ghost["token"],
            {"public_key": ghost_key, "endpoint": "bad.invalid:51820"})
        self.assertEqual(status, 200, answer)
        for dev in (self.a, self.b):
            with self.subTest(device=dev.letter):
                self.wait(lambda: "bad.invalid:51820" in s.node_log(dev), 20,
                          "%s to log the unusable endpoint" % dev.letter)
                s.check_running(dev)
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            r = s.ping(src, dst, count=2, wait=2)
            self.assertIn("2 received", r.stdout, r.stdout + r.stderr)
        # The endpoint is never handed to the device.
        for dev in (self.a, self.b):
            _, peers = wg_dump(dev.ns, dev.iface)
            self.assertNotIn("bad.invalid", json.dumps(peers))
        self.lab.admin.remove_member(natlab.NETWORK, ghost["id"])

    def test_4_relay_mode_pings_through_the_relay(self):
        s = self.scenario
        for dev in (self.a, self.b):
            self.assertEqual(s.stop(dev), 0, s.node_log(dev))
        self.lab.block_direct()
        for dev in (self.a, self.b):
            os.remove(os.path.join(dev.state_dir, "netcheck.json"))
            # The relay needs no published endpoint.
            s.start(dev, "relay", advertise=False)
        s.wait_ping(40)
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(src=src.letter):
                r = s.ping(src, dst, count=3, wait=2)
                self.assertIn("3 received", r.stdout, r.stdout + r.stderr)
                # `wg show` reads a peer on the relay without crashing; the
                # relay endpoint is not an address, so none is shown.
                shown = src.ns.run(["wg", "show", src.iface], check=False, timeout=10)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                _, peers = wg_dump(src.ns, src.iface)
                other = wg_dump(dst.ns, dst.iface)[0]["public_key"]
                self.assertEqual(peers[other]["endpoint"], "(none)", peers)
        relay_log = self.lab.relay.log()
        for dev in (self.a, self.b):
            self.assertIn("registered node %s" % dev.node_id, relay_log)

    def test_5_net_check_finds_the_mapping(self):
        for dev in (self.a, self.b):
            with self.subTest(device=dev.letter):
                self.check_net_check(dev, "reflexive")

    def test_6_endpoint_dependent_nat(self):
        # A new source port behind the changed NAT: its mappings are new.
        s = self.scenario
        self.assertEqual(s.stop(self.a), 0, s.node_log(self.a))
        self.lab.allow_direct()
        self.lab.set_nat("a", "edm")
        os.remove(os.path.join(self.a.state_dir, "netcheck.json"))
        s.start(self.a, "direct", port=WG_PORT + 10, advertise=False)

        def reported():
            s.check_running(self.a)
            rep = self.a.state_json("netcheck.json")
            return rep if rep and rep.get("port") == WG_PORT + 10 and rep.get("reflexive") else None
        rep = self.wait(reported, 40, "a's netcheck.json on the new port")
        self.assertEqual(rep["nat"], "edm", rep)
        kinds = [c["kind"] for c in rep["candidates"]]
        self.assertEqual(kinds, ["reflexive", "local"], rep)
        self.assertTrue(rep["candidates"][0]["addr"].startswith("203.0.113.2:"), rep)


if __name__ == "__main__":
    netns.main(natlab.skip_reason(coturn=True))
