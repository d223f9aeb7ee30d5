"""The node's local status API, end to end: served before any join, read with
curl over the unix socket, following node.json, refusing other methods."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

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
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cwent-lapi-")
        os.chmod(self.tmp, 0o700)
        self.state = os.path.join(self.tmp, "state")
        self.sock = os.path.join(self.tmp, "run", "node.sock")
        self.log = os.path.join(self.tmp, "node.log")
        self.node = subprocess.Popen(
            [BIN, "--state-dir", self.state, "--local-api", self.sock, "--wait-for-join", "--dataplane", "kernel",
             "--interface", "cwl%d" % (os.getpid() % 10000), "--log-file", self.log],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        if self.node.poll() is None:
            self.node.send_signal(signal.SIGTERM)
            try:
                self.node.wait(10)
            except subprocess.TimeoutExpired:
                self.node.kill()
        if os.path.exists(self.log):
            sys.stderr.write("--- node log\n" + open(self.log).read())
        shutil.rmtree(self.tmp, ignore_errors=True)

    def wait_socket(self):
        end = time.time() + 20
        while time.time() < end:
            if os.path.exists(self.sock):
                return
            time.sleep(0.05)
        self.fail("the node did not serve %s" % self.sock)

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
        end = time.time() + 5
        while time.time() < end and "node" not in self.status():
            time.sleep(0.1)
        doc = self.status()
        self.assertFalse(doc["joined"])
        self.assertEqual(doc["node"], {"id": "node-a", "name": "dev-a", "control_url": "http://127.0.0.1:9"})
        raw = curl(self.sock, "http://local/v1/status")
        self.assertNotIn("secret-token", raw)

        self.write_node_json({"net1": "100.80.0.1"})
        end = time.time() + 5
        while time.time() < end and not self.status()["joined"]:
            time.sleep(0.1)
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
    reason = skip_reason()
    if reason:
        print("skipped:", reason)
        sys.exit(77)
    unittest.main()
