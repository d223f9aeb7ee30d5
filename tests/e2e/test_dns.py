"""Names inside the tunnel, answered at the adapter.

Two namespaces joined by a veth pair run our WireGuard device (cwent-wgdev)
configured with `wg` and `ip` on 100.80.0.0/24. The addresses come from the
test control server, and A's device gets the network's zone file made from
the control's memberships and peers, as the names sync would hand it on.
A routes the whole network into the tunnel, so without the interception its
queries to the resolver address 100.80.0.1 would reach B.

dig on A must get authoritative A, PTR, SOA, NXDOMAIN and REFUSED answers,
nothing on port 5353, and B must see no port-53 packet; malformed and random
queries must get the right answer or none, and the device must keep
answering afterwards.

Run as root: python3 test_dns.py -v  (exit 77 when skipped).
CWENT_WGDEV is the cwent-wgdev to test.
"""

import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "control"))

import netns  # noqa: E402
from control_admin import ControlServerProcess  # noqa: E402

NETWORK = "home"
CIDR = "100.80.0.0/24"
DOMAIN = "home.cwent.internal"
RESOLVER = "100.80.0.1"
UNDER_A, UNDER_B = "10.203.1.1", "10.203.1.2"
PORT_A, PORT_B = 51820, 51821


def wgdev():
    return os.environ.get("CWENT_WGDEV") or os.path.join(HERE, "..", "..", "build", "asan", "tests", "wgdev",
                                                          "cwent-wgdev")


def parse_dig(text):
    """{"status", "flags", "answer", "authority"} from dig's full output;
    records as [name, ttl, class, type, data...]."""
    out = {"status": None, "flags": set(), "answer": [], "authority": []}
    section = None
    for line in text.splitlines():
        if line.startswith(";; ->>HEADER<<-"):
            out["status"] = line.split("status: ")[1].split(",")[0]
        elif line.startswith(";; flags:"):
            out["flags"] = set(line.split(";")[2].split(":")[1].split())
        elif line.startswith(";; ANSWER SECTION"):
            section = "answer"
        elif line.startswith(";; AUTHORITY SECTION"):
            section = "authority"
        elif line.startswith(";;") and "SECTION" in line:
            section = None
        elif not line.strip():
            section = None
        elif section and not line.startswith(";"):
            out[section].append(line.split())
    return out


def skip_reason():
    if not os.access(wgdev(), os.X_OK):
        return "no cwent-wgdev at %s" % wgdev()
    return netns.skip_reason(("ip", "wg", "ping", "dig"))


class DnsTest(netns.TopologyTestCase):
    TAG = "cwd"
    skip_reason = staticmethod(skip_reason)

    @classmethod
    def build(cls):
        topo = cls.topo
        # The addresses and names as the control hands them out.
        with ControlServerProcess() as srv:
            admin = srv.admin
            admin.create_network(NETWORK, cidr=CIDR, dns_domain=DOMAIN)
            nodes = {}
            for letter in ("a", "b"):
                node = admin.create_node(name=letter.upper())
                node["address"] = admin.add_member(NETWORK, node["id"])["address"]
                nodes[letter] = node
            me = nodes["a"]
            status, memberships = admin.node_request("GET", "/v1/nodes/%s/memberships" % me["id"], me["token"])
            assert status == 200, memberships
            status, peers = admin.node_request("GET", "/v1/networks/%s/peers?node_id=%s" % (NETWORK, me["id"]),
                                               me["token"])
            assert status == 200, peers
        m = memberships[0]
        members = [{"NodeID": m["node_id"], "Name": m.get("node_name", ""), "Address": m["address"]}]
        members += [{"NodeID": p["node_id"], "Name": p.get("name", ""), "Address": p["address"]} for p in peers]
        cls.addr_a, cls.addr_b = nodes["a"]["address"], nodes["b"]["address"]
        assert RESOLVER not in (cls.addr_a, cls.addr_b), "the control handed out the resolver address"
        zones = topo.tmp_path("zones.json")
        with open(zones, "w") as f:
            json.dump([{"NetworkID": m["network_id"], "Interface": "", "Domain": m["dns_domain"],
                        "Prefix": m["cidr"], "Members": members}], f)

        cls.a = topo.namespace("a")
        cls.b = topo.namespace("b")
        topo.link(cls.a, cls.b, UNDER_A + "/24", UNDER_B + "/24")
        cls.if_a, cls.if_b = topo.iface_name("a"), topo.iface_name("b")
        keys = {}
        for letter in ("a", "b"):
            priv = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
            pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True,
                                 check=True).stdout.strip()
            path = topo.tmp_path("%s.key" % letter)
            with open(path, "w") as f:
                f.write(priv + "\n")
            os.chmod(path, 0o600)
            keys[letter] = (path, pub)
        cls.dev_a = cls.a.popen([wgdev(), "--dns-zones", zones, cls.if_a], name="wgdev-a")
        cls.dev_b = cls.b.popen([wgdev(), cls.if_b], name="wgdev-b")
        for ns, iface, dev in ((cls.a, cls.if_a, cls.dev_a), (cls.b, cls.if_b, cls.dev_b)):
            netns.wait_until(lambda: dev.poll() is not None or ns.run(["wg", "show", iface], check=False).returncode == 0,
                             10, "the text configuration socket of " + iface)
            assert dev.poll() is None, dev.log()
        # A sends the whole network into the tunnel: only the interception
        # keeps its queries to the resolver address from reaching B.
        cls.a.run(["wg", "set", cls.if_a, "private-key", keys["a"][0], "listen-port", PORT_A,
                   "peer", keys["b"][1], "allowed-ips", CIDR, "endpoint", "%s:%d" % (UNDER_B, PORT_B)])
        cls.b.run(["wg", "set", cls.if_b, "private-key", keys["b"][0], "listen-port", PORT_B,
                   "peer", keys["a"][1], "allowed-ips", cls.addr_a + "/32", "endpoint", "%s:%d" % (UNDER_A, PORT_A)])
        for ns, iface, addr in ((cls.a, cls.if_a, cls.addr_a), (cls.b, cls.if_b, cls.addr_b)):
            ns.run(["ip", "address", "add", addr + "/24", "dev", iface])
            ns.run(["ip", "link", "set", iface, "mtu", "1420", "up"])
        cls.sniff_out = topo.tmp_path("sniff.json")
        cls.sniffer = cls.b.popen(["/usr/bin/python3", os.path.join(HERE, "dns_probe.py"), "sniff", cls.if_b,
                                   cls.sniff_out], name="sniff-b")
        netns.wait_until(lambda: "sniffing" in cls.sniffer.log() or cls.sniffer.poll() is not None, 10, "the sniffer")
        cls.a.run(["ping", "-c", "3", "-i", "0.2", "-W", "2", cls.addr_b])

    def dig(self, *args, check=True):
        proc = self.a.run(["dig", "@" + RESOLVER, "+tries=1", "+time=2"] + list(args), check=False)
        if check:
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return proc, parse_dig(proc.stdout)

    def soa(self, zone):
        return [zone + ".", "10", "IN", "SOA", "ns." + zone + ".", "hostmaster." + zone + ".",
                "1", "3600", "600", "86400", "10"]

    def test_1_answers(self):
        cases = [
            ("A of a member", ["b." + DOMAIN, "A"], "NOERROR",
             [["b.%s." % DOMAIN, "30", "IN", "A", self.addr_b]], []),
            ("A in upper case", ["B.HOME.CWENT.INTERNAL", "A"], "NOERROR",
             [["b.%s." % DOMAIN, "30", "IN", "A", self.addr_b]], []),
            ("PTR of a member", ["-x", self.addr_a], "NOERROR",
             [[".".join(reversed(self.addr_a.split("."))) + ".in-addr.arpa.", "30", "IN", "PTR",
               "a.%s." % DOMAIN]], [self.soa("0.80.100.in-addr.arpa")]),
            ("AAAA of a member", ["b." + DOMAIN, "AAAA"], "NOERROR", [], [self.soa(DOMAIN)]),
            ("a missing name", ["nobody." + DOMAIN, "A"], "NXDOMAIN", [], [self.soa(DOMAIN)]),
            ("a free address", ["-x", "100.80.0.200"], "NXDOMAIN", [], [self.soa("0.80.100.in-addr.arpa")]),
            ("SOA of the zone", [DOMAIN, "SOA"], "NOERROR", [self.soa(DOMAIN)], []),
        ]
        for what, args, status, answer, authority in cases:
            with self.subTest(what):
                _, d = self.dig(*args)
                self.assertEqual(d["status"], status)
                self.assertIn("aa", d["flags"])
                self.assertNotIn("ra", d["flags"])
                self.assertEqual(d["answer"], answer)
                self.assertEqual(d["authority"], authority)
        self.a.run(["ping", "-c", "2", "-i", "0.2", "-W", "2", self.addr_b])

    def test_2_refusals(self):
        for what, args in [("a public name", ["example.com", "A"]),
                           ("class CH", ["-c", "CH", "b." + DOMAIN, "A"])]:
            with self.subTest(what):
                _, d = self.dig(*args)
                self.assertEqual(d["status"], "REFUSED")
                self.assertNotIn("aa", d["flags"])
                self.assertEqual((d["answer"], d["authority"]), ([], []))

    def test_3_port_5353_is_not_answered(self):
        proc, _ = self.dig("-p", "5353", "b." + DOMAIN, check=False)
        self.assertNotEqual(proc.returncode, 0, proc.stdout)
        self.assertIn("timed out", proc.stdout + proc.stderr)

    def test_4_malformed_queries(self):
        proc = self.a.run(["/usr/bin/python3", os.path.join(HERE, "dns_probe.py"), "probe", RESOLVER, self.addr_a],
                          timeout=120)
        got = json.loads(proc.stdout)
        want = {
            "eleven bytes": None, "response flag set": None, "two questions": 1, "compression loop": 1,
            "label overrun": 1, "opcode 2": 4, "good over udp": 0,
            "good over raw": 0, "more fragments": None, "fragment offset": None,
            "udp length beyond payload": None, "udp length under 8": None,
            "good after random": 0,
        }
        self.assertEqual(got, want)
        self.assertIsNone(self.dev_a.poll(), self.dev_a.log())
        _, d = self.dig("b." + DOMAIN, "A")
        self.assertEqual(d["answer"], [["b.%s." % DOMAIN, "30", "IN", "A", self.addr_b]])

    def test_5_no_query_crossed_the_tunnel(self):
        self.sniffer.signal(signal.SIGTERM)
        self.sniffer.wait(10)
        with open(self.sniff_out) as f:
            counts = json.load(f)
        self.assertGreater(counts["icmp"], 0, counts)      # the sniffer sees the tunnel's traffic
        self.assertGreater(counts["udp5353"], 0, counts)   # and the resolver address is routed into it
        self.assertEqual(counts["udp53"], 0, counts)


if __name__ == "__main__":
    netns.main(skip_reason())
