"""The laboratory the scenarios build their worlds in, on netns.

A scenario says which devices, which control and relay (and, with
natlab.NatLab, which NATs) and gets them built, enrolled and torn down; its
module is then a page of what it checks:

    class Direct(lab.LabTestCase):
        @classmethod
        def make_lab(cls):
            return lab.RoutedLab(devices="ab", relay=True)
        @classmethod
        def build(cls):
            for dev in (cls.a, cls.b):
                cls.lab.start_node(dev, "--path-mode", "auto", sync="2s")
        def test_ping(self):
            self.wait_ping(20)

RoutedLab is the world without NAT:

    inet: lo 10.77.0.1 (control :8080; with relay=True the test relay :3478)
      dn1 10.77.1.1/24 -- up0 10.77.1.2/24 dev-a
      dn2 10.77.2.1/24 -- up0 10.77.2.2/24 dev-b
      dn3 10.77.3.1/24 -- up0 10.77.3.2/24 dev-c   (one link per device letter)

The pieces both laboratories share (the life cycle, the control and relay
processes, a device's enrolment and node.json, `wg show` and ping) live here.
"""

import base64
import json
import os
import signal
import sys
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
INET_ADDR = "10.77.0.1"
CONTROL_PORT = 8080
CONTROL_URL = "http://%s:%d" % (INET_ADDR, CONTROL_PORT)
RELAY_PORT = 3478
RELAY = "%s:%d" % (INET_ADDR, RELAY_PORT)
TICKET_SECRET = "kernel-relay-e2e-secret"
WG_PORT = 51821
VERSION = "1.6.0"
RELAY_SCRIPT = os.path.join(HERE, "..", "fixtures", "relay", "relay_server.py")
DIRECT_TABLE = "cwent_e2e_drop"
TOOLS = ("ip", "wg", "wireguard-go", "ping")


# -- programs

def bin_dir():
    return os.environ.get("CWENT_BIN_DIR") or os.path.join(HERE, "..", "..", "build", "e2e", "cmd")


def node_binary():
    return os.path.join(bin_dir(), "cwent-node", "cwent-node")


def cli_binary():
    return os.path.join(bin_dir(), "cwent", "cwent")


# -- identities and state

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


class Device:
    """One device: its namespace, addresses, identity, state directory and
    node process. underlay is its own address, public the one the internet
    sees (the same without NAT)."""

    def __init__(self, letter, ns, underlay, public=None, port=WG_PORT):
        self.letter = letter
        self.ns = ns
        self.underlay = underlay
        self.public = public or underlay
        self.port = port
        self.name = "dev-" + letter
        self.node_id = self.token = self.overlay = self.iface = self.state_dir = None
        self.keys = None
        self.proc = None
        self.log_file = None
        self.runs = 0

    @property
    def endpoint(self):
        return "%s:%d" % (self.underlay, self.port)

    def node_log(self):
        """The --log-file of the node's latest run."""
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def state_file(self, name):
        try:
            with open(os.path.join(self.state_dir, name)) as f:
                return f.read()
        except (OSError, TypeError):
            return ""


    def state_json(self, name):
        text = self.state_file(name)
        return json.loads(text) if text else None

    def path_state(self):
        """The peers' records of path-state.json, keyed by peer node ID."""
        doc = self.state_json("path-state.json")
        if not doc:
            return {}
        return doc.get("peers", doc) if isinstance(doc, dict) else {}

    def path_events(self):
        return [json.loads(l) for l in self.state_file("path-events.jsonl").splitlines() if l.strip()]


def enroll(admin, topo, dev, network, control_url, member=True):
    """Creates dev's node at the control with a fresh identity, its state
    directory and adapter name; with member, adds it to network and writes
    node.json (else join() does that later)."""
    dev.keys = identity_pair()
    made = admin.create_node(name=dev.name, identity_public_key=dev.keys[0])
    dev.node_id, dev.token = made["id"], made["token"]
    prepare(topo, dev)
    if member:
        join(admin, dev, network, control_url)
    return dev


def prepare(topo, dev):
    """dev's empty state directory and its adapter name, the adapter
    removed at teardown should the node not get to it."""
    dev.state_dir = topo.private_dir("state-" + dev.letter)
    dev.iface = topo.iface_name(dev.letter)
    topo.track_wireguard(dev.iface, dev.ns)


def join(admin, dev, network, control_url):
    """Makes an enrolled dev a member of network and writes its node.json."""
    dev.overlay = admin.add_member(network, dev.node_id)["address"]
    write_node_json(dev.state_dir, {
        "node_id": dev.node_id,
        "name": dev.name,
        "control_url": control_url,
        "identity_public_key": dev.keys[0],
        "identity_private_key": dev.keys[1],
        "node_auth_token": dev.token,
        "networks": {network: dev.overlay},
    })


# -- servers

def start_relay(ns, listens, ticket_secret, extra=()):
    """The test relay on each of listens ("ip:port"), waited for; extra:
    further arguments of the relay's."""
    argv = ["/usr/bin/python3", RELAY_SCRIPT]
    for where in listens:
        argv += ["--listen", where]
    relay = ns.popen(argv + ["--ticket-secret", ticket_secret] + list(extra), name="relay")
    netns.wait_until(lambda: relay.log().count("listening ") >= len(listens) or relay.poll() is not None, 10,
                     "the test relay to listen")
    if relay.poll() is not None:
        raise RuntimeError("the test relay exited:\n" + relay.log())
    return relay


def start_control(topo, ns, listen, ticket_secret=None):
    """The test control server in ns, its log among the topology's and
    stopped first at teardown."""
    log_path = topo.tmp_path("control.log")
    log = open(log_path, "w")
    extra = {"relay_ticket_secret": ticket_secret} if ticket_secret else {}
    try:
        control = ControlServerProcess(listen=listen, admin_socket=topo.tmp_path("control-admin.sock"),
                                       quiet=False, prefix=ns.prefix(), stderr=log, **extra)
    finally:
        log.close()
    topo.on_close(control.stop)
    topo.add_log(log_path, "control server")
    return control


def request_log(admin, limit=80):
    """The control's last requests, one line each (bodies of PUTs shown)."""
    try:
        reqs = admin.requests()
    except Exception as e:
        return "(request log unavailable: %s)" % e
    lines = ["%s %s %s%s -> %s%s" % (r["time"], r["method"], r["path"], "?" + r["query"] if r["query"] else "",
                                     r["status"], " " + r["body"][:200] if r["method"] == "PUT" else "")
             for r in reqs[-limit:]]
    return "\n".join(lines) or "(no requests)"


# -- looking at devices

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


def peer_endpoint(dev, other):
    """The endpoint dev's WireGuard device holds for other, or None."""
    _, peers = wg_dump(dev.ns, dev.iface)
    other_key = wg_dump(other.ns, other.iface)[0]["public_key"]
    return peers.get(other_key, {}).get("endpoint")


def check_running(dev):
    code = dev.proc.poll()
    if code is not None:
        raise RuntimeError("cwent-node %s exited early with %d" % (dev.letter, code))


def ping(src, dst, count=1, wait=1):
    return src.ns.run(["ping", "-n", "-q", "-c", count, "-i", "0.2", "-W", wait, dst.overlay],
                      check=False, timeout=count * wait + 10)


class World:
    """A laboratory's life cycle over its topology: _build() on entering,
    everything torn down on leaving, also after a failed build (dumped)."""

    def __enter__(self):
        self.topo.__enter__()
        try:
            self._build()
        except BaseException:
            self.dump()
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.topo.close()

    def dump(self, out=sys.stderr):
        self.topo.dump(out=out)


class RoutedLab(World):
    """Devices on routed links to an internet namespace holding the control
    and, with relay, the test relay. devices are enrolled as members of
    network unless enrolled is false (then they start with empty state
    directories); late ones get a node but join the network only at
    join(dev). Each device is also an attribute by its letter (lab.a)."""

    def __init__(self, tag="cwe", devices="ab", late="", relay=False, network=NETWORK, enrolled=True):
        self.topo = netns.Topology(tag=tag)
        self.letters, self.late = devices + late, late
        self.with_relay, self.network, self.enrolled = relay, network, enrolled
        self.control = self.relay = self.admin = None
        self.devices = {}
        self.notes = []

    def _build(self):
        topo = self.topo
        self.inet = topo.namespace("inet")
        self.inet.sysctl("net.ipv4.ip_forward", 1)
        self.inet.run(["ip", "address", "add", INET_ADDR + "/32", "dev", "lo"])
        for i, letter in enumerate(self.letters, 1):
            subnet = "10.77.%d" % i
            dev = Device(letter, topo.namespace("dev-" + letter), subnet + ".2")
            topo.link(dev.ns, self.inet, dev.underlay + "/24", subnet + ".1/24", names=("up0", "dn%d" % i))
            dev.ns.run(["ip", "route", "add", "default", "via", subnet + ".1"])
            self.devices[letter] = dev
            setattr(self, letter, dev)

        if self.with_relay:
            self.relay = start_relay(self.inet, [RELAY], TICKET_SECRET)
        self.control = start_control(topo, self.inet, "%s:%d" % (INET_ADDR, CONTROL_PORT),
                                     ticket_secret=TICKET_SECRET if self.with_relay else None)
        self.admin = self.control.admin
        self.admin.create_network(self.network, cidr=CIDR)
        if self.with_relay:
            self.admin.set_relay(RELAY)

        for dev in self.devices.values():
            if self.enrolled:
                enroll(self.admin, topo, dev, self.network, CONTROL_URL, member=dev.letter not in self.late)
            else:
                prepare(topo, dev)

    def join(self, dev):
        join(self.admin, dev, self.network, CONTROL_URL)

    # -- nodes

    def start_node(self, dev, *flags, sync, local_api="off", advertise=None):
        """cwent-node (kernel dataplane) for dev on its adapter and port,
        advertising its own endpoint unless told otherwise; each run logs to
        a file of its own."""
        dev.runs += 1
        dev.log_file = self.topo.tmp_path("node-%s-%d.log" % (dev.letter, dev.runs))
        self.topo.add_log(dev.log_file, " ".join(["cwent-node %s, run %d:" % (dev.letter, dev.runs), *flags]))
        dev.proc = dev.ns.popen([
            node_binary(), "--dataplane", "kernel", "--state-dir", dev.state_dir,
            "--interface", dev.iface, "--listen-port", dev.port,
            "--advertise-endpoint", advertise or dev.endpoint, "--local-api", local_api,
            "--sync-interval", sync, "--log-file", dev.log_file,
        ] + list(flags), name="node-%s-%d-output" % (dev.letter, dev.runs))
        return dev.proc

    @staticmethod
    def stop_node(dev):
        dev.proc.signal(signal.SIGTERM)
        return dev.proc.wait(15)

    check_running = staticmethod(check_running)
    ping = staticmethod(ping)

    def wait_ping(self, timeout):
        """Pings a to b and b to a until each answers: the nodes configured
        the tunnels and the first handshake went through."""
        for src, dst in ((self.a, self.b), (self.b, self.a)):
            def reached():
                self.check_running(src)
                self.check_running(dst)
                return self.ping(src, dst).returncode == 0
            netns.wait_until(reached, timeout, "%s to ping %s (%s) through the tunnel"
                             % (src.letter, dst.letter, dst.overlay), interval=0.3)

    # -- the network

    def block_direct(self):
        """Drops forwarded WireGuard traffic between the devices; what they
        send to the relay is local to the internet namespace and passes."""
        self.inet.run(["nft", "-f", "-"], input="""
table inet %s {
  chain forward {
    type filter hook forward priority 0; policy accept;
    udp dport %d drop
    udp sport %d drop
  }
}
""" % (DIRECT_TABLE, WG_PORT, WG_PORT))

    def allow_direct(self):
        self.inet.run(["nft", "delete", "table", "inet", DIRECT_TABLE])

    # -- diagnostics

    def note(self, title, text):
        """Keeps a command's output for dump()."""
        self.notes.append((title, text))

    def dump(self, out=sys.stderr):
        extra = list(self.notes)
        if self.admin is not None:
            extra.append(("control request log", request_log(self.admin)))
        for dev in self.devices.values():
            for name in ("path-state.json", "path-events.jsonl"):
                text = dev.state_file(name)
                if text:
                    extra.append(("%s %s" % (dev.letter, name), text))
        self.topo.dump(out=out, extra=extra)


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


class LabTestCase(DumpOnFailure):
    """A test class over one laboratory built once: make_lab() gives it (not
    entered yet), build() starts what the tests need. TOOLS and PROGRAMS are
    checked first; the class's devices become attributes by letter."""

    TOOLS = TOOLS
    PROGRAMS = (node_binary,)
    POLL = 0.3
    lab = None

    @classmethod
    def make_lab(cls):
        raise NotImplementedError

    @classmethod
    def build(cls):
        pass

    @classmethod
    def setUpClass(cls):
        reason = netns.skip_reason(tools=cls.TOOLS)
        if reason:
            raise unittest.SkipTest(reason)
        for program in cls.PROGRAMS:
            if not os.access(program(), os.X_OK):
                raise AssertionError("no program at %s (set CWENT_BIN_DIR)" % program())
        cls.lab = cls.scenario = cls.make_lab().__enter__()
        try:
            for letter, dev in cls.lab.devices.items():
                setattr(cls, letter, dev)
            cls.admin = cls.lab.admin
            cls.build()
        except BaseException:
            cls.lab.dump()
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.lab is not None:
            cls.lab.close()
            cls.lab = cls.scenario = None

    def wait(self, predicate, timeout, what, interval=None):
        """wait_until() as a test step: a timeout or a node gone fails it."""
        try:
            return netns.wait_until(predicate, timeout, what, self.POLL if interval is None else interval)
        except (TimeoutError, RuntimeError) as e:
            self.fail(str(e))

    def wait_ping(self, timeout):
        """The lab's wait_ping() as a test step."""
        try:
            self.lab.wait_ping(timeout)
        except (TimeoutError, RuntimeError) as e:
            self.fail(str(e))

    def assertRunning(self, *devs):
        for dev in devs:
            try:
                check_running(dev)
            except RuntimeError as e:
                self.fail(str(e))


main = netns.main
