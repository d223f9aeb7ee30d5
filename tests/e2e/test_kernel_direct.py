"""Two devices on one network, kernel dataplane, direct path.

An "internet" namespace runs the control server and forwards between two
device namespaces; each device runs cwent-node with wireguard-go underneath.
The nodes must configure tunnels that carry pings, publish their keys and
endpoints, follow a membership change promptly and stop cleanly.

Run as root: python3 test_kernel_direct.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import base64
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "control"))

import netns  # noqa: E402
from control_admin import ControlServerProcess  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519  # noqa: E402

NETWORK = "net1"
CIDR = "100.80.0.0/24"
CONTROL_ADDR = "10.77.0.1"
CONTROL_PORT = 8080
WG_PORT = 51821
HANDSHAKE_WAIT = 20
VERSION = "1.6.0"


def bin_dir():
    return os.environ.get("CWENT_BIN_DIR") or os.path.join(HERE, "..", "..", "build", "e2e", "cmd")


def node_binary():
    return os.path.join(bin_dir(), "cwent-node", "cwent-node")


def b64_raw(data):
    return base64.b64encode(data).decode().rstrip("=")


def identity_pair():
    """An Ed25519 pair as node.json holds it: public 32 bytes, private the
    64-byte seed+public form, standard base64 without padding."""
    key = ed25519.Ed25519PrivateKey.generate()
    seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return b64_raw(pub), b64_raw(seed + pub)


def write_node_json(state_dir, record):
    path = os.path.join(state_dir, "node.json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(record, indent=2))
    os.chmod(path, 0o600)


def wg_dump(ns, iface):
    """`wg show IFACE dump` as (interface fields, {peer key: peer fields})."""
    out = ns.run(["wg", "show", iface, "dump"], timeout=10).stdout
    lines = [l.split("\t") for l in out.splitlines() if l]
    if not lines:
        raise AssertionError("wg show %s dump printed nothing" % iface)
    own = {"private_key": lines[0][0], "public_key": lines[0][1], "listen_port": lines[0][2]}
    peers = {}
    for f in lines[1:]:
        peers[f[0]] = {"endpoint": f[2], "allowed_ips": f[3], "latest_handshake": int(f[4])}
    return own, peers


class Device:
    def __init__(self, letter, ns, underlay):
        self.letter = letter
        self.ns = ns
        self.underlay = underlay
        self.node_id = None
        self.token = None
        self.overlay = None
        self.iface = None
        self.state_dir = None
        self.log_file = None
        self.proc = None

    @property
    def endpoint(self):
        return "%s:%d" % (self.underlay, WG_PORT)

    def node_log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Scenario:
    """The topology, the control and the two nodes, built once per class."""

    def __init__(self, node_bin):
        self.node_bin = node_bin
        self.topo = netns.Topology()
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
            dev.proc = dev.ns.popen([
                self.node_bin, "--dataplane", "kernel", "--state-dir", dev.state_dir,
                "--interface", dev.iface, "--listen-port", WG_PORT,
                "--advertise-endpoint", dev.endpoint, "--local-api", "off",
                "--sync-interval", "10s", "--log-file", dev.log_file,
            ], name="node-%s-output" % dev.letter)

    @staticmethod
    def check_running(dev):
        code = dev.proc.poll()
        if code is not None:
            raise RuntimeError("cwent-node %s exited early with %d" % (dev.letter, code))

    @staticmethod
    def ping(src, dst, count=1, wait=1):
        return src.ns.run(["ping", "-n", "-q", "-c", count, "-i", "0.2", "-W", wait, dst.overlay],
                          check=False, timeout=count * wait + 10)

    def wait_tunnel(self, timeout=HANDSHAKE_WAIT):
        """Pings both ways until they answer: the nodes configured the
        tunnels and the first handshake went through."""
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            def reached():
                self.check_running(src)
                self.check_running(dst)
                return self.ping(src, dst).returncode == 0
            netns.wait_until(reached, timeout, "%s to ping %s (%s) through the tunnel"
                             % (src.letter, dst.letter, dst.overlay), interval=0.3)

    def request_log(self, limit=80):
        try:
            reqs = self.admin.requests()
        except Exception as e:
            return "(request log unavailable: %s)" % e
        lines = ["%s %s %s%s -> %s" % (r["time"], r["method"], r["path"],
                                       "?" + r["query"] if r["query"] else "", r["status"])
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


class DumpOnFailure(unittest.TestCase):
    """Prints the scenario's logs after a failing test."""

    scenario = None

    def run(self, result=None):
        if result is None:
            result = self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        super().run(result)
        if self.scenario is not None and len(result.failures) + len(result.errors) > before:
            self.scenario.dump()
        return result


class KernelDirect(DumpOnFailure):
    """Runs in method order: the last steps change the network and stop the nodes."""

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

    def assertRunning(self, dev):
        try:
            Scenario.check_running(dev)
        except RuntimeError as e:
            self.fail(str(e))

    ping = staticmethod(Scenario.ping)
    tunnel_up = False

    def require_tunnel(self):
        """Waits once for the tunnels; every later step needs them."""
        if KernelDirect.tunnel_up:
            return
        try:
            self.scenario.wait_tunnel()
        except (TimeoutError, RuntimeError) as e:
            self.fail(str(e))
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
                try:
                    netns.wait_until(lambda: "reconcile failed: " + why in dev.node_log(), 15,
                                     "%s's pass to report the skipped peer" % dev.letter, interval=0.1)
                except TimeoutError as e:
                    self.fail(str(e))
                self.assertEqual(dev.node_log().count("skipped a peer: " + why), 1)
                _, peers = wg_dump(dev.ns, dev.iface)
                self.assertEqual(len(peers), 1, "only the usable peer is configured: %s" % peers)
        self.assertIn("1 received", self.ping(self.a, self.b).stdout)

        # Once it is gone the passes succeed again.
        since = {dev.letter: dev.node_log().count("reconciled interface=") for dev in (self.a, self.b)}
        self.admin.remove_member(NETWORK, ghost["id"])
        for dev in (self.a, self.b):
            try:
                netns.wait_until(lambda: dev.node_log().count("reconciled interface=") > since[dev.letter], 15,
                                 "%s to pass again after the member left" % dev.letter, interval=0.1)
            except TimeoutError as e:
                self.fail(str(e))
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
        try:
            # Woken by the watch: well before the next periodic pass (10 s).
            netns.wait_until(gone, 8.0, "A to drop B's peer after B left the network", interval=0.05)
        except TimeoutError as e:
            self.fail(str(e))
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
    reason = netns.skip_reason()
    prog = unittest.main(exit=False, verbosity=2 if "-v" in sys.argv else 1)
    ok = prog.result.wasSuccessful()
    if ok and reason:
        print("SKIP: %s" % reason)
        sys.exit(77)
    sys.exit(0 if ok else 1)
