"""Peers' host routes follow their peers, end to end.

Five devices on routed links: A runs the kernel dataplane, B to E the
userspace one; A to D are in net1, D and E in net2, so D has one adapter per
network. After every step each running device must hold exactly one /32
route per current peer address, on the adapter of that peer's network, and
no other (`ip route` read on every device whose node.json lists the
networks the control has it in):
- all up;
- B is renumbered within net1;
- C leaves net1 (cwent leave) and so every network;
- A's node is killed, B is removed from net1 meanwhile, A's node starts
  again: the routes the killed node left on A's tunnel go at its first pass;
- net1 and net2 swap prefixes, and each net1 member takes a net2 member's
  old address and back: on D an address moves from one adapter to the
  other, and D still reaches E at the address that A held before.

Run as root: python3 test_host_routes.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import ipaddress
import json
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lab  # noqa: E402
import netns  # noqa: E402
from lab import CIDR, NETWORK, node_binary, write_node_json  # noqa: E402

NET2 = "net2"
CIDR2 = "100.81.0.0/24"
SYNC = "1s"
SETTLE = 40  # seconds a change has to reach every device's routes


def host_routes(dev):
    """{adapter: set of addresses} of the /32 routes of the main table."""
    out = dev.ns.run(["ip", "-4", "-o", "route", "show", "table", "main"], timeout=10).stdout
    routes = {}
    for line in out.splitlines():
        f = line.split()
        if not f or "dev" not in f:
            continue
        dst = f[0]
        if "/" in dst and not dst.endswith("/32"):
            continue
        try:
            address = str(ipaddress.IPv4Address(dst.split("/")[0]))
        except ValueError:
            continue  # default, broadcast, ...
        adapter = f[f.index("dev") + 1]
        if adapter.startswith(dev.iface):
            routes.setdefault(adapter, set()).add(address)
    return routes


class HostRoutes(lab.LabTestCase):
    """Runs in method order: each step builds on the one before."""

    POLL = 0.5
    PROGRAMS = (node_binary, lab.cli_binary)

    @classmethod
    def make_lab(cls):
        return lab.RoutedLab(tag="chr", devices="abcd", late="e")

    @classmethod
    def build(cls):
        admin = cls.admin
        admin.create_network(NET2, cidr=CIDR2)
        d, e = cls.d, cls.e
        admin.add_member(NET2, d.node_id)
        lab.join(admin, e, NET2, lab.CONTROL_URL)
        cls.set_networks(d)
        cls.lab.start_node(cls.a, sync=SYNC)
        for dev in (cls.b, cls.c, d, e):
            cls.start_userspace(dev)

    @classmethod
    def set_networks(cls, dev):
        """dev's node.json with its memberships as the control has them."""
        path = os.path.join(dev.state_dir, "node.json")
        with open(path) as f:
            record = json.load(f)
        record["networks"] = {nid: m["address"] for nid, m in cls.members_of(dev).items()}
        write_node_json(dev.state_dir, record)

    @classmethod
    def start_userspace(cls, dev):
        cls.lab.start_node(dev, "--dataplane", "userspace", "--path-mode", "direct", "--dns=false", sync=SYNC)

    @classmethod
    def members_of(cls, dev):
        """{network: membership} of dev at the control."""
        out = {}
        for nid in (NETWORK, NET2):
            for m in cls.admin.network(nid)["members"]:
                if m["node_id"] == dev.node_id:
                    out[nid] = m
        return out

    def adapter_of(self, dev, nid):
        """The adapter dev uses for a network: its own per network once
        interfaces.json names them, else the single one."""
        index = (dev.state_json("interfaces.json") or {}).get("networks", {}).get(nid, 0)
        return dev.iface if index == 0 else "%s-%d" % (dev.iface, index + 1)

    def knows_its_networks(self, dev):
        """Whether dev's node.json lists the networks the control has it in: a
        device removed at the control fails its passes and keeps what it had
        until it learns of it, so only the others' routes are checked."""
        with open(os.path.join(dev.state_dir, "node.json")) as f:
            listed = set(json.load(f).get("networks") or {})
        return listed == set(self.members_of(dev))

    def wanted(self, dev):
        """{adapter: addresses} of dev's peers in the networks it is in."""
        want = {}
        for nid in self.members_of(dev):
            for m in self.admin.network(nid)["members"]:
                if m["node_id"] != dev.node_id:
                    want.setdefault(self.adapter_of(dev, nid), set()).add(m["address"])
        return want

    def check_routes(self, step, devices=None, timeout=SETTLE):
        """Waits until every running device's host routes are what its peers need."""
        devices = devices or [dev for dev in self.lab.devices.values() if self.knows_its_networks(dev)]
        last = {}

        def settled():
            for dev in devices:
                self.assertRunning(dev)
                have, want = host_routes(dev), self.wanted(dev)
                last[dev.letter] = (have, want)
                if have != want:
                    return False
            return True
        try:
            netns.wait_until(settled, timeout, "host routes after " + step, self.POLL)
        except (TimeoutError, RuntimeError):
            self.fail("%s: routes (held, wanted) per device: %s" % (step, last))

    def test_1_all_up(self):
        self.check_routes("start")

    def test_2_renumbered_in_one_network(self):
        b = self.b
        old = self.members_of(b)[NETWORK]["address"]
        HostRoutes.b_address = str(ipaddress.IPv4Network(CIDR).network_address + 200)
        self.assertNotEqual(old, self.b_address)
        self.admin.renumber({NETWORK: {"addresses": {b.node_id: self.b_address}}})
        self.set_networks(b)
        self.check_routes("B's renumbering")

    def test_3_leave(self):
        c = self.c
        r = c.ns.run([lab.cli_binary(), "leave", NETWORK, "--state-dir", c.state_dir], check=False, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.check_routes("C's leave")

    def test_4_removal_while_a_node_is_down(self):
        a, b = self.a, self.b
        a.proc.signal(signal.SIGKILL)
        a.proc.wait(15)
        self.admin.remove_member(NETWORK, b.node_id)
        # A's tunnel (its own daemon) still holds the routes of the run that died.
        self.assertIn(self.b_address, host_routes(a).get(a.iface, set()))
        self.lab.start_node(a, sync=SYNC)
        self.check_routes("B's removal")

    def test_5_networks_swap_prefixes(self):
        a, d, e = self.a, self.d, self.e
        m1 = {dev: self.members_of(dev)[NETWORK]["address"] for dev in (a, d)}
        m2 = {dev: self.members_of(dev)[NET2]["address"] for dev in (d, e)}
        # A takes E's address and E A's; D swaps its two.
        self.admin.renumber({
            NETWORK: {"cidr": CIDR2, "addresses": {a.node_id: m2[e], d.node_id: m2[d]}},
            NET2: {"cidr": CIDR, "addresses": {e.node_id: m1[a], d.node_id: m1[d]}},
        })
        for dev in (a, d, e):
            self.set_networks(dev)
        # Nodes fetch a network's prefix at most once a minute and leave a
        # peer address outside the prefix they know out until then.
        self.check_routes("the swap", timeout=SETTLE + 60)
        on_d = host_routes(d)
        self.assertIn(m1[a], on_d[self.adapter_of(d, NET2)])
        self.assertNotIn(m1[a], on_d[self.adapter_of(d, NETWORK)])

        def reached():
            self.assertRunning(d, e)
            return d.ns.run(["ping", "-n", "-q", "-c", 1, "-W", 1, m1[a]], check=False, timeout=15).returncode == 0
        self.wait(reached, SETTLE, "D to reach E at %s" % m1[a])


if __name__ == "__main__":
    lab.main(netns.skip_reason(tools=lab.TOOLS))
