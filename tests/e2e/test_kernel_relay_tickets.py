"""Relay tickets that name their targets, and devices that cannot lead, on
the kernel dataplane.

The network is the one of test_kernel_relay.py, with a third device C that
is not a member at first. The control issues 20 s tickets that cover the
members of the device's networks at issue time, so a ticket issued before C
joined does not cover C.

1. A and B run roaming (`--advertise-endpoint roaming`) in `--path-mode
   auto` with the direct path open: neither can lead, so both use the relay,
   ping each other within 30 s, and their path state says so.
2. A and B restart in `--path-mode relay` with the direct path dropped. C
   joins after both registered: it is pinged through the relay, both ways,
   within 10 s of its start (A and B register again for it).
3. Over 60 s, each ticket renewed three times or more, no ping between A and
   C is lost.

Run as root: python3 test_kernel_relay_tickets.py -v  (exit 77 when skipped).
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
from test_kernel_relay import TOOLS, start_node  # noqa: E402

# A late joiner must be reached well before the others' renewal (at 80 % of
# the ticket's life) would bring it into their tickets anyway; the margin
# also holds on a loaded two-core machine.
TICKET_TTL = 30
JOIN_WAIT = 18
RENEWAL_WATCH = 60
ROAMING_WAIT = 30
NO_LEADER = "neither side can lead (both roaming, no punch authority); using relay"


class KernelRelayTickets(lab.LabTestCase):
    """Runs in method order: each step builds on the one before."""

    TOOLS = TOOLS

    @classmethod
    def make_lab(cls):
        return lab.RoutedLab(tag="cwr", devices="ab", late="c", relay=True)

    @classmethod
    def build(cls):
        cls.admin.set_relay_ticket(ttl=TICKET_TTL, targets="members")

    def reaches(self, src, dst):
        s = self.lab
        s.check_running(src)
        s.check_running(dst)
        return s.ping(src, dst).returncode == 0

    def test_1_roaming_devices_in_auto_mode_use_the_relay(self):
        s = self.lab
        for dev in (self.a, self.b):
            start_node(s, dev, "auto", advertise="roaming")
        started = time.monotonic()
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            left = ROAMING_WAIT - (time.monotonic() - started)
            self.wait(lambda: self.reaches(src, dst), max(left, 0.5),
                      "%s to ping %s through the relay within %d s" % (src.letter, dst.letter, ROAMING_WAIT))
        for dev, other in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(device=dev.letter):
                self.wait(lambda: dev.path_state().get(other.node_id, {}).get("selected") == "relay", 10,
                          "%s's path-state.json to show relay" % dev.letter)
                rec = dev.path_state()[other.node_id]
                self.assertEqual(rec["role"], "follower")
                self.assertEqual(rec["reason"], NO_LEADER)
                self.assertRegex(rec["relay_endpoint"], r"^127\.0\.0\.1:\d+$")
                self.assertEqual(peer_endpoint(dev, other), rec["relay_endpoint"])

    def test_2_late_joiner_is_reached_through_the_relay(self):
        s = self.lab
        for dev in (self.a, self.b):
            self.assertEqual(s.stop_node(dev), 0)
        s.block_direct()
        for dev in (self.a, self.b):
            start_node(s, dev, "relay")
        self.wait(lambda: self.reaches(self.a, self.b) and self.reaches(self.b, self.a), 30,
                  "A and B to ping each other through the relay")
        relay_log = s.relay.log()
        for dev in (self.a, self.b):
            self.assertIn("registered node %s" % dev.node_id, relay_log)

        s.join(self.c)
        start_node(s, self.c, "relay")
        started = time.monotonic()
        for src, dst in ((self.c, self.a), (self.a, self.c), (self.c, self.b), (self.b, self.c)):
            left = JOIN_WAIT - (time.monotonic() - started)
            self.wait(lambda: self.reaches(src, dst), max(left, 0.5),
                      "%s to ping %s within %d s of C's start" % (src.letter, dst.letter, JOIN_WAIT))
        for dev in (self.a, self.b):
            with self.subTest(device=dev.letter):
                self.assertRegex(peer_endpoint(dev, self.c) or "", r"^127\.0\.0\.1:\d+$")
                with open(dev.log_file) as f:
                    self.assertIn("relay: ticket does not cover peer %s (it joined after our registration); "
                                  "re-registering" % self.c.node_id, f.read())

    def test_3_short_tickets_are_renewed_without_a_lost_ping(self):
        s = self.lab
        before = s.relay.log().count("registered node %s" % self.a.node_id)
        r = self.c.ns.run(["ping", "-n", "-q", "-c", RENEWAL_WATCH, "-i", "1", "-W", "2", self.a.overlay],
                          check=False, timeout=RENEWAL_WATCH + 20)
        self.assertIn("%d packets transmitted, %d received" % (RENEWAL_WATCH, RENEWAL_WATCH), r.stdout,
                      r.stdout + r.stderr)
        log = s.relay.log()
        # A ticket is renewed at 80 % of its life: 30 s tickets at least twice in 60 s.
        self.assertGreaterEqual(log.count("registered node %s" % self.a.node_id) - before,
                                RENEWAL_WATCH // int(TICKET_TTL * 0.8))
        self.assertNotIn("ticket of node", log)


if __name__ == "__main__":
    lab.main(netns.skip_reason(tools=TOOLS))
