"""systemd-resolved inside a test namespace, never on the host.

    with netns.Topology() as topo:
        dev = topo.namespace("dev")
        rns = resolved_ns.ResolvedNamespace(topo, dev, upstream="10.77.1.1")
        rns.start()
        rns.run(["resolvectl", "status"])
        node = rns.popen(["cwent-node", ...], name="node")   # sees the same resolved

The package is not installed: scripts/setup fetches it with apt-get download
and unpacks it with dpkg -x under CACHE (installing it would point the host's
/etc/resolv.conf at a stub that is not running). Here a holder process keeps a
private mount namespace inside the network namespace, with tmpfs on /run/dbus
and /run/systemd, copies of /etc/passwd and /etc/group that carry the
resolve user, a private /etc/resolv.conf (the stub) and resolved.conf; a
private system bus (dbus-daemon) and resolved itself run there. Everything
run through run() and popen() enters both namespaces, with the unpacked
resolvectl first in PATH. All of it ends with the topology.

Also start_nsd(): an authoritative nsd for a test zone, RRL off.
"""

import os
import shutil
import subprocess
import time

import netns

CACHE = os.environ.get("CWENT_RESOLVED_CACHE", "/var/cache/cwent/systemd-resolved")
ROOT = os.path.join(CACHE, "root")
RESOLVED = os.path.join(ROOT, "lib", "systemd", "systemd-resolved")
BIN_DIR = os.path.join(ROOT, "usr", "bin")
RESOLVE_UID = 990

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def skip_reason():
    """Why systemd-resolved cannot run in a namespace here, or None."""
    if not os.access(RESOLVED, os.X_OK) or not os.access(os.path.join(BIN_DIR, "resolvectl"), os.X_OK):
        return "systemd-resolved is not unpacked in %s (scripts/setup does it)" % CACHE
    for tool in ("dbus-daemon", "nsenter", "unshare", "mount"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    return None


class ResolvedNamespace:
    """A network namespace with its own mount namespace, bus and resolved."""

    def __init__(self, topo, ns, upstream):
        self.topo = topo
        self.ns = ns
        self.name = ns.name
        self.upstream = upstream
        self.holder = None
        self.bus = None
        self.resolved = None
        self.env = {"PATH": BIN_DIR + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}
        self.trace = None

    def trace_resolvectl(self):
        """From now on, the resolvectl found in PATH notes each run's
        arguments in self.trace (the harness's own calls are not noted)."""
        d = self.topo.private_dir("trace-" + self.name)
        self.trace = os.path.join(d, "resolvectl.log")
        wrapper = os.path.join(d, "resolvectl")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho "$*" >>%s\nexec %s "$@"\n' % (self.trace, os.path.join(BIN_DIR, "resolvectl")))
        os.chmod(wrapper, 0o755)
        open(self.trace, "w").close()
        self.env["PATH"] = d + ":" + self.env["PATH"]

    def traced(self):
        with open(self.trace) as f:
            return f.read().splitlines()

    def __str__(self):
        return self.name

    def prefix(self):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "--", "env", "PATH=" + self.env["PATH"]]

    def run(self, argv, check=True, timeout=30, input=None):
        argv = [str(a) for a in argv]
        proc = subprocess.run(self.prefix() + argv, capture_output=True, text=True, timeout=timeout, input=input)
        if check and proc.returncode != 0:
            raise netns.CommandError(self.name, argv, proc)
        return proc

    def popen(self, argv, name, env=None, stdout=None):
        full = dict(self.env)
        full.update(env or {})
        return self.topo.start(self.prefix() + [str(a) for a in argv], name, full, stdout)

    def resolvectl(self, *args, check=True):
        return self.run([os.path.join(BIN_DIR, "resolvectl")] + list(args), check=check)

    def start(self):
        topo = self.topo
        d = topo.private_dir("resolved-" + self.name)
        files = {}
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open("/etc/group") as f:
            group = f.read()
        files["passwd"] = passwd.rstrip("\n") + "\nsystemd-resolve:x:%d:%d::/run/systemd:/usr/sbin/nologin\n" % (
            RESOLVE_UID, RESOLVE_UID)
        files["group"] = group.rstrip("\n") + "\nsystemd-resolve:x:%d:\n" % RESOLVE_UID
        files["resolv.conf"] = "nameserver 127.0.0.53\noptions edns0 trust-ad\n"
        files["resolved.conf"] = "[Resolve]\nLLMNR=no\nMulticastDNS=no\nDNSSEC=no\nDNS=%s\n" % self.upstream
        files["bus.conf"] = BUS_CONF
        for name, text in files.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(d, name), 0o644)
        os.chmod(d, 0o755)  # resolved reads its configuration as the resolve user

        self.holder = topo.start(self.ns.prefix() + ["unshare", "--mount", "--propagation", "private",
                                                     "sleep", "infinity"], "mount-holder-" + self.name)
        netns.wait_until(lambda: self._holder_ready(), 10, "the mount namespace of " + self.name)
        steps = [
            ["mount", "-t", "tmpfs", "tmpfs", "/run/dbus"],
            ["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"],
            ["mkdir", "-p", "/run/systemd/resolve", "/run/systemd/resolved.conf.d"],
            ["chown", "%d:%d" % (RESOLVE_UID, RESOLVE_UID), "/run/systemd/resolve"],
            ["cp", os.path.join(d, "resolved.conf"), "/run/systemd/resolved.conf.d/50-test.conf"],
            ["mount", "--bind", os.path.join(d, "passwd"), "/etc/passwd"],
            ["mount", "--bind", os.path.join(d, "group"), "/etc/group"],
            ["mount", "--bind", os.path.join(d, "resolv.conf"), "/etc/resolv.conf"],
        ]
        for argv in steps:
            self.run(argv)
        self.bus = self.popen(["dbus-daemon", "--config-file=" + os.path.join(d, "bus.conf"), "--nofork",
                               "--nopidfile"], "dbus-" + self.name)
        netns.wait_until(lambda: self.bus.poll() is not None or
                         self.run(["test", "-S", "/run/dbus/system_bus_socket"], check=False).returncode == 0,
                         10, "the private system bus")
        assert self.bus.poll() is None, self.bus.log()
        self.start_resolved()

    def _holder_ready(self):
        try:
            with open("/proc/%d/comm" % self.holder.pid) as f:
                return f.read().strip() == "sleep"
        except OSError:
            return self.holder.poll() is not None

    def start_resolved(self):
        self.resolved = self.popen([RESOLVED], "resolved-" + self.name, env={"SYSTEMD_LOG_LEVEL": "info"})
        netns.wait_until(lambda: self.resolved.poll() is not None or
                         self.resolvectl("status", check=False).returncode == 0, 15, "systemd-resolved")
        assert self.resolved.poll() is None, self.resolved.log()

    def stop_resolved(self):
        self.resolved.stop()


NSD_CONF = """server:
  ip-address: {address}
  port: 53
  username: ""
  chroot: ""
  zonesdir: "{dir}"
  database: ""
  pidfile: "{dir}/nsd.pid"
  xfrdfile: "{dir}/xfrd.state"
  zonelistfile: "{dir}/zone.list"
  rrl-ratelimit: 0
  verbosity: 1
remote-control:
  control-enable: no
zone:
  name: {zone}
  zonefile: "{dir}/zone"
"""


def start_nsd(topo, ns, address, zone, records):
    """nsd in ns answering for zone at address; records are zone-file lines
    after the SOA and NS (e.g. "www IN A 192.0.2.80")."""
    d = topo.private_dir("nsd-" + ns.name)
    with open(os.path.join(d, "nsd.conf"), "w") as f:
        f.write(NSD_CONF.format(address=address, dir=d, zone=zone))
    with open(os.path.join(d, "zone"), "w") as f:
        f.write("$ORIGIN %s.\n$TTL 60\n@ IN SOA ns hostmaster 1 3600 600 86400 60\n@ IN NS ns\nns IN A %s\n"
                % (zone, address))
        f.write("".join(r + "\n" for r in records))
    proc = ns.popen(["nsd", "-d", "-c", os.path.join(d, "nsd.conf")], "nsd-" + ns.name)
    deadline = time.monotonic() + 10
    while True:
        probe = ns.run(["dig", "@" + address, "+tries=1", "+time=1", "+short", zone, "SOA"], check=False)
        if probe.returncode == 0 and probe.stdout.strip():
            return proc
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("nsd did not start:\n" + proc.log())
        time.sleep(0.1)
