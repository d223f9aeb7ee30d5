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
- names are on: on both of C's adapters both networks' names and reverse
  names answer, each adapter has its own resolver address routed into it,
  and A (in net1 only) gets no answer for net2's names;
- A offers 192.168.0.0/16 in net1 and B the narrower 192.168.1.0/24 in net2:
  C takes A's and refuses B's, saying why, and B, sending to C's net1
  address with a source inside both, reaches C's WireGuard device but not
  C's net1 adapter;
- the control renumbers: net1 and net2 swap prefixes (C's adapters keep
  their names and take the new addresses, everyone reaches everyone again);
  then, while C's node is stopped, IFACE-2 vanishes, net2 moves on and a new
  network net3 takes net2's old prefix: in one pass C makes IFACE-2 again
  with the new address and attaches net3 on IFACE-3; C leaves net3 again;
- C leaves net2 at the control: the node removes IFACE-2 and says so.

The nodes find a resolvectl of the test's own first in PATH, which notes its
arguments and succeeds, so that no system resolver outside the namespaces is
ever asked.

Run as root: python3 test_userspace_multi.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import ipaddress
import json
import os
import re
import signal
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
ZONE1, ZONE2 = "nnet1.cwent.internal", "nnet2.cwent.internal"  # the networks' domains (no dns_domain given)
RESOLVER1, RESOLVER2 = "100.80.0.1", "100.81.0.1"
A_ROUTE = "192.168.0.0/16"       # offered by A in net1
B_OVERLAP = "192.168.1.0/24"     # offered by B in net2, inside A_ROUTE
SPOOFED = "192.168.1.7"          # the source B sends from
REFUSED = " in net2 skipped: it overlaps route %s of network net1" % A_ROUTE
COUNT_TABLE = "cwm_count"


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


def moved(address, cidr, host):
    """The address with this host number in cidr."""
    return str(ipaddress.IPv4Network(cidr).network_address + host)


def dig(ns, server, *query):
    """(status, answers) of one query; answers are the records' data."""
    r = ns.run(["dig", "+norec", "+time=2", "+tries=1", "@" + server] + list(query), check=False, timeout=15)
    status = re.search(r"status: (\w+)", r.stdout)
    answers, section = [], False
    for line in r.stdout.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            section = True
        elif section and not line.strip():
            break
        elif section:
            answers.append(line.split()[-1])
    return (status.group(1) if status else "no reply: " + r.stdout + r.stderr), answers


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
            cls.resolvectl_log = os.path.join(s.lab.topo.tmp, "resolvectl.log")
            stub = s.lab.topo.private_dir("bin")
            with open(os.path.join(stub, "resolvectl"), "w") as f:
                f.write('#!/bin/sh\necho "$*" >>%s\n' % cls.resolvectl_log)
            os.chmod(os.path.join(stub, "resolvectl"), 0o755)
            cls.old_path = os.environ.get("PATH", "")
            os.environ["PATH"] = stub + os.pathsep + cls.old_path
            # A's and B's passes are far apart, so that the test's own
            # allowed IPs on them outlive a ping (test_3, test_6).
            s.start(cls.a, "direct", dns=True, extra=["--sync-interval", "10s", "--advertise-routes", A_ROUTE])
            s.start(cls.b, "direct", dns=True,
                    extra=["--sync-interval", "10s", "--advertise-routes", "%s,%s" % (B_LAN, B_OVERLAP)])
            s.start(cls.c, "direct", dns=True)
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
        if getattr(cls, "old_path", None) is not None:
            os.environ["PATH"] = cls.old_path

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

    def route_record(self, dev, prefix):
        """dev's announced route record of this prefix, once it is there."""
        def found():
            for r in self.lab.admin.node(dev.node_id).get("routes") or []:
                if r["prefix"] == prefix:
                    return r
            return None
        return self.wait(found, 30, "%s to announce %s" % (dev.letter, prefix))

    def test_4_b_lan_route_is_an_os_route_on_c(self):
        admin, b, c = self.lab.admin, self.b, self.c
        rec = self.route_record(b, B_LAN)
        self.assertEqual(admin.approve_route(rec["id"])["status"], "approved")

        def routed():
            return B_LAN in c.ns.run(["ip", "-4", "route", "show", "dev", c.iface2], check=False).stdout
        self.wait(routed, 30, "C to route %s on %s" % (B_LAN, c.iface2))
        self.assertNotIn(B_LAN, c.ns.run(["ip", "-4", "route", "show", "dev", c.iface]).stdout)

    def test_5_names_of_both_networks_answer_on_both_adapters(self):
        s, a, b, c = self.scenario, self.a, self.b, self.c
        names = {"dev-a." + ZONE1: a.overlay, "dev-c." + ZONE1: c.overlay,
                 "dev-b." + ZONE2: b.overlay, "dev-c." + ZONE2: c.overlay2}
        self.wait(lambda: all(dig(c.ns, r, "dev-b." + ZONE2)[1] == [b.overlay] for r in (RESOLVER1, RESOLVER2)), 40,
                  "C's names")
        for resolver in (RESOLVER1, RESOLVER2):
            for name, address in sorted(names.items()):
                with self.subTest(resolver=resolver, name=name):
                    self.assertEqual(dig(c.ns, resolver, name, "A"), ("NOERROR", [address]))
                    self.assertEqual(dig(c.ns, resolver, "-x", address), ("NOERROR", [name + "."]))
        # Each adapter has its own resolver address routed into it and its
        # own network's domain.
        for iface, resolver, zone in ((c.iface, RESOLVER1, ZONE1), (c.iface2, RESOLVER2, ZONE2)):
            with self.subTest(iface=iface):
                routes = c.ns.run(["ip", "-4", "route", "show", "dev", iface]).stdout
                self.assertRegex(routes, r"(?m)^%s " % re.escape(resolver))
                self.assertIn("names: %s: %s answers %s" % (iface, resolver, zone), s.node_log(c))
                with open(self.resolvectl_log) as f:
                    self.assertIn("dns %s %s\n" % (iface, resolver), f.read())
        # A and B are each in one network only: the other network's names
        # and reverse names get no answer.
        self.wait(lambda: dig(a.ns, RESOLVER1, "dev-c." + ZONE1)[1] == [c.overlay], 40, "A's names")
        self.assertEqual(dig(a.ns, RESOLVER1, "dev-b." + ZONE2, "A"), ("NXDOMAIN", []))
        self.assertEqual(dig(a.ns, RESOLVER1, "dev-c." + ZONE2, "A"), ("NXDOMAIN", []))
        self.assertEqual(dig(a.ns, RESOLVER1, "-x", b.overlay), ("REFUSED", []))
        self.wait(lambda: dig(b.ns, RESOLVER2, "dev-c." + ZONE2)[1] == [c.overlay2], 40, "B's names")
        self.assertEqual(dig(b.ns, RESOLVER2, "dev-a." + ZONE1, "A"), ("NXDOMAIN", []))
        self.assertEqual(dig(b.ns, RESOLVER2, "-x", a.overlay), ("REFUSED", []))

    def test_6_b_cannot_reach_cs_net1_adapter_from_inside_as_route(self):
        s, admin, a, b, c = self.scenario, self.lab.admin, self.a, self.b, self.c
        for dev, prefix in ((a, A_ROUTE), (b, B_OVERLAP)):
            self.assertEqual(admin.approve_route(self.route_record(dev, prefix)["id"])["status"], "approved")

        def routes_of(iface):
            return c.ns.run(["ip", "-4", "route", "show", "dev", iface], check=False).stdout
        self.wait(lambda: A_ROUTE in routes_of(c.iface), 30, "C to route %s on %s" % (A_ROUTE, c.iface))
        # C has seen B's route: it either refused it or took it.
        self.wait(lambda: REFUSED in s.node_log(c) or B_OVERLAP in routes_of(c.iface2), 30,
                  "C to take up %s" % B_OVERLAP)

        # Packets that come out of C's tunnel into its net1 adapter from the
        # spoofed source are counted there.
        c.ns.run(["nft", "-f", "-"], input=(
            "table ip %s {\n  chain pre {\n    type filter hook prerouting priority -300; policy accept;\n"
            '    iifname "%s" ip saddr %s counter\n  }\n}\n') % (COUNT_TABLE, c.iface, B_OVERLAP))
        b.ns.run(["ip", "addr", "add", SPOOFED + "/32", "dev", "lo"])
        b.ns.run(["ip", "route", "add", c.overlay + "/32", "dev", b.iface, "src", SPOOFED])
        c_key = wg_dump(c.ns, c.iface)[0]["public_key"]
        b_key = wg_dump(b.ns, b.iface)[0]["public_key"]
        try:
            seen = []
            for attempt in range(8):
                # B is told that C's net1 address lies behind C; B's next
                # pass takes that back, so a try counts only while it holds.
                b.ns.run(["wg", "set", b.iface, "peer", c_key, "allowed-ips",
                          "%s/32,%s/32" % (c.overlay2, c.overlay)])
                before = peer_rx(c.ns, c.iface, b_key)
                b.ns.run(["ping", "-n", "-q", "-c", 3, "-i", "0.2", "-W", 1, "-I", SPOOFED, c.overlay],
                         check=False, timeout=20)
                allowed = wg_dump(b.ns, b.iface)[1][c_key]["allowed_ips"]
                after = peer_rx(c.ns, c.iface, b_key)
                if c.overlay + "/32" in allowed:
                    break
                seen.append(allowed)
            else:
                self.fail("B's passes took the test route back before every try: %s" % seen)
            # The pings reached C's WireGuard device (84-byte packets, encrypted).
            self.assertGreaterEqual(after - before, 3 * 84, "B's pings never reached C")
            counted = c.ns.run(["nft", "list", "table", "ip", COUNT_TABLE]).stdout
            packets = re.search(r"counter packets (\d+)", counted)
            self.assertIsNotNone(packets, counted)
            self.assertEqual(int(packets.group(1)), 0, "B's packets reached C's net1 adapter:\n" + counted)
        finally:
            b.ns.run(["ip", "route", "del", c.overlay + "/32", "dev", b.iface], check=False)
            b.ns.run(["ip", "addr", "del", SPOOFED + "/32", "dev", "lo"], check=False)
            c.ns.run(["nft", "delete", "table", "ip", COUNT_TABLE], check=False)
        log = s.node_log(c)
        refusals = [l for l in log.splitlines() if ("route %s via " % B_OVERLAP) in l and REFUSED in l]
        self.assertEqual(len(refusals), 1, log)
        self.assertNotIn(B_OVERLAP, routes_of(c.iface2))
        self.assertIn(A_ROUTE, routes_of(c.iface))

    def test_7_prefix_moves(self):
        s, admin, a, b, c = self.scenario, self.lab.admin, self.a, self.b, self.c
        log_mark = len(s.node_log(c))

        def renumbered(**want):
            """Waits until C's adapters hold these addresses (iface: address)."""
            def holds():
                return all(address + "/32" in self.addr_of(iface) for iface, address in want.items())
            self.wait(holds, 40, "C's adapters to hold %s" % want)

        def reach_all():
            # A and B learn a network's new prefix with their membership
            # list, which they fetch at most once a minute: until then they
            # leave C's new address out as outside the old prefix.
            for src, address in ((c, a.overlay), (c, b.overlay), (a, c.overlay), (b, c.overlay2)):
                with self.subTest(src=src.letter, dst=address):
                    self.wait_ping(src, address, timeout=120)

        # net1 and net2 swap prefixes in one change. Host numbers apart from
        # the old ones keep stale host routes of the old addresses out of it.
        p1, p2 = CIDR2, natlab.CIDR
        a.overlay, c.overlay = moved(a.overlay, p1, 12), moved(c.overlay, p1, 14)
        b.overlay, c.overlay2 = moved(b.overlay, p2, 22), moved(c.overlay2, p2, 23)
        admin.renumber({natlab.NETWORK: {"cidr": p1, "addresses": {a.node_id: a.overlay, c.node_id: c.overlay}},
                        NET2: {"cidr": p2, "addresses": {b.node_id: b.overlay, c.node_id: c.overlay2}}})
        set_networks(a, {natlab.NETWORK: a.overlay})
        set_networks(b, {NET2: b.overlay})
        set_networks(c, {natlab.NETWORK: c.overlay, NET2: c.overlay2})
        renumbered(**{c.iface: c.overlay, c.iface2: c.overlay2})
        reach_all()
        self.assertEqual(c.state_json("interfaces.json"), {"networks": {natlab.NETWORK: 0, NET2: 1}})

        # While C's node is stopped: its net2 adapter vanishes, net2 moves
        # on, and a new network takes net2's old prefix.
        net3, p3 = "net3", "100.82.0.0/24"
        c.proc.signal(signal.SIGSTOP)
        try:
            c.ns.run(["ip", "link", "del", "dev", c.iface2])
            b.overlay, c.overlay2 = moved(b.overlay, p3, 22), moved(c.overlay2, p3, 23)
            admin.renumber({NET2: {"cidr": p3, "addresses": {b.node_id: b.overlay, c.node_id: c.overlay2}}})
            admin.create_network(net3, cidr=p2)
            c.overlay3 = admin.add_member(net3, c.node_id, address=moved(p2, p2, 33))["address"]
            set_networks(b, {NET2: b.overlay})
            set_networks(c, {natlab.NETWORK: c.overlay, NET2: c.overlay2, net3: c.overlay3})
        finally:
            c.proc.signal(signal.SIGCONT)
        iface3 = c.iface + "-3"
        renumbered(**{c.iface2: c.overlay2, iface3: c.overlay3})
        reach_all()
        self.assertEqual(c.state_json("interfaces.json"), {"networks": {natlab.NETWORK: 0, NET2: 1, net3: 2}})
        log = s.node_log(c)[log_mark:]
        self.assertEqual(log.count("dataplane: network %s lost its adapter; re-creating" % NET2), 1, log)
        self.assertNotIn("overlap", log)

        admin.remove_member(net3, c.node_id)
        set_networks(c, {natlab.NETWORK: c.overlay, NET2: c.overlay2})
        self.wait(lambda: "dataplane: left network %s; %s removed" % (net3, iface3) in s.node_log(c), 30,
                  "C to leave net3")

    def test_8_leaving_net2_removes_its_adapter(self):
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
    netns.main(natlab.skip_reason())
