"""The system's name-resolution rules with systemd-resolved in a namespace.

HarnessTest proves the harness on its own: resolved runs inside the device
namespace (tests/e2e/resolved_ns.py), a small answerer stands in for our
responder at 100.80.0.1 behind lan0, and nsd in the "internet" namespace is
resolved's global upstream for example.test. The link is configured with the
very resolvectl commands the node runs. Then the overlay zone's queries, and
only those, must reach the answerer through the stub (dig and getent), the
rest nsd, and a revert must leave the link without DNS settings.

NodeTest is the whole system: three cwent-node devices (userspace
dataplane, --dns), each in a namespace with its own resolved, join network
"home" at the test control server with `cwent join`. Each resolves the others
by name and reverse name through our responder and through resolved's stub
(dig, getent); www.example.test is answered by nsd and never enters the
tunnel; a pass that changes nothing runs no resolvectl; a rename and a leave
at the control reach the names; SIGTERM reverts the link; with resolved
stopped the node logs the one "system DNS not set" line and still answers.

Run as root: python3 test_names.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import json
import os
import select
import socket
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "control"))

import lab  # noqa: E402
import netns  # noqa: E402
import resolved_ns  # noqa: E402

DOMAIN = "home.cwent.internal"
RESOLVER = "100.80.0.1"
REVERSE = "0.80.100.in-addr.arpa"
INET, DEV_UP = "10.77.1.1", "10.77.1.2"
ANSWER = "100.80.0.7"
WWW = "192.0.2.80"
NETWORK = "home"
CIDR = "100.80.0.0/24"
CONTROL_PORT = 8080
CONTROL_URL = "http://%s:%d" % (INET, CONTROL_PORT)
WG_PORT = 51821
SYNC = 3  # seconds between passes


def bin_dir():
    return os.environ.get("CWENT_BIN_DIR") or os.path.join(HERE, "..", "..", "build", "asan", "cmd")


def node_binary():
    return os.path.join(bin_dir(), "cwent-node", "cwent-node")


def cli_binary():
    return os.path.join(bin_dir(), "cwent", "cwent")


def answer_main(address, log_path):
    """Answers A queries under DOMAIN with ANSWER and PTR queries under
    REVERSE with b.DOMAIN; refuses the rest. Logs each query name."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    log = open(log_path, "a", buffering=1)
    log.write("listening\n")
    while True:
        ready, _, _ = select.select([sock], [], [], 1.0)
        if not ready:
            continue
        msg, peer = sock.recvfrom(4096)
        if len(msg) < 12:
            continue
        pos, labels = 12, []
        while pos < len(msg) and msg[pos] != 0:
            n = msg[pos]
            labels.append(msg[pos + 1:pos + 1 + n].decode(errors="replace"))
            pos += 1 + n
        qtype = struct.unpack(">H", msg[pos + 1:pos + 3])[0]
        question = msg[12:pos + 5]
        name = ".".join(labels).lower()
        log.write("%s %d\n" % (name, qtype))
        qid = msg[:2]
        if name.endswith(DOMAIN) and qtype == 1:
            rr = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 5, 4) + socket.inet_aton(ANSWER)
            reply = qid + struct.pack(">HHHHH", 0x8400, 1, 1, 0, 0) + question + rr
        elif name.endswith(REVERSE) and qtype == 12:
            target = b"".join(bytes([len(p)]) + p.encode() for p in ("b." + DOMAIN).split(".")) + b"\0"
            rr = b"\xc0\x0c" + struct.pack(">HHIH", 12, 1, 5, len(target)) + target
            reply = qid + struct.pack(">HHHHH", 0x8400, 1, 1, 0, 0) + question + rr
        else:
            reply = qid + struct.pack(">HHHHH", 0x8005, 1, 0, 0, 0) + question
        sock.sendto(reply, peer)


def skip_reason():
    return netns.skip_reason(("ip", "dig", "nsd", "getent")) or resolved_ns.skip_reason()


def short(proc):
    return proc.stdout.split()


class HarnessTest(netns.TopologyTestCase):
    TAG = "cwn"
    skip_reason = staticmethod(skip_reason)

    @classmethod
    def build(cls):
        topo = cls.topo
        inet, dev, ans = topo.namespace("inet"), topo.namespace("dev"), topo.namespace("ans")
        topo.link(dev, inet, DEV_UP + "/24", INET + "/24", names=("up0", "dn0"))
        topo.link(dev, ans, "100.80.0.2/24", RESOLVER + "/24", names=("lan0", "lan1"))
        resolved_ns.start_nsd(topo, inet, INET, "example.test", ["www IN A " + WWW])
        cls.answers = topo.tmp_path("answers.log")
        cls.answerer = ans.popen(["/usr/bin/python3", os.path.abspath(__file__), "answer", RESOLVER, cls.answers],
                                 name="answerer")
        netns.wait_until(lambda: os.path.exists(cls.answers) and cls.asked_any("listening"), 10, "the answerer")
        cls.dev = resolved_ns.ResolvedNamespace(topo, dev, upstream=INET)
        cls.dev.start()

    @classmethod
    def asked_any(cls, prefix):
        with open(cls.answers) as f:
            return [line for line in f.read().splitlines() if line.startswith(prefix)]

    def asked(self, name):
        return self.asked_any(name + " ")

    def dig(self, *args):
        proc = self.dev.run(["dig", "@127.0.0.53", "+tries=2", "+time=2", "+short"] + list(args), check=False)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return short(proc)

    def test_1_the_link_routes_only_the_overlay_names(self):
        rc = self.dev.resolvectl
        for args in (["dns", "lan0", RESOLVER], ["domain", "lan0", DOMAIN, "~" + REVERSE],
                     ["default-route", "lan0", "false"], ["llmnr", "lan0", "no"], ["mdns", "lan0", "no"],
                     ["flush-caches"]):
            rc(*args)
        status = rc("status", "lan0").stdout
        self.assertIn("DNS Servers: " + RESOLVER, status)
        self.assertIn("DNS Domain: %s ~%s" % (DOMAIN, REVERSE), status)
        self.assertIn("-DefaultRoute", status)

        cases = [
            ("a name of the zone", ["laptop." + DOMAIN, "A"], [ANSWER]),
            ("a reverse name", ["-x", "100.80.0.9"], ["b.%s." % DOMAIN]),
            ("a public name", ["www.example.test", "A"], [WWW]),
        ]
        for what, args, want in cases:
            with self.subTest(what):
                self.assertEqual(self.dig(*args), want)
        got = self.dev.run(["getent", "ahostsv4", "phone." + DOMAIN]).stdout.split()
        self.assertEqual(got[0], ANSWER)
        self.assertEqual(self.asked("www.example.test"), [], "a foreign name reached the overlay resolver")

    def test_2_revert_leaves_no_settings(self):
        self.dev.resolvectl("revert", "lan0")
        self.dev.resolvectl("flush-caches")
        status = self.dev.resolvectl("status", "lan0").stdout
        self.assertNotIn("DNS Servers", status)
        self.assertNotIn("DNS Domain", status)
        before = len(self.asked("late." + DOMAIN))
        self.dev.run(["dig", "@127.0.0.53", "+tries=1", "+time=2", "late." + DOMAIN], check=False)
        self.assertEqual(len(self.asked("late." + DOMAIN)), before)


def node_skip_reason():
    for path in (node_binary(), cli_binary()):
        if not os.access(path, os.X_OK):
            return "no %s" % path
    return skip_reason()


class Device:
    def __init__(self, letter, rns, underlay):
        self.letter = letter
        self.rns = rns
        self.underlay = underlay
        self.proc = None


class NodeTest(netns.TopologyTestCase):
    TAG = "cwm"
    skip_reason = staticmethod(node_skip_reason)

    def run(self, result=None):
        # Logs of every process when a case fails.
        failures = len(result.failures) + len(result.errors) if result else 0
        out = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            self.topo.dump()
        return out

    @classmethod
    def build(cls):
        topo = cls.topo
        inet = topo.namespace("inet")
        inet.sysctl("net.ipv4.ip_forward", 1)
        inet.run(["ip", "address", "add", INET + "/32", "dev", "lo"])
        cls.control = lab.start_control(topo, inet, "%s:%d" % (INET, CONTROL_PORT))
        cls.admin = cls.control.admin
        cls.admin.create_network(NETWORK, cidr=CIDR, dns_domain=DOMAIN)
        cls.join_key = cls.admin.create_join_token(NETWORK, approval=False, join_key=True)
        resolved_ns.start_nsd(topo, inet, INET, "example.test", ["www IN A " + WWW])

        cls.devs = {}
        for n, letter in enumerate("abc", start=1):
            ns = topo.namespace("dev-" + letter)
            underlay = "10.77.%d.2" % n
            topo.link(ns, inet, underlay + "/24", "10.77.%d.1/24" % n, names=("up0", "dn%d" % n))
            ns.run(["ip", "route", "add", "default", "via", "10.77.%d.1" % n])
            rns = resolved_ns.ResolvedNamespace(topo, ns, upstream=INET)
            rns.start()
            rns.trace_resolvectl()
            dev = Device(letter, rns, underlay)
            dev.iface = topo.iface_name(letter)
            dev.state_dir = topo.private_dir("state-" + letter)
            dev.log_file = topo.tmp_path("node-%s.log" % letter)
            topo.add_log(dev.log_file, "cwent-node %s --log-file" % letter)
            cls.devs[letter] = dev
            cls.start_node(dev)
        for dev in cls.devs.values():
            r = dev.rns.run([cli_binary(), "join", NETWORK, "--control", CONTROL_URL, "--token", cls.join_key,
                             "--name", dev.letter, "--wait", "2s", "--state-dir", dev.state_dir], check=False)
            assert r.returncode == 0, r.stdout + r.stderr
            with open(os.path.join(dev.state_dir, "node.json")) as f:
                st = json.load(f)
            dev.node_id = st["node_id"]
            dev.overlay = st["networks"][NETWORK]
        for dev in cls.devs.values():
            cls.wait_log(dev, cls.applied_line(dev), 30)

    @classmethod
    def start_node(cls, dev):
        dev.proc = dev.rns.popen([
            node_binary(), "--dataplane", "userspace", "--dns", "--wait-for-join", "--state-dir", dev.state_dir,
            "--interface", dev.iface, "--listen-port", WG_PORT,
            "--advertise-endpoint", "%s:%d" % (dev.underlay, WG_PORT),
            "--local-api", cls.topo.tmp_path("node-%s.sock" % dev.letter),
            "--sync-interval", "%ds" % SYNC, "--log-file", dev.log_file,
        ], name="node-%s-output" % dev.letter)

    @staticmethod
    def applied_line(dev):
        return "names: %s: %s answers %s (via systemd-resolved)" % (dev.iface, RESOLVER, DOMAIN)

    @staticmethod
    def log_of(dev):
        try:
            with open(dev.log_file, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    @classmethod
    def wait_log(cls, dev, text, timeout):
        netns.wait_until(lambda: text in cls.log_of(dev) or dev.proc.poll() is not None, timeout,
                         "cwent-node %s to log %r" % (dev.letter, text))
        assert dev.proc.poll() is None or text in cls.log_of(dev), cls.log_of(dev)

    def dig(self, dev, server, *args):
        """dig +short at server from dev: the answer's words, or the status
        when it is not NOERROR."""
        proc = dev.rns.run(["dig", "@" + server, "+tries=2", "+time=2"] + list(args), check=False)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        status = proc.stdout.split("status: ")[1].split(",")[0]
        if status != "NOERROR":
            return status
        words = []
        section = False
        for line in proc.stdout.splitlines():
            if line.startswith(";; ANSWER SECTION"):
                section = True
            elif not line.strip():
                section = False
            elif section:
                words.append(line.split()[-1])
        return words

    def wait_answer(self, dev, server, name, want, timeout=2 * SYNC * 3 + 5):
        netns.wait_until(lambda: self.dig(dev, server, name, "A") == want, timeout,
                         "%s to answer %s with %s at %s" % (dev.letter, name, want, server))

    def test_1_each_resolves_the_others(self):
        for dev in self.devs.values():
            status = dev.rns.resolvectl("status", dev.iface).stdout
            with self.subTest(dev=dev.letter, what="link"):
                self.assertIn("DNS Servers: " + RESOLVER, status)
                self.assertIn("DNS Domain: %s ~%s" % (DOMAIN, REVERSE), status)
                self.assertIn("-DefaultRoute", status)
            for other in self.devs.values():
                if other is dev:
                    continue
                name = "%s.%s" % (other.letter, DOMAIN)
                for server in (RESOLVER, "127.0.0.53"):
                    with self.subTest(dev=dev.letter, name=name, server=server):
                        self.wait_answer(dev, server, name, [other.overlay], timeout=20)
                        self.assertEqual(self.dig(dev, server, "-x", other.overlay), [name + "."])
                with self.subTest(dev=dev.letter, name=name, via="getent"):
                    got = dev.rns.run(["getent", "ahostsv4", name]).stdout.split()
                    self.assertEqual(got[0], other.overlay)

    def test_2_the_rest_stays_outside_the_tunnel(self):
        a = self.devs["a"]
        out = self.topo.tmp_path("sniff-a.json")
        sniffer = a.rns.popen(["/usr/bin/python3", os.path.join(HERE, "dns_probe.py"), "sniff", a.iface, out],
                              name="sniff-a")
        netns.wait_until(lambda: "sniffing" in sniffer.log() or sniffer.poll() is not None, 10, "the sniffer")
        self.assertEqual(self.dig(a, "127.0.0.53", "www.example.test", "A"), [WWW])
        sniffer.stop()
        with open(out) as f:
            self.assertEqual(json.load(f)["udp53"], 0, "a foreign name went into the tunnel")
        # The capture does see the overlay's own queries.
        sniffer = a.rns.popen(["/usr/bin/python3", os.path.join(HERE, "dns_probe.py"), "sniff", a.iface, out],
                              name="sniff-a-2")
        netns.wait_until(lambda: "sniffing" in sniffer.log() or sniffer.poll() is not None, 10, "the sniffer")
        self.assertEqual(self.dig(a, "127.0.0.53", "nobody-%d.%s" % (os.getpid(), DOMAIN), "A"), "NXDOMAIN")
        sniffer.stop()
        with open(out) as f:
            self.assertGreater(json.load(f)["udp53"], 0)

    def test_3_an_unchanged_pass_runs_no_resolvectl(self):
        for dev in self.devs.values():
            self.assertEqual(self.log_of(dev).count(self.applied_line(dev)), 1, dev.letter)
        before = {d.letter: d.rns.traced() for d in self.devs.values()}
        for d in self.devs.values():
            self.assertTrue(before[d.letter], "the node ran no resolvectl at all")
        time.sleep(2 * SYNC + 1)
        for d in self.devs.values():
            self.assertEqual(d.rns.traced(), before[d.letter], d.letter)

    def test_4_a_rename_follows(self):
        a, b = self.devs["a"], self.devs["b"]
        self.admin.rename_member(NETWORK, b.node_id, "Bee")
        # Within two passes (and some slack for a loaded machine).
        self.wait_answer(a, RESOLVER, "bee." + DOMAIN, [b.overlay], timeout=2 * SYNC + 5)
        self.assertEqual(self.dig(a, RESOLVER, "b." + DOMAIN, "A"), "NXDOMAIN")
        self.assertEqual(self.dig(a, "127.0.0.53", "bee." + DOMAIN, "A"), [b.overlay])

    def test_5_a_device_that_leaves_loses_its_name(self):
        a, c = self.devs["a"], self.devs["c"]
        r = c.rns.run([cli_binary(), "leave", NETWORK, "--state-dir", c.state_dir], check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.wait_answer(a, RESOLVER, "c." + DOMAIN, "NXDOMAIN")
        # The device itself no longer carries names: its rules are gone.
        netns.wait_until(lambda: "DNS Servers" not in c.rns.resolvectl("status", c.iface, check=False).stdout,
                         3 * SYNC + 5, "c's link to lose its DNS settings")

    def test_6_sigterm_reverts_the_link(self):
        b = self.devs["b"]
        self.assertEqual(b.proc.stop(grace=10), 0, self.log_of(b))
        r = b.rns.resolvectl("status", b.iface, check=False)
        self.assertNotIn("DNS Servers", r.stdout)
        self.assertNotIn(RESOLVER, r.stdout)

    def test_7_without_resolved_names_still_answer(self):
        a = self.devs["a"]
        self.assertEqual(a.proc.stop(grace=10), 0, self.log_of(a))
        a.rns.stop_resolved()
        self.start_node(a)
        line = "names: %s: system DNS not set (" % a.iface
        self.wait_log(a, line, 30)
        self.wait_answer(a, RESOLVER, "a." + DOMAIN, [a.overlay])
        time.sleep(2 * SYNC + 1)
        text = self.log_of(a)
        self.assertEqual(text.count(line), 1, text)
        self.assertIn("); names still answer at %s" % RESOLVER, text)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "answer":
        answer_main(sys.argv[2], sys.argv[3])
        sys.exit(0)
    reason = skip_reason()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    unittest.main()
