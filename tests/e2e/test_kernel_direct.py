"""Two devices on one network, kernel dataplane, direct path.

An "internet" namespace runs the control server and forwards between two
device namespaces; each device runs cwent-node with wireguard-go underneath.
The nodes must configure tunnels that carry pings, publish their keys and
endpoints, follow a membership change promptly and stop cleanly.

Run as root: python3 test_kernel_direct.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import base64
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
import netns  # noqa: E402
from lab import NETWORK, VERSION, WG_PORT, node_binary, ping, wg_dump  # noqa: E402
# The userspace scenarios still take these from here.
from lab import DumpOnFailure, bin_dir, identity_pair, write_node_json  # noqa: E402,F401

HANDSHAKE_WAIT = 20


class KernelDirect(lab.LabTestCase):
    """Runs in method order: the last steps change the network and stop the nodes."""

    @classmethod
    def make_lab(cls):
        return lab.RoutedLab(devices="ab")

    @classmethod
    def build(cls):
        for dev in (cls.a, cls.b):
            cls.lab.start_node(dev, sync="10s")

    ping = staticmethod(ping)
    tunnel_up = False

    def require_tunnel(self):
        """Waits once for the tunnels; every later step needs them."""
        if KernelDirect.tunnel_up:
            return
        self.wait_ping(HANDSHAKE_WAIT)
        KernelDirect.tunnel_up = True

    def test_1_overlay_ping(self):
        self.require_tunnel()
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(src=src.letter, dst=dst.letter):
                r = self.ping(src, dst, count=3, wait=2)
                self.assertIn("3 received", r.stdout, "ping %s -> %s after the first reply:\n%s"
                              % (src.letter, dst.letter, r.stdout + r.stderr))

    def test_2_wg_show_lists_peer(self):
        self.require_tunnel()
        for dev, other in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(device=dev.letter):
                own, peers = wg_dump(dev.ns, dev.iface)
                self.assertEqual(own["listen_port"], str(WG_PORT))
                other_own, _ = wg_dump(other.ns, other.iface)
                self.assertIn(other_own["public_key"], peers,
                              "%s's wg peers %s lack %s's key" % (dev.letter, list(peers), other.letter))
                self.assertEqual(len(peers), 1, "expected exactly one peer on %s: %s" % (dev.letter, peers))
                peer = peers[other_own["public_key"]]
                self.assertEqual(peer["endpoint"], other.endpoint)
                self.assertEqual(peer["allowed_ips"], other.overlay + "/32")
                self.assertGreater(peer["latest_handshake"], 0, "no handshake with %s" % other.letter)
                addrs = dev.ns.run(["ip", "-4", "-o", "address", "show", "dev", dev.iface]).stdout
                self.assertIn(" %s/" % dev.overlay, addrs, "overlay address missing on " + dev.iface)

    def test_3_control_has_keys_endpoints_heartbeats(self):
        self.require_tunnel()
        for dev in (self.a, self.b):
            with self.subTest(device=dev.letter):
                own, _ = wg_dump(dev.ns, dev.iface)
                rec = self.admin.node(dev.node_id)
                self.assertEqual(rec["wireguard_public_key"], own["public_key"],
                                 "published key differs from the interface's")
                self.assertEqual(rec["wireguard_endpoint"], dev.endpoint)
                self.assertGreaterEqual(rec["heartbeats"], 1)
                self.assertTrue(rec["last_seen_at"])
                reqs = self.admin.requests(path_regex="^/v1/nodes/%s/heartbeat$" % re.escape(dev.node_id))
                self.assertTrue(reqs, "no heartbeat request from " + dev.letter)
                for r in reqs:
                    self.assertEqual(r["method"], "POST")
                    self.assertEqual(r["status"], 200)
                    self.assertEqual(r["headers"].get("Authorization"), "Bearer " + dev.token)

    def test_3a_unusable_peer_endpoint_is_skipped(self):
        # A member that published a host name as its endpoint: the nodes never
        # hand it to the tools (which would try to resolve it), skip that peer
        # with one log line, keep the others and report the pass as failed.
        self.require_tunnel()
        ghost = self.admin.create_node(name="ghost")
        address = self.admin.add_member(NETWORK, ghost["id"])["address"]
        status, answer = self.admin.node_request(
            "POST", "/v1/nodes/%s/wireguard" % ghost["id"], ghost["token"],
            {"public_key": base64.b64encode(b"g" * 32).decode(), "endpoint": "bad-host.invalid:51820"})
        self.assertEqual(status, 200, answer)
        why = 'configure peer %s: endpoint "bad-host.invalid:51820" is not an IPv4 address and port' % address
        for dev in (self.a, self.b):
            with self.subTest(device=dev.letter):
                self.wait(lambda: "reconcile failed: " + why in dev.node_log(), 15,
                          "%s's pass to report the skipped peer" % dev.letter, interval=0.1)
                self.assertEqual(dev.node_log().count("skipped a peer: " + why), 1)
                _, peers = wg_dump(dev.ns, dev.iface)
                self.assertEqual(len(peers), 1, "only the usable peer is configured: %s" % peers)
        self.assertIn("1 received", self.ping(self.a, self.b).stdout)

        # Once it is gone the passes succeed again.
        since = {dev.letter: dev.node_log().count("reconciled interface=") for dev in (self.a, self.b)}
        self.admin.remove_member(NETWORK, ghost["id"])
        for dev in (self.a, self.b):
            self.wait(lambda: dev.node_log().count("reconciled interface=") > since[dev.letter], 15,
                      "%s to pass again after the member left" % dev.letter, interval=0.1)
        self.assertRunning(self.a)

    def test_4_member_removal_reaches_peer_quickly(self):
        self.require_tunnel()
        b_key = wg_dump(self.b.ns, self.b.iface)[0]["public_key"]
        self.assertIn(b_key, wg_dump(self.a.ns, self.a.iface)[1])
        removed_at = time.monotonic()
        self.admin.remove_member(NETWORK, self.b.node_id)

        def gone():
            peers = self.a.ns.run(["wg", "show", self.a.iface, "peers"], timeout=5).stdout.split()
            return b_key not in peers
        # Woken by the watch: well before the next periodic pass (10 s).
        self.wait(gone, 8.0, "A to drop B's peer after B left the network", interval=0.05)
        took = time.monotonic() - removed_at
        self.assertLess(took, 8.0)
        self.assertNotEqual(self.ping(self.a, self.b).returncode, 0, "B still reachable after removal")
        self.assertRunning(self.a)

    def test_5_sigterm_stops_cleanly(self):
        # A node that is up and serving, not one still starting.
        self.require_tunnel()
        for dev in (self.a, self.b):
            with self.subTest(device=dev.letter):
                self.assertRunning(dev)
                dev.proc.signal(signal.SIGTERM)
                try:
                    code = dev.proc.wait(15)
                except subprocess.TimeoutExpired:
                    self.fail("cwent-node %s still running 15 s after SIGTERM" % dev.letter)
                self.assertEqual(code, 0)
                self.assertIn("shutting down", dev.node_log())
                # The tunnel stays behind on purpose; teardown removes it.
                self.assertTrue(netns.wireguard_daemons(dev.iface),
                                "wireguard-go for %s went away with the node" % dev.iface)


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(node_binary(), os.X_OK):
            raise AssertionError("no cwent-node at %s (set CWENT_BIN_DIR)" % node_binary())

    def test_exit_codes(self):
        cases = [
            # args, exit code, exact stdout or None
            (["--version"], 0, "cwent-node %s\n" % VERSION),
            (["-version"], 0, "cwent-node %s\n" % VERSION),
            (["--no-such-flag"], 2, None),
            (["--sync-interval", "soon"], 2, None),
        ]
        for args, code, out in cases:
            with self.subTest(args=args):
                r = subprocess.run([node_binary()] + args, capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                if out is not None:
                    self.assertEqual(r.stdout, out)
                if code == 2:
                    self.assertIn("flag", r.stderr)


if __name__ == "__main__":
    lab.main(netns.skip_reason())
