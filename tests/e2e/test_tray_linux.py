"""The Linux tray against a real node: it shows the node's state read over
the local status socket, a second tray exits at once, and the node's
windows-stop-tray makes it quit through the quit event ("1 quit, 0 ended").

The node finds the trays to stop beside its own program, so both programs
run from copies in one directory."""

import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import test_local_api

CMD = os.environ.get("CWENT_BIN_DIR", "build/asan/cmd")
NODE = os.path.join(CMD, "cwent-node", "cwent-node")
TRAY = os.path.join(CMD, "cwent-tray", "cwent-tray")


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (the node's state directory and quit event belong to root)"
    for p in (NODE, TRAY):
        if not os.path.exists(p):
            return "not built: " + p
    return None


class Lines:
    """A process's standard output, line by line, as it comes."""

    def __init__(self, stream):
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def wait_for(self, pred, timeout):
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.q.get(timeout=max(0.01, end - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            if pred(line):
                return line
        return None


class TrayLinuxTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cwent-tray-")
        os.chmod(self.tmp, 0o700)
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.node_bin = shutil.copy2(NODE, self.bin)
        self.tray_bin = shutil.copy2(TRAY, self.bin)
        self.state = os.path.join(self.tmp, "state")
        self.sock = os.path.join(self.tmp, "run", "node.sock")
        self.log = os.path.join(self.tmp, "node.log")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.tmp, CWENT_TRAY_LANG="en")
        self.env.pop("CWENT_LOCAL_API", None)
        self.procs = []
        self.iface = "cwt%d" % (os.getpid() % 10000)
        self.node = self.start([self.node_bin, "--state-dir", self.state, "--local-api", self.sock,
                                "--wait-for-join", "--dataplane", "kernel",
                                "--interface", self.iface, "--log-file", self.log],
                               stdout=subprocess.DEVNULL)

    def start(self, args, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        p = subprocess.Popen(args, stderr=subprocess.PIPE, text=True, env=self.env, **kw)
        self.procs.append(p)
        return p

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for f in (p.stdout, p.stderr):
                if f is not None:
                    f.close()
        # The kernel dataplane leaves its tunnel up when the node stops; going
        # with the interface ends its WireGuard process too.
        subprocess.run(["ip", "link", "del", self.iface], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.path.exists(self.log):
            with open(self.log) as f:
                sys.stderr.write("--- node log\n" + f.read())
        shutil.rmtree(self.tmp, ignore_errors=True)

    # The node set-up of the local API scenario: the same state directory and
    # socket attributes.
    write_node_json = test_local_api.LocalAPITest.write_node_json
    wait_socket = test_local_api.LocalAPITest.wait_socket

    def test_shows_the_nodes_state_and_quits_on_stop_tray(self):
        self.wait_socket()
        tray = self.start([self.tray_bin, "--local-api", self.sock, "--open-menu"])
        out = Lines(tray.stdout)
        # The first view is the off view; the first poll runs at once and
        # shows the node's not-joined state with its join entry.
        first = out.wait_for(lambda l: l.startswith("icon: "), 10)
        self.assertEqual(first, 'icon: "Corwent\\nThe Corwent service is not running"', out.seen)
        self.assertIsNotNone(out.wait_for(lambda l: l == 'icon: "Corwent\\nNot joined to a network yet"', 10),
                             out.seen)
        self.assertIsNotNone(out.wait_for(lambda l: l == "menu: Join a network…", 5), out.seen)

        # node.json changes; the next polls follow it.
        self.write_node_json({"6bbc7ea77b59909d": "100.80.0.7"})
        self.assertIsNotNone(out.wait_for(lambda l: l.startswith("icon: ") and "Not joined" not in l, 15),
                             out.seen)

        # One tray per log-on: a second one ends at once, silently, with 0.
        second = subprocess.run([self.tray_bin, "--local-api", self.sock], capture_output=True, text=True,
                                env=self.env, timeout=20)
        self.assertEqual((second.returncode, second.stdout, second.stderr), (0, "", ""))

        started = time.time()
        stop = subprocess.run([self.node_bin, "windows-stop-tray"], capture_output=True, text=True,
                              env=self.env, timeout=30)
        self.assertEqual(stop.returncode, 0, stop.stderr)
        self.assertEqual(stop.stdout, "windows-stop-tray: 1 quit, 0 ended\n")
        self.assertEqual(tray.wait(10), 0)
        self.assertLess(time.time() - started, 5)
        self.assertIsNotNone(out.wait_for(lambda l: l == "icon removed", 5), out.seen)
        self.assertEqual(tray.stderr.read(), "")
        self.assertFalse(os.path.exists("/run/corwent/CorwentTrayQuit"), "the quit event was left set")
        self.assertIsNone(self.node.poll(), "the tray never stops the node")


if __name__ == "__main__":
    reason = skip_reason()
    if reason:
        print("skipped:", reason)
        sys.exit(77)
    unittest.main()
