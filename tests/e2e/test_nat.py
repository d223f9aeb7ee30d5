"""The NAT mapping test against a real STUN server (coturn) in network
namespaces: a device behind nft masquerade (endpoint-independent), behind
masquerade fully-random (endpoint-dependent), a device without NAT, and
servers that never answer.

Run as root: CWENT_NATTEST=<cwent-nattest-run> python3 test_nat.py -v
(exit 77 when skipped).
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

STUN_A = "192.0.2.1"
STUN_B = "192.0.2.2"
NAT_PUBLIC = "203.0.113.2"
DIRECT_IP = "203.0.113.6"
DEVICE_IP = "10.77.2.2"


def nattest_binary():
    return os.environ.get("CWENT_NATTEST", "")


def skip_reason():
    reason = netns.skip_reason(tools=("ip", "nft", "turnserver"))
    if reason:
        return reason
    if not os.path.isfile(nattest_binary()):
        return "CWENT_NATTEST does not name the nat-test program"
    return None


class NatTest(netns.TopologyTestCase):
    TAG = "cwn"
    skip_reason = staticmethod(skip_reason)

    @classmethod
    def build(cls):
        topo = cls.topo
        inet = topo.namespace("inet")
        nat = topo.namespace("nat")
        dev = topo.namespace("dev")
        direct = topo.namespace("direct")
        topo.link(inet, nat, "203.0.113.1/30", NAT_PUBLIC + "/30", names=("dn1", "up0"))
        topo.link(nat, dev, "10.77.2.1/24", DEVICE_IP + "/24", names=("lan0", "up0"))
        topo.link(inet, direct, "203.0.113.5/30", DIRECT_IP + "/30", names=("dn2", "up0"))
        nat.run(["ip", "route", "add", "default", "via", "203.0.113.1"])
        dev.run(["ip", "route", "add", "default", "via", "10.77.2.1"])
        direct.run(["ip", "route", "add", "default", "via", "203.0.113.5"])
        nat.sysctl("net.ipv4.ip_forward", 1)
        # The server's two addresses; coturn answers on 3478 and, with two
        # addresses, also on the alternate port 3479.
        for ip in (STUN_A, STUN_B):
            inet.run(["ip", "address", "add", ip + "/32", "dev", "lo"])
        stun_dir = topo.private_dir("coturn")
        topo.start(inet.prefix() + [
            "turnserver", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-n",
            "-L", STUN_A, "-L", STUN_B, "-p", "3478",
            "--log-file", "stdout", "--simple-log",
            "--pidfile", os.path.join(stun_dir, "turnserver.pid"),
            "--userdb", os.path.join(stun_dir, "turndb"),
        ], "coturn")
        topo.wait_until(lambda: cls._listening(inet), 15, "coturn on %s and %s" % (STUN_A, STUN_B))
        cls.inet, cls.nat, cls.dev, cls.direct = inet, nat, dev, direct

    @staticmethod
    def _listening(inet):
        out = inet.run(["ss", "-Hunl"], check=False).stdout
        return all("%s:%d" % (ip, port) in out for ip in (STUN_A, STUN_B) for port in (3478, 3479))

    def masquerade(self, options=""):
        self.nat.run(["nft", "flush", "ruleset"])
        self.nat.run(["nft", "-f", "-"], input=(
            "table ip cwnat {\n"
            "  chain post {\n"
            "    type nat hook postrouting priority srcnat; policy accept;\n"
            "    oifname \"up0\" masquerade %s\n"
            "  }\n"
            "}\n" % options))

    def nattest(self, ns, servers, *extra, timeout=30):
        argv = [nattest_binary(), "--timeout", "500ms", "--retries", "1"]
        for s in servers:
            argv += ["--server", s]
        return ns.run(argv + list(extra), check=False, timeout=timeout)

    def report(self, ns, servers):
        r = self.nattest(ns, servers, "--json")
        try:
            rep = json.loads(r.stdout)
        except ValueError:
            self.fail("no JSON report (exit %d): %s %s" % (r.returncode, r.stdout, r.stderr))
        return r.returncode, rep

    def test_masquerade_maps_endpoint_independently(self):
        self.masquerade()
        code, rep = self.report(self.dev, ["%s:3478" % STUN_A, "%s:3478,%s:3479" % (STUN_B, STUN_B)])
        self.assertEqual(code, 0, rep)
        self.assertEqual(rep["class"], "eim", rep)
        self.assertEqual(rep["answered"], 3)
        self.assertEqual(rep["destination_ips"], 2)
        self.assertEqual(rep["public_ips"], [NAT_PUBLIC])
        self.assertEqual(rep["local_ips"], [DEVICE_IP])
        # Masquerade keeps a free source port.
        self.assertEqual(rep["port_preserved"], "yes")
        self.assertEqual(rep["mapped_ports"], [rep["local_port"]] * 3)
        self.assertEqual(rep["port_allocation"], "constant")
        self.assertEqual(rep["recheck"]["server"], "%s:3478" % STUN_A)
        self.assertFalse(rep["recheck"]["changed"])
        self.assertNotIn("notes", rep)
        for o in rep["servers"]:
            self.assertEqual(o["mapped"], "%s:%d" % (NAT_PUBLIC, rep["local_port"]))

    def test_fully_random_maps_per_destination(self):
        self.masquerade("fully-random")
        code, rep = self.report(self.dev, ["%s:3478" % STUN_A, "%s:3478" % STUN_B])
        self.assertEqual(code, 0, rep)
        self.assertEqual(rep["class"], "endpoint-dependent", rep)
        self.assertEqual(rep["public_ips"], [NAT_PUBLIC])
        self.assertNotEqual(rep["mapped_ports"][0], rep["mapped_ports"][1])
        self.assertIn("no destination IP answered on two ports, so address-dependent and "
                      "address+port-dependent mapping can't be told apart", rep["notes"])

        # With one IP on two ports the symmetric NAT shows itself.
        code, rep = self.report(self.dev, ["%s:3478" % STUN_A, "%s:3478" % STUN_B, "%s:3479" % STUN_B])
        self.assertEqual(code, 0, rep)
        self.assertEqual(rep["class"], "address+port-dependent", rep)
        self.assertEqual(len(set(rep["mapped_ports"])), 3, rep["mapped_ports"])

    def test_no_nat(self):
        code, rep = self.report(self.direct, ["%s:3478" % STUN_A, "%s:3478" % STUN_B])
        self.assertEqual(code, 0, rep)
        self.assertEqual(rep["class"], "none", rep)
        self.assertEqual(rep["public_ips"], [DIRECT_IP])
        self.assertEqual(rep["port_preserved"], "yes")

        r = self.nattest(self.direct, ["%s:3478" % STUN_A, "%s:3478" % STUN_B])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\nClass:          none\n", r.stdout)
        self.assertIn("Public IP(s):   %s\n" % DIRECT_IP, r.stdout)

    def test_unreachable_servers(self):
        self.masquerade()
        start = time.monotonic()
        # An address nobody holds, and the server's address on a closed port.
        r = self.nattest(self.dev, ["192.0.2.9:3478", "%s:3999" % STUN_A], "--timeout", "300ms")
        elapsed = time.monotonic() - start
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertGreaterEqual(elapsed, 4 * 0.3)
        lines = r.stdout.splitlines()
        self.assertRegex(lines[5], r"^192\.0\.2\.9:3478 +192\.0\.2\.9:3478 +no answer \(2 attempts x 300ms\)$")
        self.assertRegex(lines[6], r"^192\.0\.2\.1:3999 +192\.0\.2\.1:3999 +no answer \(2 attempts x 300ms\)$")
        self.assertIn("\nClass:          unknown\n", r.stdout)
        self.assertIn("Answered:       0 of 2 servers (0 skipped), 0 destination IP(s)\n", r.stdout)
        self.assertTrue(r.stdout.endswith(
            "Note: no server answered: outbound UDP to the STUN servers is blocked, or there is no internet access\n"),
            r.stdout)


if __name__ == "__main__":
    netns.main(skip_reason())
