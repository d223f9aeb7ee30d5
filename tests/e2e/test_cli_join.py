"""The command line end to end: devices enrol with `cwent join`.

Same topology as test_kernel_direct (an "internet" namespace with the control,
two device namespaces), but the devices start with an empty state directory
and a cwent-node that waits for a join. `cwent join` registers each device
with a signed identity proof, waits for the admin's approval, and the running
nodes then connect the devices by themselves. The views (status, peers,
routes, status --local, endpoints, path, path-history) must show what the
control and the node hold; reauth and leave must reach the running nodes.

Run as root: python3 test_cli_join.py -v  (exit 77 when skipped).
CWENT_BIN_DIR points at the build's cmd/ directory.
"""

import json
import os
import re
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lab  # noqa: E402
import netns  # noqa: E402
from lab import CONTROL_URL, VERSION, cli_binary, node_binary, ping, wg_dump  # noqa: E402

# The control chooses IDs: the network's and B's node ID hold a blank and a
# slash, which every request carries escaped as one path segment.
NETWORK = "odd net/x"
NETWORK_PATH = urllib.parse.quote(NETWORK, safe="")  # odd%20net%2Fx
B_NODE_ID = "odd id/1"
B_NODE_PATH = urllib.parse.quote(B_NODE_ID, safe="")

# The node notices node.json within a pass; short passes keep the test quick.
SYNC_INTERVAL = "3s"
# Mounted over /var/lib in a private mount namespace so that the views that
# always read the system state directory (path, path-history) see a device's.
SYSTEM_STATE_DIR = "/var/lib/corwent/node"
TOOLS = lab.TOOLS + ("unshare", "mount")


def read_node_json(dev):
    with open(os.path.join(dev.state_dir, "node.json")) as f:
        return json.load(f)


def lines_of(text):
    return [l.rstrip() for l in text.splitlines()]


class CliJoin(lab.LabTestCase):
    """Runs in method order: every step builds on the enrolment before it.
    The devices start with empty state directories and nodes that wait for
    a join; the network has one join key that needs approval."""

    TOOLS = TOOLS
    PROGRAMS = (node_binary, cli_binary)

    @classmethod
    def make_lab(cls):
        return lab.RoutedLab(devices="ab", network=NETWORK, enrolled=False)

    @classmethod
    def build(cls):
        cls.join_key = cls.admin.create_join_token(NETWORK, approval=True, join_key=True)
        for dev in (cls.a, cls.b):
            dev.local_api = cls.lab.topo.tmp_path("node-%s.sock" % dev.letter)
            cls.lab.start_node(dev, "--wait-for-join", local_api=dev.local_api, sync=SYNC_INTERVAL)

    # -- the command line inside a device's namespace

    def run_cli(self, dev, *args, timeout=60):
        r = dev.ns.run([cli_binary()] + [str(a) for a in args], check=False, timeout=timeout)
        self.lab.note("cwent %s (%s): exit %d" % (" ".join(map(str, args)), dev.letter, r.returncode),
                      r.stdout + r.stderr)
        return r

    def cli_system_dir(self, dev, *args):
        """cwent with dev's state directory standing at the system state
        directory, in a mount namespace of its own (nothing changes outside)."""
        script = ('mount -t tmpfs -o mode=0755 cwent-e2e /var/lib && mkdir -p -m 0700 "$1" && '
                  'mount --bind "$2" "$1" && shift 2 && exec "$@"')
        r = dev.ns.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                        SYSTEM_STATE_DIR, dev.state_dir, cli_binary()] + list(args), check=False, timeout=30)
        self.lab.note("cwent %s (%s, system dir): exit %d" % (" ".join(args), dev.letter, r.returncode),
                      r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def join(self, dev, wait="2s"):
        return self.run_cli(dev, "join", NETWORK, "--control", CONTROL_URL, "--token", self.join_key,
                            "--name", dev.name, "--wait", wait, "--state-dir", dev.state_dir)

    def start_join(self, dev, wait, enroll=None):
        """A join in the background; gives the Popen (text, pipes)."""
        argv = dev.ns.prefix() + [
            cli_binary(), "join", NETWORK, "--control", CONTROL_URL, "--token", self.join_key,
            "--name", dev.name, "--wait", wait, "--state-dir", dev.state_dir,
            *(["--enroll-token", enroll] if enroll else [])]
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    @staticmethod
    def take_joined(dev):
        """Fills dev's node ID, token and overlay address from node.json."""
        st = read_node_json(dev)
        dev.node_id = st["node_id"]
        dev.token = st["node_auth_token"]
        dev.overlay = st["networks"][NETWORK]

    def cli(self, dev, *args, code=0, timeout=60):
        r = self.run_cli(dev, *args, timeout=timeout)
        self.assertEqual(r.returncode, code, "cwent %s on %s:\n%s" % (" ".join(args), dev.letter, r.stdout + r.stderr))
        return r

    def wait_log(self, dev, text, timeout):
        self.wait(lambda: text in dev.node_log(), timeout, "cwent-node %s to log %r" % (dev.letter, text),
                  interval=0.1)

    def test_1_unjoined_node_waits(self):
        for dev in (self.a, self.b):
            with self.subTest(device=dev.letter):
                self.wait_log(dev, "not joined to a network yet: waiting for cwent join (%s)"
                              % os.path.join(dev.state_dir, "node.json"), 15)
                self.assertFalse(os.path.exists(os.path.join(dev.state_dir, "node.json")))
                netns.wait_until(lambda: os.path.exists(dev.local_api), 10, "the local API socket")
                r = self.cli(dev, "status", "--local", "--local-api", dev.local_api)
                self.assertIn("Corwent Node %s (" % VERSION, r.stdout)
                self.assertIn("Not joined to a network yet: run cwent join.", r.stdout)

    def test_2_join_pending_exits_3(self):
        a = self.a
        started = time.monotonic()
        r = self.join(a, wait="2s")
        took = time.monotonic() - started
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        st = read_node_json(a)
        node_id = st["node_id"]
        self.assertTrue(node_id and st["node_auth_token"], st)
        self.assertEqual(st.get("networks") or {}, {}, "a pending join must not record the network")
        self.assertEqual(st["control_url"], CONTROL_URL)
        self.assertEqual(st["name"], "dev-a")
        self.assertEqual(lines_of(r.stdout), [
            "Waiting for approval in the Corwent panel: device dev-a (%s)" % node_id,
            "Device dev-a (%s) is waiting for approval; run the same join again after it is approved." % node_id,
        ])
        # Two attempts 5 s apart: the wait rounds up to the poll interval.
        self.assertGreaterEqual(took, 4.5)
        joins = self.admin.requests(path_regex="^/v1/networks/%s/join$" % re.escape(NETWORK_PATH))
        self.assertEqual(len(joins), 2, [j["json"] for j in joins])
        for j in joins:
            self.assertEqual(j["json"]["node_id"], node_id)
            self.assertEqual(j["json"]["join_token"], self.join_key)
            self.assertEqual(j["headers"].get("Authorization"), "Bearer " + st["node_auth_token"])

        # The control verified the signed proof of the key in node.json; the
        # join key served as the enrolment token.
        rec = self.admin.node(node_id)
        self.assertTrue(rec["proven"], "the control did not take the registration as proven")
        self.assertEqual(rec["registrations"], 1)
        self.assertEqual(rec["identity_public_key"], st["identity_public_key"])
        self.assertEqual(rec["token"], st["node_auth_token"])
        self.assertEqual(rec["name"], "dev-a")
        regs = self.admin.requests(path_regex="^/v1/nodes/register$")
        self.assertEqual(len(regs), 1)
        self.assertEqual(regs[0]["status"], 200)
        self.assertEqual(regs[0]["headers"].get("X-Cwent-Enroll-Token"), self.join_key)
        self.assertTrue(regs[0]["headers"].get("X-Cwent-Identity-Proof"))
        self.assertEqual([p["node_id"] for p in self.admin.pending(NETWORK)], [node_id])
        self.assertEqual(self.admin.network(NETWORK)["members"], [])

        # node.json holds a token but no network: the node keeps waiting.
        time.sleep(2.5)
        self.assertNotIn("joined: starting", a.node_log())
        self.assertRunning(a)

    def test_3_join_after_approval(self):
        a = self.a
        node_id = read_node_json(a)["node_id"]
        self.admin.approve_pending(NETWORK, node_id)
        r = self.cli(a, "join", NETWORK, "--control", CONTROL_URL, "--token", self.join_key,
                     "--name", "dev-a", "--wait", "2s", "--state-dir", a.state_dir)
        self.take_joined(a)
        self.assertEqual(a.node_id, node_id, "the approved join registered again")
        member = {m["node_id"]: m for m in self.admin.network(NETWORK)["members"]}[node_id]
        self.assertEqual(a.overlay, member["address"])
        self.assertEqual(lines_of(r.stdout), [
            "Joined Corwent Network %s" % NETWORK,
            "Node:    dev-a (%s)" % node_id,
            "Address: %s" % a.overlay,
        ])
        self.assertEqual(self.admin.node(node_id)["registrations"], 1)
        self.wait_log(a, "joined: starting", 10)

    def test_4_join_waits_for_approval(self):
        # The second device waits inside the command until the admin approves.
        b = self.b
        # B enrols with a token that makes the control issue an odd node ID.
        join = self.start_join(b, wait="1m", enroll=self.admin.create_enroll_token(node_id=B_NODE_ID))
        try:
            def pending():
                if join.poll() is not None:
                    return True
                return self.admin.pending(NETWORK)
            netns.wait_until(pending, 15, "B's join to be pending")
            self.assertIsNone(join.poll(), "the join ended while it should wait")
            (entry,) = self.admin.pending(NETWORK)
            self.admin.approve_pending(NETWORK, entry["node_id"])
            out, err = join.communicate(timeout=20)
        finally:
            if join.poll() is None:
                join.kill()
                join.communicate()
        self.lab.note("cwent join (b): exit %s" % join.returncode, out + err)
        self.assertEqual(join.returncode, 0, out + err)
        self.take_joined(b)
        self.assertEqual(b.node_id, entry["node_id"])
        self.assertEqual(b.node_id, B_NODE_ID)
        self.assertEqual(lines_of(out), [
            "Waiting for approval in the Corwent panel: device dev-b (%s)" % b.node_id,
            "Joined Corwent Network %s" % NETWORK,
            "Node:    dev-b (%s)" % b.node_id,
            "Address: %s" % b.overlay,
        ])
        self.assertTrue(self.admin.node(b.node_id)["proven"])
        self.assertNotEqual(self.a.overlay, b.overlay)

    def test_5_nodes_connect_by_themselves(self):
        self.wait_ping(20)
        for dev, other in ((self.a, self.b), (self.b, self.a)):
            with self.subTest(device=dev.letter):
                own, peers = wg_dump(dev.ns, dev.iface)
                other_own, _ = wg_dump(other.ns, other.iface)
                self.assertEqual(list(peers), [other_own["public_key"]])
                self.assertEqual(peers[other_own["public_key"]]["allowed_ips"], other.overlay + "/32")
                self.assertEqual(self.admin.node(dev.node_id)["wireguard_public_key"], own["public_key"])
        # B's node passes reach the control under its escaped ID.
        beats = self.admin.requests(path_regex="^/v1/nodes/%s/heartbeat$" % re.escape(B_NODE_PATH))
        self.assertTrue(beats and all(q["status"] == 200 for q in beats), beats)
        peers = self.admin.requests(path_regex="^/v1/networks/%s/peers$" % re.escape(NETWORK_PATH))
        self.assertIn("node_id=" + B_NODE_PATH, [q["query"] for q in peers])

    def test_6_control_views(self):
        a, b = self.a, self.b
        r = self.cli(a, "status", "--state-dir", a.state_dir)
        out = lines_of(r.stdout)
        for want in ("Corwent Node", "Status:   ONLINE", "Node:     dev-a", "Node ID:  " + a.node_id,
                     "Control:  " + CONTROL_URL, "Networks:", "  %s  %s" % (NETWORK, a.overlay)):
            self.assertIn(want, out, r.stdout)
        self.assertNotIn("0001-01-01", r.stdout, "status shows no last-seen time")

        r = self.cli(b, "status", "--state-dir", b.state_dir)
        self.assertIn("Node ID:  " + b.node_id, lines_of(r.stdout), r.stdout)
        self.assertIn("Status:   ONLINE", lines_of(r.stdout), r.stdout)

        r = self.cli(a, "peers", "--state-dir", a.state_dir, NETWORK)
        lines = lines_of(r.stdout)
        self.assertEqual(lines[0].split(), ["NODE", "ID", "NAME", "ADDRESS", "LAST", "SEEN"])
        self.assertEqual(len(lines), 2, r.stdout)
        self.assertTrue(lines[1].startswith(b.node_id + " "), r.stdout)
        self.assertEqual(lines[1][len(b.node_id):].split()[:2], ["dev-b", b.overlay], r.stdout)
        # With one network the argument may be left out (the last-seen time
        # may move on between the two calls).
        self.assertEqual([l.split()[:3] for l in lines_of(self.cli(a, "peers", "--state-dir", a.state_dir).stdout)],
                         [l.split()[:3] for l in lines])
        r = self.cli(b, "peers", "--state-dir", b.state_dir)
        self.assertEqual([l.split()[:3] for l in lines_of(r.stdout)[1:]], [[a.node_id, "dev-a", a.overlay]])

        r = self.cli(a, "routes", "--state-dir", a.state_dir)
        self.assertTrue(r.stdout.startswith("no routes through this device"), r.stdout)
        r = self.cli(a, "routes", "--json", "--state-dir", a.state_dir)
        self.assertEqual(json.loads(r.stdout), [])

    def test_7_node_views(self):
        a, b = self.a, self.b
        r = self.cli(a, "status", "--local", "--local-api", a.local_api)
        out = lines_of(r.stdout)
        self.assertTrue(out[0].startswith("Corwent Node %s (" % VERSION) and "kernel dataplane" in out[0], out[0])
        self.assertIn("Node:     dev-a (%s)" % a.node_id, out)
        self.assertIn("Control:  " + CONTROL_URL, out)
        self.assertIn("Network:  %s  %s" % (NETWORK, a.overlay), out)
        self.assertTrue(any(l.startswith("Sync:     ok, ") for l in out), r.stdout)
        r = self.cli(a, "status", "--local", "--json", "--local-api", a.local_api)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["node"]["id"], a.node_id)
        self.assertEqual([(n["id"], n["address"]) for n in doc["networks"]], [(NETWORK, a.overlay)])

        # endpoints, path and path-history show the node's files as they are.
        netcheck = os.path.join(a.state_dir, "netcheck.json")
        r = self.cli(a, "endpoints", "--state-dir", a.state_dir)
        if os.path.exists(netcheck):
            with open(netcheck) as f:
                port = json.load(f)["port"]
            self.assertIn("WireGuard:  udp/%d" % port, lines_of(r.stdout))
        else:
            self.assertTrue(r.stdout.startswith("No endpoint report yet."), r.stdout)

        path_state = os.path.join(a.state_dir, "path-state.json")
        r = self.cli_system_dir(a, "path", "--json")
        shown = json.loads(r.stdout)
        self.assertEqual(shown["schema_version"], 1)
        held = {}
        if os.path.exists(path_state):
            with open(path_state) as f:
                held = json.load(f).get("peers") or {}
        self.assertEqual(sorted(p["peer_id"] for p in shown["peers"]), sorted(held))
        r = self.cli_system_dir(a, "path")
        if held:
            self.assertIn("Peer: dev-b", lines_of(r.stdout))
        else:
            self.assertEqual(r.stdout, "No path telemetry yet. Run cwent-node with --path-mode auto.\n")

        events = os.path.join(a.state_dir, "path-events.jsonl")
        r = self.cli_system_dir(a, "path-history", "--json")
        doc = json.loads(r.stdout)
        held_events = 0
        if os.path.exists(events):
            with open(events) as f:
                held_events = sum(1 for l in f if l.strip())
        self.assertEqual(len(doc["events"]) + doc["skipped_records"], held_events)
        r = self.cli_system_dir(a, "path-history")
        if not held_events:
            self.assertEqual(r.stdout, "No path history yet.\n")

    def test_8_reauth_reaches_running_node(self):
        a = self.a
        before = read_node_json(a)
        enroll = self.admin.create_enroll_token(require_proof=True)
        r = self.cli(a, "reauth", "--enroll-token", enroll, "--state-dir", a.state_dir)
        after = read_node_json(a)
        self.assertEqual(r.stdout, "Corwent Node authentication refreshed for dev-a (%s)\n" % after["node_id"])
        # A proven registration of the same key keeps the device.
        self.assertEqual(after["node_id"], before["node_id"])
        self.assertNotEqual(after["node_auth_token"], before["node_auth_token"])
        self.assertEqual(after["networks"], before["networks"])
        self.assertEqual(after["identity_public_key"], before["identity_public_key"])
        rec = self.admin.node(a.node_id)
        self.assertEqual(rec["token"], after["node_auth_token"])
        self.assertEqual(rec["registrations"], 2)
        self.assertTrue(rec["proven"])
        reg = self.admin.requests(path_regex="^/v1/nodes/register$")[-1]
        self.assertEqual(reg["headers"].get("X-Cwent-Enroll-Token"), enroll)
        a.token = after["node_auth_token"]

        # The running node takes the new token from node.json.
        since = self.admin.requests()[-1]["seq"]

        def heartbeat_with_new_token():
            reqs = self.admin.requests(since=since, path_regex="^/v1/nodes/%s/heartbeat$" % re.escape(a.node_id))
            return [q for q in reqs if q["status"] == 200
                    and q["headers"].get("Authorization") == "Bearer " + a.token]
        self.wait(heartbeat_with_new_token, 15, "A's node to heartbeat with the new token", interval=0.1)
        r = self.cli(a, "status", "--state-dir", a.state_dir)
        self.assertIn("Node ID:  " + a.node_id, lines_of(r.stdout))

    def test_9_leave_removes_peers(self):
        a, b = self.a, self.b
        b_key = wg_dump(b.ns, b.iface)[0]["public_key"]
        self.assertIn(b_key, wg_dump(a.ns, a.iface)[1])
        r = self.cli(b, "leave", NETWORK, "--state-dir", b.state_dir)
        self.assertEqual(r.stdout, "Left Corwent Network %s. cwent-node removes its interface on the next sync.\n"
                         % NETWORK)
        self.assertEqual(read_node_json(b).get("networks") or {}, {})
        self.assertEqual([m["node_id"] for m in self.admin.network(NETWORK)["members"]], [a.node_id])

        # A (with its re-issued token) drops B; B's node empties its own side.
        def a_dropped_b():
            return b_key not in a.ns.run(["wg", "show", a.iface, "peers"], timeout=5).stdout.split()
        self.wait(a_dropped_b, 8, "A to drop B's peer after B left", interval=0.1)
        self.wait_log(b, "in no network: peers removed", 10)
        self.assertEqual(wg_dump(b.ns, b.iface)[1], {})
        self.assertNotEqual(ping(a, b).returncode, 0, "B still reachable after leaving")

        # A second leave finds nothing to leave and sends nothing.
        since = self.admin.requests()[-1]["seq"]
        r = self.cli(b, "leave", NETWORK, "--state-dir", b.state_dir, code=1)
        self.assertEqual(r.stderr, "error: this device is not in network %s\n" % NETWORK)
        self.assertEqual(self.admin.requests(since=since, path_regex="/leave$"), [])
        r = self.cli(a, "peers", "--state-dir", a.state_dir, NETWORK)
        self.assertEqual(r.stdout, "No other peers in this network.\n")
        for dev in (a, b):
            self.assertRunning(dev)


if __name__ == "__main__":
    lab.main(netns.skip_reason(tools=TOOLS))
