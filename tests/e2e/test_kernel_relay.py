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

import json
import os
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "control"))

import netns  # noqa: E402
from control_admin import ControlServerProcess  # noqa: E402
from test_kernel_direct import DumpOnFailure, identity_pair, node_binary, wg_dump, write_node_json  # noqa: E402

NETWORK = "net1"
CIDR = "100.80.0.0/24"
INET_ADDR = "10.77.0.1"
CONTROL_PORT = 8080
RELAY_PORT = 3478
WG_PORT = 51821
TICKET_SECRET = "kernel-relay-e2e-secret"
RELAY_SCRIPT = os.path.join(HERE, "..", "fixtures", "relay", "relay_server.py")
NFT_TABLE = "cwent_e2e_drop"
# The agent's recovery hold-down after a switch is 60 s; recovery then needs
# three winning full probes, one per probe interval.
PROBE_INTERVAL = "3s"
RECOVERY_WAIT = 110


class Device:
    def __init__(self, letter, ns, underlay):
        self.letter = letter
        self.ns = ns
        self.underlay = underlay
        self.node_id = self.token = self.overlay = self.iface = self.state_dir = None
        self.proc = None
        self.runs = 0

    @property
    def endpoint(self):
        return "%s:%d" % (self.underlay, WG_PORT)

    @property
    def log_file(self):
        return os.path.join(os.path.dirname(self.state_dir), "node-%s-%d.log" % (self.letter, self.runs))

    def read_state_file(self, name):
        try:
            with open(os.path.join(self.state_dir, name)) as f:
                return f.read()
        except OSError:
            return ""

    def path_state(self):
        """The peers' records of path-state.json, keyed by peer node ID."""
        text = self.read_state_file("path-state.json")
        if not text:
            return {}
        doc = json.loads(text)
        return doc.get("peers", doc) if isinstance(doc, dict) else {}

    def path_events(self):
        return [json.loads(l) for l in self.read_state_file("path-events.jsonl").splitlines() if l.strip()]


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
        self.inet.run(["ip", "address", "add", INET_ADDR + "/32", "dev", "lo"])
        self.a = Device("a", topo.namespace("dev-a"), "10.77.1.2")
        self.b = Device("b", topo.namespace("dev-b"), "10.77.2.2")
        for dev, subnet, inner in ((self.a, "10.77.1", "dn1"), (self.b, "10.77.2", "dn2")):
            topo.link(dev.ns, self.inet, dev.underlay + "/24", subnet + ".1/24", names=("up0", inner))
            dev.ns.run(["ip", "route", "add", "default", "via", subnet + ".1"])

        self.relay = self.inet.popen(["/usr/bin/python3", RELAY_SCRIPT, "--listen", "%s:%d" % (INET_ADDR, RELAY_PORT),
                                      "--ticket-secret", TICKET_SECRET], name="relay")
        netns.wait_until(lambda: "listening " in self.relay.log() or self.relay.poll() is not None, 10,
                         "the test relay to listen")
        if self.relay.poll() is not None:
            raise RuntimeError("the test relay exited:\n" + self.relay.log())

        admin_socket = topo.tmp_path("control-admin.sock")
        control_log = open(topo.tmp_path("control.log"), "w")
        try:
            self.control = ControlServerProcess(
                listen="%s:%d" % (INET_ADDR, CONTROL_PORT), admin_socket=admin_socket, quiet=False,
                prefix=self.inet.prefix(), stderr=control_log, relay_ticket_secret=TICKET_SECRET)
        finally:
            control_log.close()
        topo.on_close(self.control.stop)
        topo.add_log(topo.tmp_path("control.log"), "control server")
        self.admin = self.control.admin
        self.admin.create_network(NETWORK, cidr=CIDR)
        self.admin.set_relay("%s:%d" % (INET_ADDR, RELAY_PORT))

        for dev in (self.a, self.b):
            pub, priv = identity_pair()
            made = self.admin.create_node(name="dev-" + dev.letter, identity_public_key=pub)
            dev.node_id, dev.token = made["id"], made["token"]
            dev.overlay = self.admin.add_member(NETWORK, dev.node_id)["address"]
            dev.state_dir = topo.private_dir("state-" + dev.letter)
            write_node_json(dev.state_dir, {
                "node_id": dev.node_id,
                "name": "dev-" + dev.letter,
                "control_url": "http://%s:%d" % (INET_ADDR, CONTROL_PORT),
                "identity_public_key": pub,
                "identity_private_key": priv,
                "node_auth_token": dev.token,
                "networks": {NETWORK: dev.overlay},
            })
            dev.iface = topo.iface_name(dev.letter)
            topo.track_wireguard(dev.iface, dev.ns)

    def start_node(self, dev, mode, advertise=None):
        dev.runs += 1
        self.topo.add_log(dev.log_file, "cwent-node %s (%s) --log-file" % (dev.letter, mode))
        dev.proc = dev.ns.popen([
            self.node_bin, "--dataplane", "kernel", "--state-dir", dev.state_dir,
            "--interface", dev.iface, "--listen-port", WG_PORT,
            "--advertise-endpoint", advertise or dev.endpoint, "--local-api", "off",
            "--path-mode", mode, "--path-probe-interval", PROBE_INTERVAL,
            "--sync-interval", "2s", "--log-file", dev.log_file,
        ], name="node-%s-%s" % (dev.letter, mode))

    def stop_node(self, dev):
        dev.proc.signal(signal.SIGTERM)
        return dev.proc.wait(15)

    def drop_direct(self):
        """Drops forwarded WireGuard traffic between the devices; what they
        send to the relay is local to this namespace and passes."""
        self.inet.run(["nft", "-f", "-"], input="""
table inet %s {
  chain forward {
    type filter hook forward priority 0; policy accept;
    udp dport %d drop
    udp sport %d drop
  }
}
""" % (NFT_TABLE, WG_PORT, WG_PORT))

    def allow_direct(self):
        self.inet.run(["nft", "delete", "table", "inet", NFT_TABLE])

    def direct_dropped(self):
        return self.inet.run(["nft", "list", "table", "inet", NFT_TABLE], check=False).returncode == 0

    @staticmethod
    def check_running(dev):
        code = dev.proc.poll()
        if code is not None:
            raise RuntimeError("cwent-node %s exited early with %d" % (dev.letter, code))

    @staticmethod
    def ping(src, dst, count=1, wait=1):
        return src.ns.run(["ping", "-n", "-q", "-c", count, "-i", "0.2", "-W", wait, dst.overlay],
                          check=False, timeout=count * wait + 10)

    def wait_ping(self, timeout):
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            def reached():
                self.check_running(src)
                self.check_running(dst)
                return self.ping(src, dst).returncode == 0
            netns.wait_until(reached, timeout, "%s to ping %s (%s) through the tunnel"
                             % (src.letter, dst.letter, dst.overlay), interval=0.3)

    def dump(self, out=sys.stderr):
        extra = []
        for dev in (self.a, self.b):
            if dev.state_dir:
                extra.append(("%s path-state.json" % dev.letter, dev.read_state_file("path-state.json")))
                extra.append(("%s path-events.jsonl" % dev.letter, dev.read_state_file("path-events.jsonl")))
        self.topo.dump(out=out, extra=extra)

    def close(self):
        if self.control is not None:
            self.control.stop()
        self.topo.close()


def peer_endpoint(dev, other):
    _, peers = wg_dump(dev.ns, dev.iface)
    other_key = wg_dump(other.ns, other.iface)[0]["public_key"]
    return peers.get(other_key, {}).get("endpoint")


class KernelRelay(DumpOnFailure):
    """Runs in method order: each step builds on the one before."""

    @classmethod
    def setUpClass(cls):
        reason = netns.skip_reason(tools=("ip", "wg", "wireguard-go", "ping", "nft"))
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(node_binary(), os.X_OK):
            raise AssertionError("no cwent-node at %s (set CWENT_BIN_DIR)" % node_binary())
        cls.scenario = Scenario(node_binary())
        cls.a, cls.b = cls.scenario.a, cls.scenario.b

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

    def test_1_relay_mode_carries_the_tunnel(self):
        s = self.scenario
        s.drop_direct()
        for dev in (self.a, self.b):
            s.start_node(dev, "relay")
        try:
            s.wait_ping(30)
        except (TimeoutError, RuntimeError) as e:
            self.fail(str(e))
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
        s = self.scenario
        for dev in (self.a, self.b):
            self.assertEqual(s.stop_node(dev), 0)
        s.allow_direct()
        for dev in (self.a, self.b):
            s.start_node(dev, "auto")
        try:
            s.wait_ping(30)
        except (TimeoutError, RuntimeError) as e:
            self.fail(str(e))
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
        s = self.scenario
        s.drop_direct()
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
        s = self.scenario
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
    reason = netns.skip_reason(tools=("ip", "wg", "wireguard-go", "ping", "nft"))
    prog = unittest.main(exit=False, verbosity=2 if "-v" in sys.argv else 1)
    ok = prog.result.wasSuccessful()
    if ok and reason:
        print("SKIP: %s" % reason)
        sys.exit(77)
    sys.exit(0 if ok else 1)
