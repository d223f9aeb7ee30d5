"""Two devices with the kernel dataplane whose direct path is blocked.

An "internet" namespace runs the control server (which issues relay tickets)
and the test relay, and forwards between two device namespaces; an nft rule
there drops the devices' WireGuard traffic to each other (forwarded UDP on
port 51821) but not their traffic to the relay, which is addressed to the
internet namespace itself.

First both nodes run `--path-mode relay`: their tunnel carries pings through
the relay client's loopback proxies. Then they run `--path-mode auto` with the
direct path open: they start on direct, fail over to the relay when the
direct path is dropped (a path event and path-state.json say so), and come
back to direct after the hold-down once the drop is removed.

Run as root: python3 test_kernel_relay.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lab  # noqa: E402
import netns  # noqa: E402
from lab import peer_endpoint  # noqa: E402

# The agent's recovery hold-down after a switch is 60 s; recovery then needs
# three winning full probes, one per probe interval.
PROBE_INTERVAL = "3s"
RECOVERY_WAIT = 110
TOOLS = lab.TOOLS + ("nft",)
# The userspace scenarios borrow its ping helpers.
Scenario = lab.RoutedLab


def start_node(world, dev, mode, advertise=None):
    """dev's node in path mode mode, probing and syncing often."""
    world.start_node(dev, "--path-mode", mode, "--path-probe-interval", PROBE_INTERVAL, sync="2s",
                     advertise=advertise)


class KernelRelay(lab.LabTestCase):
    """Runs in method order: each step builds on the one before."""

    TOOLS = TOOLS
    POLL = 0.5

    @classmethod
    def make_lab(cls):
        return lab.RoutedLab(tag="cwr", devices="ab", relay=True)

    def test_1_relay_mode_carries_the_tunnel(self):
        s = self.lab
        s.block_direct()
        for dev in (self.a, self.b):
            start_node(s, dev, "relay")
        self.wait_ping(30)
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(src=src.letter):
                r = s.ping(src, dst, count=3, wait=2)
                self.assertIn("3 received", r.stdout, r.stdout + r.stderr)
                # WireGuard talks to the peer's loopback proxy.
                self.assertRegex(peer_endpoint(src, dst) or "", r"^127\.0\.0\.1:\d+$")
        relay_log = s.relay.log()
        for dev in (self.a, self.b):
            self.assertIn("registered node %s" % dev.node_id, relay_log)
        tickets = s.admin.requests(path_regex="^/v1/nodes/[^/]+/relay-ticket$")
        self.assertTrue(tickets and all(r["status"] == 200 for r in tickets), tickets)

    def test_2_auto_mode_starts_direct(self):
        s = self.lab
        for dev in (self.a, self.b):
            self.assertEqual(s.stop_node(dev), 0)
        s.allow_direct()
        for dev in (self.a, self.b):
            start_node(s, dev, "auto")
        self.wait_ping(30)
        for dev, other in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(device=dev.letter):
                self.wait(lambda: dev.path_state().get(other.node_id, {}).get("selected") == "direct", 20,
                          "%s's path-state.json to show direct" % dev.letter)
                rec = dev.path_state()[other.node_id]
                self.assertEqual(rec["role"], "authority")
                self.assertEqual(rec["direct_endpoint"], other.endpoint)
                self.assertRegex(rec["relay_endpoint"], r"^127\.0\.0\.1:\d+$")
                self.assertEqual(peer_endpoint(dev, other), other.endpoint)

    def test_3_dropped_direct_fails_over_to_relay(self):
        s = self.lab
        s.block_direct()
        for dev, other in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(device=dev.letter):
                def failed_over():
                    s.check_running(dev)
                    return any(e["peer_id"] == other.node_id and e["from"] == "direct" and e["to"] == "relay"
                               for e in dev.path_events())
                self.wait(failed_over, 40, "%s to fail over to the relay" % dev.letter)
                self.assertEqual(dev.path_state()[other.node_id]["selected"], "relay")
        self.wait(lambda: all(peer_endpoint(d, o) == d.path_state()[o.node_id]["relay_endpoint"]
                              for d, o in ((self.a, self.b), (self.b, self.a))),
                  10, "both WireGuard devices to use the relay proxies")
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(src=src.letter):
                self.wait(lambda: s.ping(src, dst, count=2, wait=2).returncode == 0, 15,
                          "%s to ping %s through the relay" % (src.letter, dst.letter))

    def test_4_open_direct_recovers(self):
        s = self.lab
        s.allow_direct()
        started = time.monotonic()
        for dev, other in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(device=dev.letter):
                def recovered():
                    s.check_running(dev)
                    return any(e["peer_id"] == other.node_id and e["from"] == "relay" and e["to"] == "direct"
                               for e in dev.path_events())
                self.wait(recovered, max(5, RECOVERY_WAIT - (time.monotonic() - started)),
                          "%s to recover to direct" % dev.letter, interval=1)
                self.assertEqual(dev.path_state()[other.node_id]["selected"], "direct")
        self.wait(lambda: peer_endpoint(self.a, self.b) == self.b.endpoint, 10, "A's WireGuard to use B directly")
        r = s.ping(self.a, self.b, count=3, wait=2)
        self.assertIn("3 received", r.stdout, r.stdout + r.stderr)


if __name__ == "__main__":
    lab.main(netns.skip_reason(tools=TOOLS))
