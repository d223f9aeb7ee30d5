"""A device that moves to another network while its pair pings both ways:
the userspace dataplane behind the NAT laboratory's two endpoint-independent
NATs (natlab), both nodes in `--path-mode auto` at the default sync interval
and a 10 s probe interval. Once the pair is on the punched direct path, A's
link to its NAT goes and a link to a new NAT with a new address comes (a
laptop changing Wi-Fi):
- pings are answered again both ways (the time from the move to the first
  answer each way is printed);
- no control request of A waits out its time-out on a connection from the
  old address, and A publishes its new local candidate.

Run as root: python3 test_userspace_move.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_userspace_punch import WG_PORT, Punching, Sites  # noqa: E402

# How long after the move both ways must be answered again: generous for a
# busy machine; the figure itself is printed.
ANSWER_WAIT = 60
# The relay session notes its first NAT mapping a few seconds after its start.
MAPPING_BASELINE = 10
# "[1700000000.123456] 64 bytes from 100.80.0.2: icmp_seq=3 ttl=64 time=0.5 ms"
REPLY = re.compile(r"^\[(\d+\.\d+)\] \d+ bytes from ")


class MovingSites(Sites):
    TAG = "cwm"
    SYNC_INTERVAL = "10s"
    PROBE_INTERVAL = "10s"


class Move(Punching):
    NATS = ("eim", "eim")
    SITES = MovingSites

    def replies(self, name):
        """The receive times of the answered pings in ping log name."""
        try:
            with open(self.scenario.lab.topo.tmp_path(name + ".log"), errors="replace") as f:
                text = f.read()
        except OSError:
            return []
        return [float(m.group(1)) for m in map(REPLY.match, text.splitlines()) if m]

    def test_move_to_another_network_while_pinging(self):
        s = self.scenario
        a, b = s.a, s.b
        s.start_both()
        for dev, other in s.pairs():
            reflexive = "%s:%d" % (other.public, WG_PORT)
            self.wait(lambda: s.path_state(dev, other).get("selected") == "direct" and
                      s.path_state(dev, other).get("direct_endpoint") == reflexive,
                      90, "%s to select the punched direct path to %s" % (dev.letter, reflexive))
        time.sleep(max(0.0, MAPPING_BASELINE - (time.monotonic() - a.started)))

        names = {}
        for src, dst in s.pairs():
            names[src.letter] = "move-ping-%s" % src.letter
            src.ns.popen(["ping", "-n", "-D", "-i", "0.2", "-W", "1", dst.overlay], name=names[src.letter])
        self.wait(lambda: all(self.replies(n) for n in names.values()), 20, "pings answered before the move")
        log_before = len(s.node_log(a))
        moved = s.lab.move("a")

        def answered():
            firsts = {k: [t for t in self.replies(n) if t > moved] for k, n in names.items()}
            return {k: v[0] - moved for k, v in firsts.items()} if all(firsts.values()) else None
        took = self.wait(answered, ANSWER_WAIT, "pings answered both ways after the move", interval=0.2)
        print("answered after the move: a->b %.1f s, b->a %.1f s" % (took["a"], took["b"]), file=sys.stderr)

        local = "local:%s:%d" % (a.underlay, WG_PORT)
        self.wait(lambda: local in s.node_log(a)[log_before:], 30, "A to publish its new local candidate")
        after = s.node_log(a)[log_before:]
        self.assertNotIn("time-out after", after, "a control request waited out its time-out after the move")


if __name__ == "__main__":
    unittest.main()
