"""Network-namespace harness for the end-to-end scenarios.

    with Topology() as topo:
        inet = topo.namespace("inet")
        dev = topo.namespace("dev")
        topo.link(dev, inet, "10.77.1.2/24", "10.77.1.1/24", names=("up0", "dn1"))
        node = dev.popen(["cwent-node", ...], name="node")
        topo.wait_until(lambda: ..., 20, "the tunnel")

Every namespace, process, WireGuard daemon and temporary file made through a
Topology is removed when the with-block ends, also on an exception, SIGTERM,
SIGHUP or Ctrl+C. Needs root; skip_reason() tells why a machine cannot run it.
"""

import atexit
import os
import shutil
import signal
import subprocess
import unittest
import sys
import tempfile
import time

# Log tail printed per file on failure.
DUMP_LINES = 60


def skip_reason(tools=("ip", "wg", "wireguard-go", "ping")):
    """Why this machine cannot run the scenarios, or None when it can."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in tools:
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    probe = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "ip netns is unavailable: %s" % probe.stderr.strip()
    return None


class CommandError(Exception):
    def __init__(self, where, argv, proc):
        super().__init__("%s: %s exited %d\nstdout: %s\nstderr: %s" % (
            where, " ".join(argv), proc.returncode, proc.stdout.strip(), proc.stderr.strip()))
        self.result = proc


def wait_until(predicate, timeout, what, interval=0.1):
    """Polls predicate() until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


class Process:
    """A background process whose standard output and error go to a log file."""

    def __init__(self, name, argv, log_path, popen):
        self.name = name
        self.argv = argv
        self.log_path = log_path
        self.popen = popen

    @property
    def pid(self):
        return self.popen.pid

    def poll(self):
        return self.popen.poll()

    def wait(self, timeout=None):
        return self.popen.wait(timeout)

    def signal(self, sig):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)

    def stop(self, grace=5.0):
        """SIGTERM, then SIGKILL after grace seconds; gives the exit code."""
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        return self.popen.returncode

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Namespace:
    def __init__(self, topo, role, name):
        self.topo = topo
        self.role = role
        self.name = name

    def __str__(self):
        return self.name

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def run(self, argv, check=True, timeout=30, input=None):
        """Runs argv in the namespace; gives the CompletedProcess (text)."""
        argv = [str(a) for a in argv]
        proc = subprocess.run(self.prefix() + argv, capture_output=True, text=True,
                              timeout=timeout, input=input)
        if check and proc.returncode != 0:
            raise CommandError(self.name, argv, proc)
        return proc

    def popen(self, argv, name, env=None, stdout=None):
        """Starts argv in the background, output to <tmp>/<name>.log unless
        stdout is given (then only standard error goes to the log)."""
        return self.topo.start(self.prefix() + [str(a) for a in argv], name, env, stdout)

    def sysctl(self, key, value):
        self.run(["sysctl", "-q", "-w", "%s=%s" % (key, value)])

    def up(self, iface):
        self.run(["ip", "link", "set", "dev", iface, "up"])


class Topology:
    """Owns namespaces, veth pairs, processes, WireGuard daemons and a temp dir."""

    def __init__(self, tag="cwe"):
        self.run_id = os.getpid()
        self.tag = tag
        self.tmp = None
        self.namespaces = []
        self.processes = []
        self.wg_ifaces = []
        self.extra_logs = []
        self.cleanups = []
        self._closed = False
        self._old_handlers = {}

    # -- life cycle

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="%s-e2e-%d-" % (self.tag, self.run_id))
        atexit.register(self.close)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        return self

    def __exit__(self, *exc):
        self.close()

    def _on_signal(self, signum, frame):
        # Unwinds like Ctrl+C: test runners pass it on (they would record a
        # SystemExit as one failed test and go on), and atexit tears down.
        raise KeyboardInterrupt("signal %d" % signum)

    def close(self):
        if self._closed:
            return
        self._closed = True
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception as e:
                print("teardown: %s" % e, file=sys.stderr)
        for p in reversed(self.processes):
            try:
                p.stop()
            except Exception as e:  # keep tearing down
                print("teardown: stop %s: %s" % (p.name, e), file=sys.stderr)
        for iface, ns in reversed(self.wg_ifaces):
            self._remove_wireguard(iface, ns)
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns.name], capture_output=True)
        if self.tmp and not os.environ.get("CWENT_E2E_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
        for sig, old in self._old_handlers.items():
            signal.signal(sig, old)
        self._old_handlers = {}
        atexit.unregister(self.close)

    # -- building

    def ns_name(self, role):
        return "%s-%s-%d" % (self.tag, role, self.run_id)

    def namespace(self, role):
        ns = Namespace(self, role, self.ns_name(role))
        subprocess.run(["ip", "netns", "add", ns.name], check=True, capture_output=True)
        self.namespaces.append(ns)
        ns.up("lo")
        return ns

    def link(self, ns_a, ns_b, addr_a, addr_b, names=("up0", "up0")):
        """A veth pair between two namespaces, addresses as "A.B.C.D/len", both up."""
        name_a, name_b = names
        for n in names:
            if n.startswith(("veth", "tun", "wg", "lo")):
                raise ValueError("underlay name %r has a prefix the node skips" % n)
        subprocess.run(["ip", "-n", ns_a.name, "link", "add", name_a, "type", "veth",
                        "peer", "name", name_b, "netns", ns_b.name],
                       check=True, capture_output=True)
        for ns, name, addr in ((ns_a, name_a, addr_a), (ns_b, name_b, addr_b)):
            ns.run(["ip", "address", "add", addr, "dev", name])
            ns.up(name)

    def iface_name(self, letter):
        """A WireGuard interface name unique to this run (the UAPI socket
        directory is shared by all namespaces)."""
        return "ce%s%d" % (letter, self.run_id)

    def track_wireguard(self, iface, ns):
        """Removes the wireguard-go daemon serving iface at teardown."""
        self.wg_ifaces.append((iface, ns))

    def tmp_path(self, name):
        return os.path.join(self.tmp, name)

    def private_dir(self, name):
        """A fresh root-owned directory, mode 0700."""
        path = self.tmp_path(name)
        os.mkdir(path, 0o700)
        os.chmod(path, 0o700)
        return path

    def start(self, argv, name, env=None, stdout=None):
        log_path = self.tmp_path("%s.log" % name)
        log = open(log_path, "w")
        try:
            full_env = dict(os.environ)
            full_env.update(env or {})
            popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=stdout if stdout is not None else log,
                                     stderr=log, env=full_env,
                                     text=stdout is not None)
        finally:
            log.close()
        p = Process(name, argv, log_path, popen)
        self.processes.append(p)
        return p

    def on_close(self, fn):
        """fn() runs first at teardown (servers started outside start())."""
        self.cleanups.append(fn)

    def add_log(self, path, title=None):
        """Another file printed by dump()."""
        self.extra_logs.append((title or os.path.basename(path), path))

    wait_until = staticmethod(wait_until)

    # -- diagnostics

    def dump(self, out=sys.stderr, extra=()):
        """Prints the tails of all logs; extra is a list of (title, text)."""
        files = [(p.name, p.log_path) for p in self.processes] + self.extra_logs
        for title, path in files:
            try:
                with open(path, errors="replace") as f:
                    lines = f.readlines()
            except OSError:
                continue
            print("---- %s (%s, last %d lines)" % (title, path, DUMP_LINES), file=out)
            out.write("".join(lines[-DUMP_LINES:]))
        for title, text in extra:
            print("---- %s" % title, file=out)
            out.write(text if text.endswith("\n") else text + "\n")
        out.flush()

    # -- teardown helpers

    def _remove_wireguard(self, iface, ns):
        for pid in wireguard_daemons(iface):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 3
        while wireguard_daemons(iface) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in wireguard_daemons(iface):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(["ip", "-n", ns.name, "link", "del", iface], capture_output=True)
        try:
            os.unlink("/var/run/wireguard/%s.sock" % iface)
        except FileNotFoundError:
            pass


def wireguard_daemons(iface):
    """PIDs of the wireguard-go processes serving exactly this interface."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        argv = [a.decode(errors="replace") for a in argv if a]
        if len(argv) >= 2 and os.path.basename(argv[0]) == "wireguard-go" and argv[-1] == iface:
            pids.append(int(entry))
    return pids


class TopologyTestCase(unittest.TestCase):
    """A test class over one Topology built once: TAG names it, skip_reason()
    may skip the class, build() fills it; torn down after the last test and
    on a failed build (after its dump)."""

    TAG = "cwt"

    @classmethod
    def skip_reason(cls):
        return None

    @classmethod
    def setUpClass(cls):
        reason = cls.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.topo = Topology(tag=cls.TAG).__enter__()
        try:
            cls.build()
        except BaseException:
            cls.topo.dump()
            cls.topo.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.topo.close()


def main(reason):
    """Runs the calling module's tests; exits 77 when they passed only by
    being skipped for reason (None: the machine can run them)."""
    prog = unittest.main(exit=False, verbosity=2 if "-v" in sys.argv else 1)
    ok = prog.result.wasSuccessful()
    if ok and reason:
        print("SKIP: %s" % reason)
        sys.exit(77)
    sys.exit(0 if ok else 1)
