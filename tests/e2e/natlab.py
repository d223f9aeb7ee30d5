"""A NAT laboratory for the userspace dataplane's scenarios, built on netns.

    inet: lo 192.0.2.1 (control :8080, relay :3478), 192.0.2.2 (same relay
          process: a second reflector address); optionally coturn on
          192.0.2.3 and 192.0.2.4 for `cwent nat-test`
      dn1 203.0.113.1/30 -- up0 203.0.113.2/30  natA  lan0 10.1.0.1/24 -- up0 10.1.0.2/24 devA
      dn2 203.0.113.5/30 -- up0 203.0.113.6/30  natB  lan0 10.2.0.1/24 -- up0 10.2.0.2/24 devB
      dn3 203.0.113.9/30 -- up0 203.0.113.10/30 open   (no NAT; made by open_device())
      dn4 203.0.113.13/30 -- up0 203.0.113.14/30 natC lan0 10.3.0.1/24 -- up0 10.3.0.2/24 devC
                                                (only with a third NAT kind in nats)
      dn5 203.0.113.17/30 -- up0 203.0.113.18/30 natM lan0 10.4.0.1/24 -- up1 10.4.0.2/24 (made by
                                                move(): the device's up0 is gone)

A NAT is "eim" (endpoint-independent: masquerade keeps the source port, and
new inbound UDP to the NAT itself is dropped so that conntrack never has to
move a mapping aside for it) or "edm" (masquerade fully-random: a new port
per destination). Both are switched at run time with set_nat().

    with NatLab() as lab:              # or NatLab(nats=("eim", "eim", "edm"))
        a = lab.device("a")            # enrolled in the network, node.json written
        lab.block_direct()             # no UDP between the devices' public sides
        lab.count_relay_data()         # then lab.relay_data_packets()
        lab.relay_forwarded_data(a, b) # the pair's packets the relay forwarded
        lab.flush_mappings("a")        # conntrack -F in natA
        lab.move("a")                  # devA leaves natA for a new NAT, with a new address
        ...

Everything (namespaces, processes, the control server, nft tables) goes when
the with-block ends, also on an exception or a signal (netns.Topology).
"""

import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "control"))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures", "relay"))

import lab  # noqa: E402
import netns  # noqa: E402
from relay_testkit import read_counts  # noqa: E402

CONTROL_IP = "192.0.2.1"
REFLECTOR_IP = "192.0.2.2"
STUN_IPS = ("192.0.2.3", "192.0.2.4")
CONTROL_PORT = 8080
RELAY_PORT = 3478
RELAY = "%s:%d" % (CONTROL_IP, RELAY_PORT)
REFLECTOR = "%s:%d" % (REFLECTOR_IP, RELAY_PORT)
CONTROL_URL = "http://%s:%d" % (CONTROL_IP, CONTROL_PORT)
NETWORK = "net1"
CIDR = "100.80.0.0/24"
TICKET_SECRET = "natlab-e2e-secret"
BLOCK_TABLE = "natlab_block"
NAT_TABLE = "natlab_nat"
COUNT_TABLE = "natlab_count"
# Larger than any relay, disco or handshake message: a datagram this big to
# the relay carries tunnel data.
RELAY_DATA_SIZE = 700

# letter: (inet side, public side, LAN prefix, inet-side link); the public
# links are /30s. Site c is built only when a lab is given a third NAT.
SITES = {
    "a": ("203.0.113.1", "203.0.113.2", "10.1.0", "dn1"),
    "b": ("203.0.113.5", "203.0.113.6", "10.2.0", "dn2"),
    "c": ("203.0.113.13", "203.0.113.14", "10.3.0", "dn4"),
}
OPEN_SITE = ("203.0.113.9", "203.0.113.10")
# Where move() takes a device: (inet side, public side, LAN prefix, inet-side link).
MOVE_SITE = ("203.0.113.17", "203.0.113.18", "10.4.0", "dn5")

TOOLS = ("ip", "nft", "ping", "wg")


def skip_reason(coturn=False):
    return netns.skip_reason(tools=TOOLS + (("turnserver",) if coturn else ()))


def nat_rules(kind):
    """The nft ruleset of a NAT namespace of this kind."""
    if kind == "eim":
        post, drop = 'oifname "up0" masquerade', 'iifname "up0" ct state new meta l4proto udp drop'
    elif kind == "edm":
        post, drop = 'oifname "up0" masquerade fully-random', ""
    else:
        raise ValueError("unknown NAT kind %r" % kind)
    return ("table ip %s {\n"
            "  chain post {\n"
            "    type nat hook postrouting priority srcnat; policy accept;\n"
            "    %s\n"
            "  }\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    %s\n"
            "  }\n"
            "}\n") % (NAT_TABLE, post, drop)


# One enrolled device: its namespace, identity and state directory; public is
# its address as the internet sees it.
Device = lab.Device


class NatLab(lab.World):
    def __init__(self, tag="cwu", nats=("eim", "eim"), coturn=False, dns_domain="", relay_delay_ms=0, cidr=CIDR):
        """nats: the NAT kinds of sites a, b and optionally c; dns_domain:
        the network's domain as the control hands it out; relay_delay_ms:
        what the relay path adds to a datagram between the devices; cidr:
        the network's prefix."""
        self.cidr = cidr
        self.topo = netns.Topology(tag=tag)
        self.nats = dict(zip("abc", nats))
        self.coturn = coturn
        self.dns_domain = dns_domain
        self.relay_delay_ms = relay_delay_ms
        self.control = None
        self.devices = {}

    def _build(self):
        topo = self.topo
        self.inet = topo.namespace("inet")
        self.inet.sysctl("net.ipv4.ip_forward", 1)
        for ip in (CONTROL_IP, REFLECTOR_IP) + (STUN_IPS if self.coturn else ()):
            self.inet.run(["ip", "address", "add", ip + "/32", "dev", "lo"])
        self.nat_ns = {}
        self.lan_ns = {}
        for letter in sorted(self.nats):
            inner, public, lan, link = SITES[letter]
            nat = topo.namespace("nat" + letter)
            dev = topo.namespace("dev" + letter)
            topo.link(self.inet, nat, inner + "/30", public + "/30", names=(link, "up0"))
            topo.link(nat, dev, lan + ".1/24", lan + ".2/24", names=("lan0", "up0"))
            nat.run(["ip", "route", "add", "default", "via", inner])
            dev.run(["ip", "route", "add", "default", "via", lan + ".1"])
            nat.sysctl("net.ipv4.ip_forward", 1)
            self.nat_ns[letter], self.lan_ns[letter] = nat, dev
            self.set_nat(letter, self.nats[letter])

        self.relay_counts = topo.tmp_path("relay-counts.json")
        self.relay = lab.start_relay(self.inet, [RELAY, REFLECTOR], TICKET_SECRET,
                                     extra=["--counts", self.relay_counts, "--delay", str(self.relay_delay_ms)])
        if self.coturn:
            self._start_coturn()

        self.control = lab.start_control(topo, self.inet, "%s:%d" % (CONTROL_IP, CONTROL_PORT),
                                         ticket_secret=TICKET_SECRET)
        self.admin = self.control.admin
        self.admin.create_network(NETWORK, cidr=self.cidr, dns_domain=self.dns_domain)
        self.admin.set_relay(RELAY, reflectors=[REFLECTOR])

    def _start_coturn(self):
        d = self.topo.private_dir("coturn")
        argv = ["turnserver", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-n", "-p", "3478",
                "--log-file", "stdout", "--simple-log", "--pidfile", os.path.join(d, "turnserver.pid"),
                "--userdb", os.path.join(d, "turndb")]
        for ip in STUN_IPS:
            argv += ["-L", ip]
        self.topo.start(self.inet.prefix() + argv, "coturn")

        def listening():
            out = self.inet.run(["ss", "-Hunl"], check=False).stdout
            return all("%s:3478" % ip in out for ip in STUN_IPS)
        netns.wait_until(listening, 15, "coturn on %s" % ", ".join(STUN_IPS))

    # -- the network

    def set_nat(self, letter, kind):
        """Makes site letter's NAT endpoint-independent ("eim") or
        endpoint-dependent ("edm"). Mappings already made stay as they are
        while traffic keeps them alive: the change shows on new source ports."""
        nat = self.nat_ns[letter]
        nat.run(["nft", "flush", "ruleset"])
        nat.run(["nft", "-f", "-"], input=nat_rules(kind))
        self.nats[letter] = kind

    def block_direct(self):
        """Drops UDP between the sites' public addresses in the internet;
        what they send to the control, relay and reflectors passes."""
        self.inet.run(["nft", "-f", "-"], input=(
            "table ip %s {\n"
            "  chain forward {\n"
            "    type filter hook forward priority 0; policy accept;\n"
            "    ip saddr 203.0.113.0/24 ip daddr 203.0.113.0/24 meta l4proto udp counter drop\n"
            "  }\n"
            "}\n") % BLOCK_TABLE)

    def allow_direct(self):
        self.inet.run(["nft", "delete", "table", "ip", BLOCK_TABLE], check=False)

    def _packets(self, table):
        out = self.inet.run(["nft", "list", "table", "ip", table], check=False).stdout
        for word, nxt in zip(out.split(), out.split()[1:]):
            if word == "packets":
                return int(nxt)
        return 0

    def blocked_packets(self):
        """How many datagrams the direct-path block has dropped so far."""
        return self._packets(BLOCK_TABLE)

    def count_relay_data(self, site=None, size=RELAY_DATA_SIZE):
        """Counts, from now on, the datagrams of at least size bytes that the
        sites (or only site letter) send to the relay: with pings of a larger
        payload these are the tunnel's data, not the relay's or disco's own
        small messages."""
        source = SITES[site][1] if site else "203.0.113.0/24"
        self.inet.run(["nft", "delete", "table", "ip", COUNT_TABLE], check=False)
        self.inet.run(["nft", "-f", "-"], input=(
            "table ip %s {\n"
            "  chain input {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    ip saddr %s ip daddr %s udp dport %d meta length >= %d counter\n"
            "  }\n"
            "}\n") % (COUNT_TABLE, source, CONTROL_IP, RELAY_PORT, size))

    def relay_data_packets(self):
        """How many such datagrams reached the relay since count_relay_data()."""
        return self._packets(COUNT_TABLE)

    def relay_forwarded_data(self, x, y):
        """How many WireGuard data messages (packets, not keepalives or
        handshakes) the relay has forwarded between devices x and y, both
        ways, since it started."""
        counts = read_counts(lambda: self.relay.signal(signal.SIGUSR1), self.relay_counts)
        return sum(counts.get("%s %s" % (p, q), {}).get("data", 0)
                   for p, q in ((x.node_id, y.node_id), (y.node_id, x.node_id)))

    def flush_mappings(self, letter):
        """Forgets every mapping of site letter's NAT (its connection
        tracking): the next datagrams out get new ones."""
        self.nat_ns[letter].run(["conntrack", "-F"])

    def move(self, letter, kind="eim"):
        """Moves device letter to another network, as a laptop that changes
        Wi-Fi: a new NAT of this kind is made first, then the device's link to
        its own NAT goes (its address with it) and a link to the new NAT comes
        with a new address and the default route through it. Gives the time
        (time.time()) by which the old link had gone: nothing through it
        arrives later."""
        inner, public, lan, link = MOVE_SITE
        nat = self.topo.namespace("natm")
        self.topo.link(self.inet, nat, inner + "/30", public + "/30", names=(link, "up0"))
        nat.run(["ip", "route", "add", "default", "via", inner])
        nat.sysctl("net.ipv4.ip_forward", 1)
        self.nat_ns["m"] = nat
        self.set_nat("m", kind)
        dev = self.devices[letter]
        dev.ns.run(["ip", "link", "del", "up0"])
        gone = time.time()
        self.topo.link(nat, dev.ns, lan + ".1/24", lan + ".2/24", names=("lan0", "up1"))
        dev.ns.run(["ip", "route", "add", "default", "via", lan + ".1"])
        dev.underlay, dev.public = lan + ".2", public
        return gone

    # -- devices

    def device(self, letter):
        """Device letter ("a", "b" or "c") behind its NAT, enrolled in the network."""
        _, public, lan, _ = SITES[letter]
        return self._enroll(Device(letter, self.lan_ns[letter], lan + ".2", public))

    def open_device(self, letter="c"):
        """A device directly on the internet, without NAT."""
        inner, public = OPEN_SITE
        ns = self.topo.namespace("dev" + letter)
        self.topo.link(self.inet, ns, inner + "/30", public + "/30", names=("dn3", "up0"))
        ns.run(["ip", "route", "add", "default", "via", inner])
        return self._enroll(Device(letter, ns, public, public))

    def _enroll(self, dev):
        lab.enroll(self.admin, self.topo, dev, NETWORK, CONTROL_URL)
        self.devices[dev.letter] = dev
        return dev
