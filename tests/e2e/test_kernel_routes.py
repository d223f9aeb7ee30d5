"""The LAN route policy with the kernel dataplane, end to end.

Device A offers LAN prefixes (--advertise-routes): it announces them at its
first pass, once, and reads back which the administrator approved. Device B
takes no routes: the kernel dataplane cannot carry them, so B says so once
and its tunnel stays limited to the peers' overlay addresses.

The 10-minute repetition of an unchanged announcement is covered by the
agent's unit tests with a fake clock; here the passes run every second and
the announcement must not be repeated within them.

Run as root: python3 test_kernel_routes.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "control"))

import netns  # noqa: E402
from control_admin import ControlServerProcess  # noqa: E402
from test_kernel_direct import (  # noqa: E402
    Device, DumpOnFailure, identity_pair, node_binary, wg_dump, write_node_json)

NETWORK = "net1"
CIDR = "100.80.0.0/24"
CONTROL_ADDR = "10.77.0.1"
CONTROL_PORT = 8080
WG_PORT = 51821

LAN = "192.168.77.0/24"
PUBLIC = "8.8.8.0/24"            # only ever a route record; nothing is sent to it
OTHER_NET_LAN = "10.99.0.0/24"   # scoped to a network A is not in
# A plain entry (every network), one scoped to A's network and one scoped to a
# network A is not in, with the blank the flag trims.
A_ADVERTISE = "%s, %s=%s,net9=%s" % (LAN, NETWORK, PUBLIC, OTHER_NET_LAN)
ANNOUNCED = sorted([LAN, PUBLIC])

SYNC = "1s"
QUIET_PASSES = 15  # passes after the announcement that must not repeat it
QUIET_WAIT = 30  # upper bound for those passes, in seconds

KERNEL_IGNORES = "routes via dev-a ignored: LAN routes need --dataplane userspace"
OS_REFUSES = "routes: the OS can't route them: "


def pending_line(prefix):
    return "route %s into %s is waiting for approval in the Corwent panel" % (prefix, NETWORK)


def count_lines(log, message):
    """How many log lines carry exactly this message after the prefix and time."""
    return sum(1 for line in log.splitlines() if line.endswith(" " + message))


class Scenario:
    def __init__(self, node_bin):
        self.node_bin = node_bin
        self.topo = netns.Topology(tag="cwr")
        self.topo.__enter__()
        self.control = None
        try:
            self._build()
        except BaseException:
            self.dump()
            self.close()
            raise

    def _build(self):
        topo = self.topo
        self.inet = topo.namespace("inet")
        self.inet.sysctl("net.ipv4.ip_forward", 1)
        self.inet.run(["ip", "address", "add", CONTROL_ADDR + "/32", "dev", "lo"])
        self.a = Device("a", topo.namespace("dev-a"), "10.77.1.2")
        self.b = Device("b", topo.namespace("dev-b"), "10.77.2.2")
        for dev, subnet, inner in ((self.a, "10.77.1", "dn1"), (self.b, "10.77.2", "dn2")):
            topo.link(dev.ns, self.inet, dev.underlay + "/24", subnet + ".1/24", names=("up0", inner))
            dev.ns.run(["ip", "route", "add", "default", "via", subnet + ".1"])

        admin_socket = topo.tmp_path("control-admin.sock")
        control_log = open(topo.tmp_path("control.log"), "w")
        try:
            self.control = ControlServerProcess(
                listen="%s:%d" % (CONTROL_ADDR, CONTROL_PORT), admin_socket=admin_socket,
                quiet=False, prefix=self.inet.prefix(), stderr=control_log)
        finally:
            control_log.close()
        topo.on_close(self.control.stop)
        topo.add_log(topo.tmp_path("control.log"), "control server")
        self.admin = self.control.admin
        self.admin.create_network(NETWORK, cidr=CIDR)

        extra = {self.a: ["--advertise-routes", A_ADVERTISE], self.b: []}
        for dev in (self.a, self.b):
            pub, priv = identity_pair()
            made = self.admin.create_node(name="dev-" + dev.letter, identity_public_key=pub)
            dev.node_id, dev.token = made["id"], made["token"]
            dev.overlay = self.admin.add_member(NETWORK, dev.node_id)["address"]
            dev.state_dir = topo.private_dir("state-" + dev.letter)
            write_node_json(dev.state_dir, {
                "node_id": dev.node_id,
                "name": "dev-" + dev.letter,
                "control_url": "http://%s:%d" % (CONTROL_ADDR, CONTROL_PORT),
                "identity_public_key": pub,
                "identity_private_key": priv,
                "node_auth_token": dev.token,
                "networks": {NETWORK: dev.overlay},
            })
            dev.iface = topo.iface_name(dev.letter)
            dev.log_file = topo.tmp_path("node-%s.log" % dev.letter)
            topo.add_log(dev.log_file, "cwent-node %s --log-file" % dev.letter)
            topo.track_wireguard(dev.iface, dev.ns)
        # B first, so that A's very first pass already finds its peer.
        for dev in (self.b, self.a):
            dev.proc = dev.ns.popen([
                self.node_bin, "--dataplane", "kernel", "--state-dir", dev.state_dir,
                "--interface", dev.iface, "--listen-port", WG_PORT,
                "--advertise-endpoint", dev.endpoint, "--local-api", "off",
                "--sync-interval", SYNC, "--log-file", dev.log_file,
            ] + extra[dev], name="node-%s-output" % dev.letter)

    def routes_requests(self, dev, method=None):
        reqs = self.admin.requests(path_regex="^/v1/nodes/%s/routes$" % re.escape(dev.node_id))
        return [r for r in reqs if method is None or r["method"] == method]

    def request_log(self, limit=80):
        try:
            reqs = self.admin.requests()
        except Exception as e:
            return "(request log unavailable: %s)" % e
        lines = ["%s %s %s -> %s %s" % (r["time"], r["method"], r["path"], r["status"],
                                        r["body"][:200] if r["method"] == "PUT" else "")
                 for r in reqs[-limit:]]
        return "\n".join(lines) or "(no requests)"

    def dump(self, out=sys.stderr):
        extra = []
        if self.control is not None:
            extra.append(("control request log", self.request_log()))
        self.topo.dump(out=out, extra=extra)

    def close(self):
        if self.control is not None:
            self.control.stop()
        self.topo.close()


class KernelRoutes(DumpOnFailure):
    """Runs in method order: announcement, approval, then B's view."""

    @classmethod
    def setUpClass(cls):
        reason = netns.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(node_binary(), os.X_OK):
            raise AssertionError("no cwent-node at %s (set CWENT_BIN_DIR)" % node_binary())
        cls.scenario = Scenario(node_binary())
        cls.a, cls.b = cls.scenario.a, cls.scenario.b
        cls.admin = cls.scenario.admin

    @classmethod
    def tearDownClass(cls):
        if cls.scenario is not None:
            cls.scenario.close()
            cls.scenario = None

    def assertRunning(self, *devs):
        for dev in devs:
            code = dev.proc.poll()
            if code is not None:
                self.fail("cwent-node %s exited early with %d" % (dev.letter, code))

    def wait(self, predicate, timeout, what):
        def check():
            self.assertRunning(self.a, self.b)
            return predicate()
        try:
            return netns.wait_until(check, timeout, what, interval=0.2)
        except TimeoutError as e:
            self.fail(str(e))

    def announcement(self):
        """A's one PUT, waited for once and shared by the later steps."""
        if KernelRoutes._put is None:
            self.wait(lambda: self.scenario.routes_requests(self.a, "PUT"), 20,
                      "A to announce its routes")
            KernelRoutes._put = self.scenario.routes_requests(self.a, "PUT")[0]
        return KernelRoutes._put

    _put = None

    def test_1_first_pass_announces_once(self):
        put = self.announcement()
        self.assertEqual(put["status"], 200, put["body"])
        self.assertEqual(put["headers"].get("Authorization"), "Bearer " + self.a.token)
        body = put["json"]
        # NAT is on by default and always written; the entry for net9 stays out.
        self.assertEqual(body, {"network_id": NETWORK, "routes": ANNOUNCED, "nat": True}, put["body"])

        # Each pass reads the routes back; count passes by those reads.
        def quiet_passes_done():
            gets = [r for r in self.scenario.routes_requests(self.a, "GET") if r["seq"] > put["seq"]]
            return len(gets) >= QUIET_PASSES
        self.wait(quiet_passes_done, QUIET_WAIT, "%d passes of A after its announcement" % QUIET_PASSES)
        puts = self.scenario.routes_requests(self.a, "PUT")
        self.assertEqual(len(puts), 1, "A re-announced an unchanged list within minutes:\n%s"
                         % "\n".join("%s %s" % (r["time"], r["body"]) for r in puts))

        recs = {r["prefix"]: r for r in self.admin.node(self.a.node_id)["routes"]}
        self.assertEqual(sorted(recs), ANNOUNCED)
        for prefix, rec in recs.items():
            with self.subTest(prefix=prefix):
                self.assertEqual(rec["status"], "pending")
                self.assertTrue(rec["nat"])
                self.assertEqual(rec["network_id"], NETWORK)
                self.assertEqual(count_lines(self.a.node_log(), pending_line(prefix)), 1,
                                 "A should say once that %s waits for approval" % prefix)

        # B offers nothing, so it neither announces nor reads routes.
        self.assertEqual(self.scenario.routes_requests(self.b), [])

    def test_2_approval_reaches_both_without_reannouncing(self):
        put = self.announcement()
        for rec in self.admin.node(self.a.node_id)["routes"]:
            self.assertEqual(self.admin.approve_route(rec["id"])["status"], "approved")
        approved_seq = self.admin.requests()[-1]["seq"]

        self.wait(lambda: KERNEL_IGNORES in self.b.node_log(), 15,
                  "B to log that the kernel dataplane ignores A's routes")

        def passes_after(dev, n):
            # Every pass posts a heartbeat.
            path = "^/v1/nodes/%s/heartbeat$" % re.escape(dev.node_id)
            return len(self.admin.requests(since=approved_seq, path_regex=path)) >= n
        self.wait(lambda: passes_after(self.b, 8) and passes_after(self.a, 8), 25,
                  "8 more passes of both nodes after the approval")

        b_log = self.b.node_log()
        self.assertEqual(count_lines(b_log, KERNEL_IGNORES), 1, "once for the process lifetime")
        # The kernel dataplane judges no route at all: no per-route verdict.
        self.assertNotIn("route %s via" % PUBLIC, b_log)
        self.assertNotIn("route %s via" % LAN, b_log)

        # The approval changed which routes exist, not what A offers.
        puts = self.scenario.routes_requests(self.a, "PUT")
        self.assertEqual([r["seq"] for r in puts], [put["seq"]])
        a_log = self.a.node_log()
        self.assertNotIn("is approved but not inside", a_log)
        # Without an OS router here the refusal may be logged, but only once.
        self.assertLessEqual(sum(1 for l in a_log.splitlines() if OS_REFUSES in l), 1, a_log)

    def test_3_b_tunnel_carries_no_lan_routes(self):
        self.wait(lambda: KERNEL_IGNORES in self.b.node_log(), 15, "B to see A's approved routes")
        a_key = wg_dump(self.a.ns, self.a.iface)[0]["public_key"]
        _, peers = wg_dump(self.b.ns, self.b.iface)
        self.assertIn(a_key, peers, "B has no peer for A")
        self.assertEqual(peers[a_key]["allowed_ips"], self.a.overlay + "/32")
        table = self.b.ns.run(["ip", "-4", "route", "show", "table", "all"]).stdout
        for prefix in ANNOUNCED:
            with self.subTest(prefix=prefix):
                self.assertNotIn(prefix, table, "B routes an approved LAN it cannot carry")


if __name__ == "__main__":
    reason = netns.skip_reason()
    prog = unittest.main(exit=False, verbosity=2 if "-v" in sys.argv else 1)
    ok = prog.result.wasSuccessful()
    if ok and reason:
        print("SKIP: %s" % reason)
        sys.exit(77)
    sys.exit(0 if ok else 1)
