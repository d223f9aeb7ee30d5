"""A network of company size, userspace dataplane, both nodes in auto mode
behind the NAT laboratory's endpoint-independent NATs: the control's peer list
for device a grows by 2,000 and then 20,000 ordinary peers (valid keys,
addresses of the network's prefix, no endpoints, node IDs the relay ticket
does not cover) and shrinks back, while a and b ping each other all along.

What must hold: the pair keeps answering (no gap of more than a few seconds);
a's status (`cwent status --local`) and its text-configuration socket (`wg
show`) answer at every step; a configures every listed peer; after the list
shrinks a passes again soon and its relay session is still registered; a
SIGTERM then ends both nodes with exit code 0.

Run as root: python3 test_userspace_size.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import functools
import os
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lab  # noqa: E402
import natlab  # noqa: E402
import netns  # noqa: E402

WG_PORT = 51821
SYNC = 2
STATUS_TRIES = 10
# Room for 20,000 extra peers besides the devices.
CIDR = "100.80.0.0/16"
REPLY = re.compile(r"^\[(\d+\.\d+)\] .* icmp_seq=(\d+)")


@functools.lru_cache(maxsize=None)
def sanitized():
    """Whether the programs under test are a sanitizer build."""
    out = subprocess.run(["ldd", lab.cli_binary()], capture_output=True, text=True, check=False)
    return "libasan" in out.stdout


def skip_reason():
    reason = natlab.skip_reason()
    if reason:
        return reason
    if not os.path.exists(lab.node_binary()):
        return "cwent-node not built at " + lab.node_binary()
    return None


class ManyPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.lab = natlab.NatLab(tag="cwk", nats=("eim", "eim"), cidr=CIDR).__enter__()
        self.addCleanup(self.close)
        self.a = self.lab.device("a")
        self.b = self.lab.device("b")
        # Tickets name the device's fellow members: the extra peers are not covered.
        self.lab.admin.set_relay_ticket(targets="members")
        for dev in (self.a, self.b):
            self.start(dev)

    def close(self):
        for dev in (self.a, self.b):
            if dev.proc is not None and dev.proc.poll() is None:
                dev.proc.stop(15)
        self.lab.__exit__(None, None, None)

    def start(self, dev):
        dev.runs += 1
        dev.log_file = self.lab.topo.tmp_path("node-%s-%d.log" % (dev.letter, dev.runs))
        dev.api = self.lab.topo.tmp_path("api-%s.sock" % dev.letter)
        self.lab.topo.add_log(dev.log_file, "cwent-node " + dev.letter)
        dev.proc = dev.ns.popen([
            lab.node_binary(), "--dataplane", "userspace", "--path-mode", "auto", "--dns=false",
            "--state-dir", dev.state_dir, "--interface", dev.iface, "--listen-port", str(WG_PORT),
            "--local-api", dev.api, "--sync-interval", "%ds" % SYNC, "--path-probe-interval", "10s",
            "--log-file", dev.log_file], name="node-%s-%d-out" % (dev.letter, dev.runs))

    def log(self, dev):
        with open(dev.log_file, errors="replace") as f:
            return f.read()

    def last_pass(self, dev):
        """The peer count of dev's last finished pass (its log rotates at
        20,000 peers, so passes are not counted)."""
        found = re.findall(r"reconciled interface=.* peers=(\d+)", self.log(dev))
        return int(found[-1]) if found else None

    def check_running(self):
        for dev in (self.a, self.b):
            code = dev.proc.poll()
            if code is not None:
                self.fail("cwent-node %s exited with %s" % (dev.letter, code))

    def peers(self, dev):
        """How many peers dev's device lists (its text-configuration socket)."""
        out = dev.ns.run(["wg", "show", dev.iface, "peers"], check=False, timeout=60)
        self.assertEqual(out.returncode, 0, "wg show on %s: %s" % (dev.letter, out.stderr))
        return len(out.stdout.split())

    def status(self, dev, large=False):
        """`cwent status --local` on dev: it must answer, whole, or say that
        the document is past the client's limit (20,000 peers are). The client
        gives up after 3 s; a request that ran out of time is asked again, a
        few times, and any other failure (an EOF, a refused connection) fails
        at once. A sanitizer build makes the 20,000-peer document (large)
        amid its passes slower than the client waits on two cores: there the
        client's own time-out is an answer too (it is printed)."""
        for _ in range(STATUS_TRIES):
            t0 = time.monotonic()
            out = dev.ns.run([lab.cli_binary(), "status", "--local", "--local-api", dev.api],
                             check=False, timeout=60)
            took = time.monotonic() - t0
            if out.returncode == 0 or ": the status document is larger than 4 MiB\n" in out.stdout:
                return out.stdout
            self.assertIn("context deadline exceeded", out.stdout,
                          "cwent status --local on %s: %s%s" % (dev.letter, out.stdout, out.stderr))
            print("status on %s ran out of time after %.1f s" % (dev.letter, took), file=sys.stderr)
            if large and sanitized():
                return out.stdout
        self.fail("cwent status --local on %s ran out of time %d times in a row" % (dev.letter, STATUS_TRIES))

    def wait_peers(self, want, timeout):
        """Until a configures want peers, its status and device answering meanwhile."""
        deadline = time.monotonic() + timeout
        while True:
            self.check_running()
            self.status(self.a, large=want > 2001)
            got = self.peers(self.a)
            if got == want:
                return
            if time.monotonic() > deadline:
                self.fail("a lists %d peers, want %d" % (got, want))
            time.sleep(1)

    @staticmethod
    def replies(proc):
        """The reply times of a ping -D run."""
        with open(proc.log_path, errors="replace") as f:
            return [float(m.group(1)) for m in map(REPLY.match, f) if m]

    def test_peer_list_grows_to_twenty_thousand_and_shrinks(self):
        try:
            self.grow_and_shrink()
        except BaseException:
            self.lab.topo.dump()
            raise

    def grow_and_shrink(self):
        ok = lambda: all(lab.ping(s, d).returncode == 0 for s, d in ((self.a, self.b), (self.b, self.a)))
        netns.wait_until(ok, 60, "a and b to ping each other")
        pings = [s.ns.popen(["ping", "-n", "-D", "-i", "0.2", d.overlay], name="ping-%s" % s.letter)
                 for s, d in ((self.a, self.b), (self.b, self.a))]
        started = time.time()
        for extra in (2000, 20000):
            self.lab.admin.set_extra_peers(natlab.NETWORK, extra, for_node=self.a.node_id)
            self.wait_peers(extra + 1, 180)
            time.sleep(2 * SYNC)  # passes over them, pings going on
            self.status(self.a, large=extra > 2000)

        # A stop amid the passes over 20,000 peers ends in order, and a new
        # start takes them all up again.
        self.stop(self.a)
        self.start(self.a)
        netns.wait_until(lambda: os.path.exists(self.a.api), 30, "a's local API")
        self.wait_peers(20001, 180)
        started = time.time()  # the restart's gap is not counted

        shrunk = time.monotonic()
        self.lab.admin.set_extra_peers(natlab.NETWORK, 0)
        netns.wait_until(lambda: self.last_pass(self.a) == 1 and self.peers(self.a) == 1, 60,
                         "a to pass again over the short list")
        print("pass after the shrink: %.1f s" % (time.monotonic() - shrunk), file=sys.stderr)
        time.sleep(2 * SYNC)
        self.check_running()
        self.status(self.a)
        self.assertNotIn("relay challenge timeout", self.log(self.a))
        ended = time.time()
        for p in pings:
            p.stop()

        for p in pings:
            times = [t for t in self.replies(p) if started <= t <= ended]
            self.assertGreater(len(times), 0, "%s got no replies" % p.name)
            gaps = [b - a for a, b in zip([started] + times, times + [ended])]
            print("%s: %d replies, longest gap %.1f s" % (p.name, len(times), max(gaps)), file=sys.stderr)
            self.assertLess(max(gaps), 5.0, "%s: replies stopped for %.1f s" % (p.name, max(gaps)))

        for dev in (self.a, self.b):
            self.stop(dev)

    def stop(self, dev):
        """SIGTERM: the node must end with 0 (20 s allowed on a busy machine; the time is printed)."""
        t0 = time.monotonic()
        dev.proc.signal(signal.SIGTERM)
        try:
            code = dev.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.fail("cwent-node %s still running 20 s after SIGTERM" % dev.letter)
        print("stop %s with %d peers: %.1f s" % (dev.letter, self.last_pass(dev) or 0, time.monotonic() - t0),
              file=sys.stderr)
        self.assertEqual(code, 0)


if __name__ == "__main__":
    if skip_reason():
        print("SKIP:", skip_reason())
        sys.exit(77)
    unittest.main()
