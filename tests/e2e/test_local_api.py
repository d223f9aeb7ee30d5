"""The node's local status API, end to end: served before any join, read with
curl over the unix socket, following node.json, refusing other methods."""

import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lab  # noqa: E402
import netns  # noqa: E402

BIN = os.path.join(os.environ.get("CWENT_BIN_DIR", "build/asan/cmd"), "cwent-node", "cwent-node")


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (the state directory is locked to root)"
    if shutil.which("curl") is None:
        return "needs curl"
    if not os.path.exists(BIN):
        return "cwent-node not built at " + BIN
    return None


def curl(sock, *args):
    out = subprocess.run(["curl", "-sS", "-i", "--max-time", "5", "--unix-socket", sock, *args],
                         capture_output=True, text=True, timeout=10)
    return out.stdout


def body_of(response):
    # text mode turns the CRLF line ends into LF
    return response.split("\n\n", 1)[1]


class LocalAPITest(unittest.TestCase):
    """A node of its own per test, in this network namespace: it never joins
    a control, so it needs no laboratory beyond a directory and its log."""

    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.topo = netns.Topology(tag="cwl").__enter__()
        self.state = self.topo.tmp_path("state")
        self.sock = self.topo.tmp_path(os.path.join("run", "node.sock"))
        self.log = self.topo.tmp_path("node.log")
        self.topo.add_log(self.log, "cwent-node --log-file")
        self.node = self.topo.start(
            [BIN, "--state-dir", self.state, "--local-api", self.sock, "--wait-for-join", "--dataplane", "kernel",
             "--interface", self.topo.iface_name("l"), "--log-file", self.log], "node-output")

    def tearDown(self):
        self.topo.dump()
        self.topo.close()

    def wait_socket(self):
        try:
            netns.wait_until(lambda: os.path.exists(self.sock), 20, "the socket", interval=0.05)
        except TimeoutError:
            self.fail("the node did not serve %s" % self.sock)

    def wait_status(self, predicate):
        """Polls the status for up to 5 s until predicate(doc) holds."""
        try:
            netns.wait_until(lambda: predicate(self.status()), 5, "the status", interval=0.1)
        except TimeoutError:
            pass

    def write_node_json(self, networks):
        doc = {"node_id": "node-a", "name": "dev-a", "control_url": "http://127.0.0.1:9",
               "identity_public_key": "", "identity_private_key": "", "node_auth_token": "secret-token",
               "networks": networks}
        path = os.path.join(self.state, "node.json")
        with open(path + ".tmp", "w") as f:
            f.write(json.dumps(doc, indent=2))
        os.chmod(path + ".tmp", 0o600)
        os.rename(path + ".tmp", path)

    def status(self):
        return json.loads(body_of(curl(self.sock, "http://local/v1/status")))

    def test_serves_before_join_and_follows_node_json(self):
        self.wait_socket()
        doc = self.status()
        self.assertFalse(doc["joined"])
        self.assertEqual(doc["version"], "1.6.0")
        self.assertEqual(doc["os"], "linux")
        self.assertEqual(doc["dataplane"], "kernel")

        self.write_node_json({})
        self.wait_status(lambda doc: "node" in doc)
        doc = self.status()
        self.assertFalse(doc["joined"])
        self.assertEqual(doc["node"], {"id": "node-a", "name": "dev-a", "control_url": "http://127.0.0.1:9"})
        raw = curl(self.sock, "http://local/v1/status")
        self.assertNotIn("secret-token", raw)

        self.write_node_json({"net1": "100.80.0.1"})
        self.wait_status(lambda doc: doc["joined"])
        doc = self.status()
        self.assertTrue(doc["joined"])
        self.assertEqual(doc["networks"], [{"id": "net1", "address": "100.80.0.1"}])

    def test_methods_and_paths(self):
        self.wait_socket()
        post = curl(self.sock, "-X", "POST", "http://local/v1/status")
        self.assertTrue(post.startswith("HTTP/1.1 405"), post)
        self.assertIn("Allow: GET, HEAD", post)
        missing = curl(self.sock, "http://local/v1/other")
        self.assertTrue(missing.startswith("HTTP/1.1 404"), missing)
        head = curl(self.sock, "-I", "http://local/v1/status")
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertEqual(body_of(head), "")


if __name__ == "__main__":
    lab.main(skip_reason())
