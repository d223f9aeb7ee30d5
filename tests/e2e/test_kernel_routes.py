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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lab  # noqa: E402
import netns  # noqa: E402
from lab import NETWORK, wg_dump  # noqa: E402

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


class KernelRoutes(lab.LabTestCase):
    """Runs in method order: announcement, approval, then B's view."""

    POLL = 0.2

    @classmethod
    def make_lab(cls):
        return lab.RoutedLab(tag="cwr", devices="ab")

    @classmethod
    def build(cls):
        # B first, so that A's very first pass already finds its peer.
        cls.lab.start_node(cls.b, sync=SYNC)
        cls.lab.start_node(cls.a, "--advertise-routes", A_ADVERTISE, sync=SYNC)

    def routes_requests(self, dev, method=None):
        reqs = self.admin.requests(path_regex="^/v1/nodes/%s/routes$" % re.escape(dev.node_id))
        return [r for r in reqs if method is None or r["method"] == method]

    def wait(self, predicate, timeout, what):
        def check():
            self.assertRunning(self.a, self.b)
            return predicate()
        return super().wait(check, timeout, what)

    def announcement(self):
        """A's one PUT, waited for once and shared by the later steps."""
        if KernelRoutes._put is None:
            self.wait(lambda: self.routes_requests(self.a, "PUT"), 20,
                      "A to announce its routes")
            KernelRoutes._put = self.routes_requests(self.a, "PUT")[0]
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
            gets = [r for r in self.routes_requests(self.a, "GET") if r["seq"] > put["seq"]]
            return len(gets) >= QUIET_PASSES
        self.wait(quiet_passes_done, QUIET_WAIT, "%d passes of A after its announcement" % QUIET_PASSES)
        puts = self.routes_requests(self.a, "PUT")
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
        self.assertEqual(self.routes_requests(self.b), [])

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
        puts = self.routes_requests(self.a, "PUT")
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
    lab.main(netns.skip_reason())
