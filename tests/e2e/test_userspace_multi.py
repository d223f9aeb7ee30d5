"""One adapter per network with the userspace dataplane, end to end.

Device C is in net1 (with A) and, from its second stage on, in net2 (with B);
A and B sit behind their NATs (natlab), C on the open internet:
- C starts in net1 alone on its single adapter, then joins net2: the node
  says once that it moves to one interface per network, and C then has two
  adapters, IFACE and IFACE-2, each with its /32, and interfaces.json holds
  {"networks": {"net1": 0, "net2": 1}};
- C pings A and B, and they ping C;
- A cannot reach B through C: packets A sends into the tunnel towards B's
  address arrive at C and go no further, though C forwards IP;
- B's LAN route, once approved, is an OS route on C's IFACE-2;
- C leaves net2 at the control: the node removes IFACE-2 and says so.

Run as root: python3 test_userspace_multi.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import natlab  # noqa: E402
import netns  # noqa: E402
from test_kernel_direct import DumpOnFailure, node_binary, wg_dump, write_node_json  # noqa: E402
from test_userspace import Scenario  # noqa: E402

NET2 = "net2"
CIDR2 = "100.81.0.0/24"
B_LAN = "10.2.0.0/24"  # B's own LAN in the laboratory
MOVING = "dataplane: 2 networks; moving %s to one interface per network (WireGuard sessions re-handshake once)"


def set_networks(dev, networks):
    """Rewrites dev's node.json with these memberships, as a join does."""
    path = os.path.join(dev.state_dir, "node.json")
    with open(path) as f:
        record = json.load(f)
    record["networks"] = networks
    write_node_json(dev.state_dir, record)


def ping(ns, address, count=1, wait=1):
    return ns.run(["ping", "-n", "-q", "-c", count, "-i", "0.2", "-W", wait, address],
                  check=False, timeout=count * wait + 10)


def peer_rx(ns, iface, key):
    """Bytes the device received from the peer (`wg show dump`)."""
    out = ns.run(["wg", "show", iface, "dump"], timeout=10).stdout
    for line in out.splitlines()[1:]:
        f = line.split("\t")
        if f[0] == key:
            return int(f[5])
    raise AssertionError("%s has no peer %s:\n%s" % (iface, key, out))


class MultiNetwork(DumpOnFailure):
    """Runs in method order: each step builds on the one before."""

    @classmethod
    def setUpClass(cls):
        reason = natlab.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(node_binary(), os.X_OK):
            raise AssertionError("no cwent-node at %s (set CWENT_BIN_DIR)" % node_binary())
        cls.scenario = s = Scenario(coturn=False, tag="cwm")
        try:
            cls.lab, cls.a, cls.b = s.lab, s.a, s.b
            cls.c = s.lab.open_device("c")
            admin = s.lab.admin
            admin.create_network(NET2, cidr=CIDR2)
            # B belongs to net2 only.
            admin.remove_member(natlab.NETWORK, cls.b.node_id)
            cls.b.overlay = admin.add_member(NET2, cls.b.node_id)["address"]
            set_networks(cls.b, {NET2: cls.b.overlay})
            cls.c.ns.sysctl("net.ipv4.ip_forward", 1)
            cls.c.iface2 = cls.c.iface + "-2"
            cls.c.overlay2 = None
            # A's passes are far apart, so that the test's own allowed IPs
            # on A outlive a ping (test_3).
            s.start(cls.a, "direct", extra=["--sync-interval", "10s"])
            s.start(cls.b, "direct", extra=["--advertise-routes", B_LAN])
            s.start(cls.c, "direct")
        except BaseException:
            s.dump()
            s.close()
            cls.scenario = None
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.scenario is not None:
            cls.scenario.close()
            cls.scenario = None

    def wait(self, predicate, timeout, what, interval=0.3):
        def check():
            for dev in (self.a, self.b, self.c):
                self.scenario.check_running(dev)
            return predicate()
        try:
            return netns.wait_until(check, timeout, what, interval)
        except (TimeoutError, RuntimeError) as e:
            self.fail(str(e))

    def wait_ping(self, src, address, timeout=40):
        self.wait(lambda: ping(src.ns, address).returncode == 0, timeout,
                  "%s to ping %s through the tunnel" % (src.letter, address))

    def addr_of(self, iface):
        return self.c.ns.run(["ip", "-br", "-4", "addr", "show", "dev", iface], check=False).stdout

    def test_1_second_network_gets_its_own_adapter(self):
        s, c = self.scenario, self.c
        self.wait_ping(c, self.a.overlay)
        self.assertNotIn(MOVING % c.iface, s.node_log(c))
        c.overlay2 = self.lab.admin.add_member(NET2, c.node_id)["address"]
        set_networks(c, {natlab.NETWORK: c.overlay, NET2: c.overlay2})

        self.wait(lambda: c.overlay2 + "/32" in self.addr_of(c.iface2), 30, "C's adapter %s" % c.iface2)
        self.assertIn(c.overlay + "/32", self.addr_of(c.iface))
        self.assertEqual(c.state_json("interfaces.json"), {"networks": {natlab.NETWORK: 0, NET2: 1}})
        self.assertTrue(c.state_file("interfaces.json").endswith("}\n"))
        self.assertEqual(os.stat(os.path.join(c.state_dir, "interfaces.json")).st_mode & 0o777, 0o600)
        log = s.node_log(c)
        self.assertEqual(log.count(MOVING % c.iface), 1, log)
        self.assertIn("dataplane: network %s on %s, address %s/24" % (NET2, c.iface2, c.overlay2), log)

    def test_2_c_reaches_both_networks(self):
        c = self.c
        for src, address in ((c, self.a.overlay), (c, self.b.overlay), (self.a, c.overlay), (self.b, c.overlay2)):
            with self.subTest(src=src.letter, dst=address):
                self.wait_ping(src, address)
                r = ping(src.ns, address, count=3, wait=2)
                self.assertIn("3 received", r.stdout, r.stdout + r.stderr)
        self.assertEqual(self.scenario.node_log(c).count(MOVING % c.iface), 1)

    def test_3_a_cannot_reach_b_through_c(self):
        a, c = self.a, self.c
        c_key = wg_dump(c.ns, c.iface)[0]["public_key"]
        # A is told that net2 lies behind C; A's next pass takes that back,
        # so a try counts only while it holds.
        a.ns.run(["ip", "route", "add", CIDR2, "dev", a.iface])
        try:
            seen = []
            for attempt in range(8):
                a.ns.run(["wg", "set", a.iface, "peer", c_key, "allowed-ips", "%s/32,%s" % (c.overlay, CIDR2)])
                before = peer_rx(c.ns, c.iface, wg_dump(a.ns, a.iface)[0]["public_key"])
                r = ping(a.ns, self.b.overlay, count=3, wait=1)
                allowed = wg_dump(a.ns, a.iface)[1][c_key]["allowed_ips"]
                after = peer_rx(c.ns, c.iface, wg_dump(a.ns, a.iface)[0]["public_key"])
                if CIDR2 not in allowed:
                    seen.append(allowed)
                    continue
                self.assertIn("0 received", r.stdout, r.stdout + r.stderr)
                # The pings did reach C (84-byte packets, encrypted).
                self.assertGreaterEqual(after - before, 3 * 84, "A's pings never reached C")
                return
            self.fail("A's passes took the test route back before every try: %s" % seen)
        finally:
            a.ns.run(["ip", "route", "del", CIDR2, "dev", a.iface], check=False)

    def test_4_b_lan_route_is_an_os_route_on_c(self):
        admin, b, c = self.lab.admin, self.b, self.c
        recs = self.wait(lambda: admin.node(b.node_id).get("routes"), 20, "B to announce %s" % B_LAN)
        self.assertEqual([r["prefix"] for r in recs], [B_LAN], recs)
        self.assertEqual(admin.approve_route(recs[0]["id"])["status"], "approved")

        def routed():
            return B_LAN in c.ns.run(["ip", "-4", "route", "show", "dev", c.iface2], check=False).stdout
        self.wait(routed, 30, "C to route %s on %s" % (B_LAN, c.iface2))
        self.assertNotIn(B_LAN, c.ns.run(["ip", "-4", "route", "show", "dev", c.iface]).stdout)

    def test_5_leaving_net2_removes_its_adapter(self):
        s, c = self.scenario, self.c
        self.lab.admin.remove_member(NET2, c.node_id)
        line = "dataplane: left network %s; %s removed" % (NET2, c.iface2)
        self.wait(lambda: line in s.node_log(c), 30, "C to leave net2")

        def gone():
            return c.ns.run(["ip", "link", "show", "dev", c.iface2], check=False).returncode != 0
        self.wait(gone, 10, "%s to go" % c.iface2)
        self.assertEqual(s.node_log(c).count(line), 1)
        self.wait_ping(c, self.a.overlay)
        self.assertEqual(c.state_json("interfaces.json"), {"networks": {natlab.NETWORK: 0}})


if __name__ == "__main__":
    reason = natlab.skip_reason()
    prog = unittest.main(exit=False, verbosity=2 if "-v" in sys.argv else 1)
    ok = prog.result.wasSuccessful()
    if ok and reason:
        print("SKIP: %s" % reason)
        sys.exit(77)
    sys.exit(0 if ok else 1)
