"""Hole punching with the userspace dataplane, the two devices behind the NAT
laboratory's NATs (natlab), both nodes in `--path-mode auto`. Of two roaming
peers one is the authority that punches; the other follows the endpoint its
packets arrive from.

Both NATs endpoint-independent, the relay path 100 ms longer than the direct
one (one laboratory, in method order):
- each device's path-state.json selects "direct" for the other at the peer's
  reflexive address (its NAT's public address, the port kept), the device's
  WireGuard peer sits there, the ping works, the relay carries none of its
  data, and the punching side's log has the punch-order line ("both NATs keep
  ports");
- the direct UDP between the NATs is dropped: both fail over to the relay,
  which carries the ping; once it passes again they return to direct after
  the recovery hold-down and the winning punches, with pings flowing both
  ways all along: from the end of the leader's pass after its switch its
  tunnel sends to the direct endpoint and stays there, and once the follower
  has followed the relay forwards none of the pair's data;
- the follower restarts: learned-endpoints.json held the authority's
  endpoint, the new device gets it in its first pass, and the ping works at
  once, without a new punch (and without the relay, unless the authority
  failed over while the follower was away).

Both endpoint-dependent (another laboratory):
- the punching side's direct measurement fails with "punch: none of N
  candidates answered", both select the relay and it carries the ping;
- NAT A forgets its mappings (conntrack -F): A logs the changed mapping and
  re-registers with the relay, a net check follows at once and the control
  holds A's new reflexive candidate;
- the follower starts alone, the authority some seconds later: the follower
  logs once that it asked the authority through the relay to start a
  handshake, and the ping works.

Run as root: python3 test_userspace_punch.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import base64
import calendar
import contextlib
import json
import os
import re
import shutil
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import natlab  # noqa: E402
import netns  # noqa: E402
from test_kernel_direct import DumpOnFailure, node_binary, wg_dump  # noqa: E402

WG_PORT = 51821
PUNCH_FAILED = re.compile(r"^punch: none of \d+ candidates answered$")
# The agent's recovery hold-down after a switch is 60 s (no flag shortens
# it); three winning punches follow, one per probe interval.
PROBE_INTERVAL = "3s"
RECOVERY_WAIT = 110
# How long after its start a node has taken note of its NAT mapping.
MAPPING_BASELINE = 10
# Pings whose datagrams natlab counts as tunnel data at the relay.
BIG_PING = 1000


class Sites:
    """A laboratory with devices a and b, their nodes in auto mode."""

    TAG = "cwp"
    SYNC_INTERVAL = "2s"
    PROBE_INTERVAL = PROBE_INTERVAL

    def __init__(self, nats, relay_delay_ms=0):
        self.lab = natlab.NatLab(tag=self.TAG, nats=nats, relay_delay_ms=relay_delay_ms)
        self.lab.__enter__()
        self.runs = {}
        try:
            self.a = self.lab.device("a")
            self.b = self.lab.device("b")
            self.c = self.lab.device("c") if "c" in self.lab.nats else None
        except BaseException:
            self.close()
            raise

    def log_path(self, dev):
        return os.path.join(self.lab.topo.tmp, "node-%s-%d.log" % (dev.letter, self.runs.get(dev.letter, 0)))

    def node_log(self, dev):
        """The log of dev's current run."""
        try:
            with open(self.log_path(dev), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start(self, dev):
        self.runs[dev.letter] = self.runs.get(dev.letter, 0) + 1
        self.lab.topo.add_log(self.log_path(dev), "cwent-node %s (run %d)" % (dev.letter, self.runs[dev.letter]))
        # No advertised endpoint: the peer's candidates are what its net
        # check found behind its NAT.
        argv = [node_binary(), "--dataplane", "userspace", "--path-mode", "auto", "--dns=false",
                "--state-dir", dev.state_dir, "--interface", dev.iface, "--listen-port", str(WG_PORT),
                "--local-api", "off", "--sync-interval", self.SYNC_INTERVAL, "--path-probe-interval",
                self.PROBE_INTERVAL,
                "--log-file", self.log_path(dev)]
        dev.proc = dev.ns.popen(argv, name="node-%s-%d-out" % (dev.letter, self.runs[dev.letter]))
        dev.started = time.monotonic()

    def start_both(self):
        self.start(self.a)
        self.start(self.b)

    @staticmethod
    def stop(dev):
        dev.proc.signal(signal.SIGTERM)
        return dev.proc.wait(15)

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

    def selected(self, path):
        """Both devices select path for each other (and measured it
        available when it is the relay)."""
        for dev, other in self.pairs():
            self.check_running(dev)
            p = self.path_state(dev, other)
            if p.get("selected") != path:
                return False
            if path == "relay" and not p.get("relay", {}).get("available"):
                return False
        return True

    @staticmethod
    def ping(src, dst, count=3, size=None):
        argv = ["ping", "-n", "-q", "-c", str(count), "-i", "0.2", "-W", "2"]
        if size:
            argv += ["-s", str(size)]
        return src.ns.run(argv + [dst.overlay], check=False, timeout=count * 2 + 10)

    def passes(self, dev):
        """How many passes dev's current run has finished."""
        return self.node_log(dev).count("reconciled interface=")

    @contextlib.contextmanager
    def traffic(self):
        """Pings both ways, five a second, big enough for natlab to count at
        the relay, while the with-block runs."""
        pings = [src.ns.popen(["ping", "-n", "-q", "-i", "0.2", "-s", str(BIG_PING), dst.overlay],
                              name="traffic-%s-%d" % (src.letter, n))
                 for n, (src, dst) in enumerate(self.pairs())]
        try:
            yield
        finally:
            for p in pings:
                p.stop()

    @staticmethod
    def wg_peer(src, dst):
        """src's WireGuard peer record of dst."""
        _, peers = wg_dump(src.ns, src.iface)
        return peers.get(wg_dump(dst.ns, dst.iface)[0]["public_key"], {})

    def dump(self, out=sys.stderr):
        extra = []
        for dev in (self.a, self.b):
            for name in ("netcheck.json", "path-state.json", "path-events.jsonl", "learned-endpoints.json"):
                extra.append(("%s %s" % (dev.letter, name), dev.state_file(name)))
        self.lab.topo.dump(out=out, extra=extra)

    def close(self):
        for dev in self.lab.devices.values():
            if dev.proc is not None and dev.proc.poll() is None:
                dev.proc.signal(signal.SIGTERM)
                dev.proc.wait(15)
        self.lab.close()


def hex_key(b64):
    return base64.b64decode(b64).hex()


def seconds(stamp):
    """An RFC 3339 UTC time in whole seconds since the epoch."""
    return calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S"))


class Punching(DumpOnFailure):
    """One laboratory per class, NATS its kind; the steps run in method
    order, each building on the one before."""

    NATS = None
    RELAY_DELAY_MS = 0
    SITES = Sites

    @classmethod
    def setUpClass(cls):
        reason = natlab.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(node_binary(), os.X_OK):
            raise AssertionError("no program at %s (set CWENT_BIN_DIR)" % node_binary())
        cls.scenario = cls.SITES(cls.NATS, cls.RELAY_DELAY_MS)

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

    def assert_pings(self, size=None):
        """Three pings each way get through. The first may have to wait for a
        handshake (through the relay, or its retry 5 s on when the machine is
        busy) and be answered after ping gave up: a few tries are allowed."""
        s = self.scenario
        for src, dst in s.pairs():
            with self.subTest(src=src.letter):
                for attempt in range(8):
                    r = s.ping(src, dst, size=size)
                    if "3 received" in r.stdout:
                        break
                self.assertIn("3 received", r.stdout, r.stdout + r.stderr)


class EndpointIndependent(Punching):
    NATS = ("eim", "eim")
    # A relay path slower than the direct one: packets still on their way
    # through it arrive after a switch to the direct path.
    RELAY_DELAY_MS = 100

    def test_0_nats_punch_through(self):
        s = self.scenario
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
        s.lab.count_relay_data()
        self.assert_pings(size=BIG_PING)
        for src, dst in s.pairs():
            # The tunnel itself runs on the punched path.
            self.assertEqual(s.wg_peer(src, dst).get("endpoint"), "%s:%d" % (dst.public, WG_PORT))
        self.assertEqual(s.lab.relay_data_packets(), 0, "the relay carried tunnel data of a direct pair")

    def test_1_blocked_direct_path_fails_over_and_recovers(self):
        s = self.scenario
        leader, follower = s.authority()
        s.lab.block_direct()
        try:
            self.wait(lambda: s.selected("relay"), 40, "both devices to fail over to the relay")
            s.lab.count_relay_data()
            self.assert_pings(size=BIG_PING)
            self.assertGreater(s.lab.relay_data_packets(), 0, "the relay carried none of the ping")
            self.assertGreater(s.lab.blocked_packets(), 0)
        finally:
            s.lab.allow_direct()
        unblocked = time.monotonic()
        direct_ep = "%s:%d" % (follower.public, WG_PORT)
        # Traffic both ways all through the return: the follower's packets
        # still come through the relay when the leader switches.
        with s.traffic():
            self.wait(lambda: s.path_state(leader, follower).get("selected") == "direct", RECOVERY_WAIT,
                      "the leader to return to the direct path")
            switched = s.passes(leader)
            self.wait(lambda: s.passes(leader) > switched, 30, "the leader's pass after the switch")

            # From the end of that pass on, the leader's tunnel sends to the
            # direct endpoint, and stays there while the follower follows.
            def sampled_direct(until, what, timeout=60):
                deadline = time.monotonic() + timeout
                while not until():
                    self.assertEqual(s.wg_peer(leader, follower).get("endpoint"), direct_ep,
                                     "the leader's tunnel left the direct endpoint before " + what)
                    if time.monotonic() > deadline:
                        self.fail("no %s within %d s" % (what, timeout))
                    time.sleep(0.2)
            sampled_direct(lambda: s.selected("direct"), "the follower followed")
            took = time.monotonic() - unblocked
            # Once the follower has followed (and a pass of its own that read
            # the relay early has had its write), the relay forwards none of
            # the pair's data.
            followed = s.passes(follower)
            sampled_direct(lambda: s.passes(follower) >= followed + 2, "two passes of the follower")
            before = s.lab.relay_forwarded_data(leader, follower)
            watched = s.passes(leader)
            sampled_direct(lambda: s.passes(leader) >= watched + 3 and s.passes(follower) >= followed + 5,
                           "three more passes of each")
            self.assertEqual(s.wg_peer(follower, leader).get("endpoint"), "%s:%d" % (leader.public, WG_PORT))
            self.assertEqual(s.lab.relay_forwarded_data(leader, follower) - before, 0,
                             "the relay forwarded the pair's data after the follower followed")
        events = [json.loads(line) for line in leader.state_file("path-events.jsonl").splitlines() if line]
        switches = [(e["from"], e["to"], e["reason"]) for e in events]
        self.assertEqual(switches[-2:], [
            ("direct", "relay", "current path unavailable; failover"),
            ("relay", "direct", "recovered relay -> direct after 3 consecutive direct trials")], events)
        # Not before the hold-down, however early the direct path answered.
        held = seconds(events[-1]["timestamp"]) - seconds(events[-2]["timestamp"])
        self.assertGreaterEqual(held, 60, events)
        p = s.path_state(leader, follower)
        self.assertEqual(p.get("direct_endpoint"), "%s:%d" % (follower.public, WG_PORT), p)
        s.lab.count_relay_data()
        self.assert_pings(size=BIG_PING)
        self.assertEqual(s.lab.relay_data_packets(), 0, "the relay still carries the pair's data")
        print("direct again %.1f s after the block was lifted" % took, file=sys.stderr)

    def test_2_restarted_follower_carries_its_learned_endpoint(self):
        s = self.scenario
        leader, follower = s.authority()
        leader_key = hex_key(wg_dump(leader.ns, leader.iface)[0]["public_key"])
        leader_ep = "%s:%d" % (leader.public, WG_PORT)

        def learned():
            doc = follower.state_json("learned-endpoints.json") or {}
            return (doc.get("peers") or {}).get(leader_key) == leader_ep
        self.wait(learned, 20, "the follower's learned-endpoints.json to hold %s" % leader_ep)
        punch_lines = s.node_log(leader).count("direct refresh") + s.node_log(leader).count("re-verified")
        failovers = leader.state_file("path-events.jsonl").count('"to":"relay"')

        self.assertEqual(s.stop(follower), 0, s.node_log(follower))
        s.lab.count_relay_data(site=follower.letter)
        s.start(follower)
        # The first pass hands the new device the learned endpoint: nothing
        # had to arrive from the leader for it.
        self.wait(lambda: "reconciled interface=" in s.node_log(follower), 30, "the follower's first pass")
        endpoint = s.wg_peer(follower, leader).get("endpoint")

        def failed_over():
            return leader.state_file("path-events.jsonl").count('"to":"relay"') != failovers
        # The leader's packets through the relay (after a failover, see below)
        # move the follower's device off the learned endpoint at any time.
        if not failed_over():
            self.assertEqual(endpoint, leader_ep)
        r = s.ping(follower, leader, size=BIG_PING)
        if "3 received" not in r.stdout and failed_over():
            # The failover moved the pair's path while the ping ran, and a
            # packet in flight may be lost in the move: on the relay the pair
            # answers again.
            self.wait(lambda: "3 received" in s.ping(follower, leader, size=BIG_PING).stdout, 20,
                      "the follower's ping to the leader after the failover")
        else:
            self.assertIn("3 received", r.stdout, r.stdout + r.stderr)
        # No new punch was needed for it, nor a handshake request: the want
        # of the first pass went without one, the device holding an endpoint.
        self.assertEqual(s.node_log(leader).count("direct refresh") + s.node_log(leader).count("re-verified"),
                         punch_lines, s.node_log(leader))
        time.sleep(1.5)
        self.assertNotIn("asked it through the relay", s.node_log(follower))
        # The leader's check of the path may have fallen between the
        # follower's relay registration and its first pass, and failed over
        # to the relay (where the hold-down keeps it from punching for a
        # minute); the follower then follows it there. Otherwise the ping
        # went straight to the leader.
        if not failed_over():
            self.assertEqual(s.lab.relay_data_packets(), 0, "the follower sent the ping through the relay")
        else:
            print("the leader failed over while the follower restarted", file=sys.stderr)


class EndpointDependent(Punching):
    NATS = ("edm", "edm")

    def test_0_fall_back_to_the_relay(self):
        s = self.scenario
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
        self.wait(lambda: s.selected("relay"), 30, "both devices to select the relay they measured")
        for dev, other in s.pairs():
            p = s.path_state(dev, other)
            self.assertFalse(p["direct"]["available"], p)
        s.authority()
        s.lab.count_relay_data()
        self.assert_pings(size=BIG_PING)
        self.assertGreater(s.lab.relay_data_packets(), 0, "the relay carried none of the ping")
        for src, dst in s.pairs():
            # A relay endpoint is no address: `wg` shows none.
            self.assertEqual(s.wg_peer(src, dst).get("endpoint"), "(none)")

    def test_1_nat_mapping_change(self):
        if shutil.which("conntrack") is None:
            self.skipTest("no conntrack (scripts/setup installs it)")
        s = self.scenario
        a = s.a
        prefix = "%s:" % a.public

        def reflexive():
            node = s.lab.admin.node(a.node_id)
            return [c["addr"] for c in node.get("candidates") or [] if c.get("kind") == "reflexive"]
        before = reflexive()
        self.assertEqual(len(before), 1, before)
        # The relay session compares each mapping it sees with the first it
        # saw, a few seconds after it started.
        time.sleep(max(0.0, MAPPING_BASELINE - (time.monotonic() - a.started)))
        # Right after a regular net check, so that the next regular one is
        # 30 s away: one within that time was forced.
        stamp = os.stat(os.path.join(a.state_dir, "netcheck.json")).st_mtime
        if time.time() - stamp > 12:
            self.wait(lambda: os.stat(os.path.join(a.state_dir, "netcheck.json")).st_mtime != stamp, 25,
                      "A's next regular net check")
            stamp = os.stat(os.path.join(a.state_dir, "netcheck.json")).st_mtime
        s.lab.flush_mappings("a")
        changed = re.compile(r"relay: NAT mapping changed %s(\d+) -> %s(\d+); re-registering" %
                             (re.escape(prefix), re.escape(prefix)))
        m = self.wait(lambda: changed.search(s.node_log(a)), 15, "A to see its NAT mapping change")
        self.assertNotEqual(m.group(1), m.group(2))
        after = self.wait(lambda: [c for c in reflexive() if c not in before], 10,
                          "the control to hold A's new reflexive candidate")
        self.assertTrue(after[0].startswith(prefix), after)
        self.assertLess(time.time() - stamp, 30, "the new candidate came with a regular net check")
        log = s.node_log(a)
        self.assertIn("endpoints published nat=edm candidates=[reflexive:%s " % after[0], log[m.end():])
        # The relay still carries the pair.
        self.wait(lambda: s.selected("relay"), 20, "both devices to keep the relay")
        s.lab.count_relay_data()
        self.assert_pings(size=BIG_PING)
        self.assertGreater(s.lab.relay_data_packets(), 0)

    def test_2_late_leader_is_asked_through_the_relay(self):
        s = self.scenario
        leader, follower = s.authority()
        for dev in (follower, leader):
            self.assertEqual(s.stop(dev), 0, s.node_log(dev))
        # The follower alone: the leader it knows from the control is not
        # there yet.
        s.start(follower)
        asked = "peer %s: no WireGuard session yet; asked it through the relay to start a handshake" % \
            leader.node_id
        self.wait(lambda: asked in s.node_log(follower), 20, "the follower to ask the leader for a handshake")
        time.sleep(3)
        s.start(leader)
        self.wait(lambda: s.selected("relay"), 40, "both devices to select the relay")

        def pings():
            return "3 received" in s.ping(follower, leader).stdout
        self.wait(pings, 20, "the follower's ping to the leader")
        self.assert_pings()
        self.assertEqual(s.node_log(follower).count(asked), 1, s.node_log(follower))


class StopWhileLeading(Punching):
    """Three devices behind endpoint-dependent NATs: every punch fails, so
    the device that leads both others probes them pass after pass. A
    SIGTERM while it probes ends the node at once and cleanly."""
    NATS = ("edm", "edm", "edm")

    def test_0_sigterm_mid_probing(self):
        s = self.scenario
        devs = (s.a, s.b, s.c)
        for dev in devs:
            s.start(dev)
        leader = min(devs, key=lambda d: d.node_id)
        others = [d for d in devs if d is not leader]
        probe = re.compile(r"path peer=(dev-[abc]) address=")

        def probed(log):
            return [m.group(1) for m in probe.finditer(log)]

        def leading_both():
            for dev in devs:
                s.check_running(dev)
            got = probed(s.node_log(leader))
            return all(got.count("dev-" + o.letter) >= 2 for o in others)
        self.wait(leading_both, 90, "the leader to probe both peers twice")
        # Right after one probe ended the pass goes on to the next peer.
        seen = len(probed(s.node_log(leader)))
        self.wait(lambda: len(probed(s.node_log(leader))) > seen, 30, "the leader's next probe", interval=0.05)
        sock = "/var/run/wireguard/%s.sock" % leader.iface
        self.assertTrue(os.path.exists(sock), sock)
        start = time.monotonic()
        leader.proc.signal(signal.SIGTERM)
        code = leader.proc.wait(25)
        took = time.monotonic() - start
        log = s.node_log(leader)
        self.assertEqual(code, 0, log)
        self.assertLess(took, 5.0, log)
        tail = log[log.index("shutting down"):] if "shutting down" in log else ""
        self.assertTrue(tail, log)
        self.assertIsNone(probe.search(tail), tail)
        # Nothing left behind: the device, its routes, its configuration socket.
        self.assertNotEqual(leader.ns.run(["ip", "link", "show", leader.iface], check=False).returncode, 0)
        routes = leader.ns.run(["ip", "-4", "route", "show"], check=False).stdout
        self.assertNotIn(leader.iface, routes)
        self.assertFalse(os.path.exists(sock), sock)
        print("leader stopped %.2f s after SIGTERM" % took, file=sys.stderr)


if __name__ == "__main__":
    netns.main(natlab.skip_reason())
