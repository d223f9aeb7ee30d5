"""The system's name-resolution rules with systemd-resolved in a namespace.

HarnessTest proves the harness on its own: resolved runs inside the device
namespace (tests/e2e/resolved_ns.py), a small answerer stands in for our
responder at 100.80.0.1 behind lan0, and nsd in the "internet" namespace is
resolved's global upstream for example.test. The link is configured with the
very resolvectl commands the node runs. Then the overlay zone's queries, and
only those, must reach the answerer through the stub (dig and getent), the
rest nsd, and a revert must leave the link without DNS settings.

Run as root: python3 test_names.py -v  (exit 77 when skipped).
"""

import os
import select
import socket
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import netns  # noqa: E402
import resolved_ns  # noqa: E402

DOMAIN = "home.cwent.internal"
RESOLVER = "100.80.0.1"
REVERSE = "0.80.100.in-addr.arpa"
INET, DEV_UP = "10.77.1.1", "10.77.1.2"
ANSWER = "100.80.0.7"
WWW = "192.0.2.80"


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


class HarnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.topo = netns.Topology("cwn").__enter__()
        try:
            cls.build()
        except BaseException:
            cls.topo.dump()
            cls.topo.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.topo.close()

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


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "answer":
        answer_main(sys.argv[2], sys.argv[3])
        sys.exit(0)
    reason = skip_reason()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)
    unittest.main()
