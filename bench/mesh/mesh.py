#!/usr/bin/env python3
"""One network of N devices in the NAT laboratory: the body of bench/mesh/run.

Every device runs `cwent-node --dataplane userspace --path-mode auto
--path-probe-interval 10s` (sync interval 10 s, no advertised endpoint),
behind a NAT shared by at most four devices on one LAN: three quarters of the
devices behind endpoint-independent NATs, a quarter behind endpoint-dependent
ones (tests/e2e/natlab.py's rules). The test control server and the test
relay run in an "internet" namespace of their own.

    inet: lo 192.0.2.1 (control :8080, relay :3478), 192.0.2.2 (reflector)
      nK 203.0.113.(4K+1)/30 -- up0 203.0.113.(4K+2)/30  natK  lan0 (bridge) 10.K.0.1/24
                                                           lpJ -- up0 10.K.0.(2+J)/24 devI

Each device listens on its own port (51821 + its place on the LAN), so that
an endpoint-independent NAT keeps every device's port on the outside.

Which path a pair ends on, as the punching realises it: direct when both
devices sit behind the same NAT (their LAN candidates answer) or both behind
endpoint-independent NATs (the punch opens both mappings); the relay when
either side is behind an endpoint-dependent NAT of its own (its mapping
towards the peer is a new port the punch never learns). tests/e2e/demo.py
expects the same of its three one-device sites.

usage: mesh.py BIN_DIR N [--idle SECONDS] [--settle SECONDS]
Prints one table; exits 77 when the laboratory cannot run here, 1 when a
measurement could not be taken.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "relay"))

import lab  # noqa: E402
import natlab  # noqa: E402
import netns  # noqa: E402
from relay_testkit import read_counts  # noqa: E402

CONTROL_IP = natlab.CONTROL_IP
RELAY = natlab.RELAY
REFLECTOR = natlab.REFLECTOR
CONTROL_URL = natlab.CONTROL_URL
NETWORK = "mesh"
CIDR = "100.80.0.0/22"
TICKET_SECRET = "mesh-bench-secret"
BASE_PORT = 51821
PER_NAT = 4
SYNC = "10s"
PROBE = "10s"
LINE_TIME = re.compile(r"^cwent-node (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)$")
PASS_LINE = "reconciled interface="
HZ = os.sysconf("SC_CLK_TCK")


def log(msg):
    print("mesh: %s" % msg, file=sys.stderr, flush=True)


def plan(n):
    """The devices' NATs: [(nat index, kind, place on its LAN)] by device,
    three quarters (rounded up) behind endpoint-independent NATs."""
    eim = n - n // 4
    out, nat = [], 0
    for kind, count in (("eim", eim), ("edm", n - eim)):
        for i in range(count):
            out.append((nat + i // PER_NAT, kind, i % PER_NAT))
        nat += (count + PER_NAT - 1) // PER_NAT
    return out


class Mesh(lab.World):
    def __init__(self, n, bin_dir):
        self.n = n
        self.topo = netns.Topology(tag="cmb")
        self.node_bin = os.path.join(bin_dir, "cwent-node", "cwent-node")
        self.plan = plan(n)
        self.devs = []
        self.control = None

    def _build(self):
        topo = self.topo
        self.inet = topo.namespace("inet")
        self.inet.sysctl("net.ipv4.ip_forward", 1)
        for ip in (CONTROL_IP, natlab.REFLECTOR_IP):
            self.inet.run(["ip", "address", "add", ip + "/32", "dev", "lo"])
        nats = {}
        for nat_index, kind, _ in self.plan:
            if nat_index in nats:
                continue
            inner, public = "203.0.113.%d" % (4 * nat_index + 1), "203.0.113.%d" % (4 * nat_index + 2)
            ns = topo.namespace("nat%d" % nat_index)
            topo.link(self.inet, ns, inner + "/30", public + "/30", names=("n%d" % nat_index, "up0"))
            ns.run(["ip", "route", "add", "default", "via", inner])
            ns.sysctl("net.ipv4.ip_forward", 1)
            ns.run(["ip", "link", "add", "lan0", "type", "bridge"])
            ns.run(["ip", "address", "add", "10.%d.0.1/24" % (nat_index + 1), "dev", "lan0"])
            ns.up("lan0")
            ns.run(["nft", "-f", "-"], input=natlab.nat_rules(kind))
            nats[nat_index] = (ns, public)
        self.relay_counts = topo.tmp_path("relay-counts.json")
        self.relay = lab.start_relay(self.inet, [RELAY, REFLECTOR], TICKET_SECRET,
                                     extra=["--counts", self.relay_counts, "--quiet"])
        self.control = lab.start_control(topo, self.inet, "%s:%d" % (CONTROL_IP, natlab.CONTROL_PORT),
                                         ticket_secret=TICKET_SECRET)
        self.admin = self.control.admin
        self.admin.create_network(NETWORK, cidr=CIDR)
        self.admin.set_relay(RELAY, reflectors=[REFLECTOR])
        for i, (nat_index, kind, place) in enumerate(self.plan):
            nat, public = nats[nat_index]
            ns = topo.namespace("d%d" % i)
            lan_ip = "10.%d.0.%d" % (nat_index + 1, 2 + place)
            port = "lp%d" % place
            subprocess.run(["ip", "-n", nat.name, "link", "add", port, "type", "veth", "peer", "name", "up0",
                            "netns", ns.name], check=True, capture_output=True)
            nat.run(["ip", "link", "set", port, "master", "lan0"])
            nat.up(port)
            ns.run(["ip", "address", "add", lan_ip + "/24", "dev", "up0"])
            ns.up("up0")
            ns.run(["ip", "route", "add", "default", "via", "10.%d.0.1" % (nat_index + 1)])
            dev = lab.Device("m%d" % i, ns, lan_ip, public, port=BASE_PORT + place)
            dev.nat, dev.kind, dev.index = nat_index, kind, i
            lab.enroll(self.admin, topo, dev, NETWORK, CONTROL_URL)
            self.devs.append(dev)

    # -- nodes

    def start(self, dev):
        dev.runs += 1
        dev.log_file = self.topo.tmp_path("node-%s-%d.log" % (dev.letter, dev.runs))
        dev.proc = dev.ns.popen([
            self.node_bin, "--dataplane", "userspace", "--path-mode", "auto", "--dns=false",
            "--state-dir", dev.state_dir, "--interface", dev.iface, "--listen-port", dev.port,
            "--local-api", "off", "--sync-interval", SYNC, "--path-probe-interval", PROBE,
            "--log-file", dev.log_file,
        ], name="node-%s-%d-out" % (dev.letter, dev.runs))
        dev.started = time.monotonic()

    def stop(self, dev, timeout=25):
        """SIGTERM; (seconds to exit or None, exit code, what is left behind)."""
        start = time.monotonic()
        dev.proc.signal(signal.SIGTERM)
        try:
            code = dev.proc.wait(timeout)
            took = time.monotonic() - start
        except subprocess.TimeoutExpired:
            dev.proc.popen.kill()
            code, took = dev.proc.wait(), None
        return took, code, self.leftovers(dev)

    def leftovers(self, dev):
        left = []
        if dev.ns.run(["ip", "link", "show", dev.iface], check=False).returncode == 0:
            left.append("interface")
        if dev.iface in dev.ns.run(["ip", "-4", "route", "show"], check=False).stdout:
            left.append("routes")
        if os.path.exists("/var/run/wireguard/%s.sock" % dev.iface):
            left.append("socket")
        return left

    # -- looking at the nodes

    def paths(self):
        """{device index: {peer node ID: path-state record}}."""
        return {d.index: d.path_state() for d in self.devs}

    @staticmethod
    def want(x, y):
        return "direct" if x.nat == y.nat or (x.kind == "eim" and y.kind == "eim") else "relay"

    def pairs(self):
        return [(x, y) for i, x in enumerate(self.devs) for y in self.devs[i + 1:]]

    def matching(self, states):
        """The pairs that hold the path of their NAT classes on both sides."""
        ok = []
        for x, y in self.pairs():
            w = self.want(x, y)
            sx, sy = states[x.index].get(y.node_id) or {}, states[y.index].get(x.node_id) or {}
            if sx.get("selected") == w and sy.get("selected") == w:
                ok.append((x, y))
        return ok

    def split(self, states):
        """Pairs whose leader holds direct while the follower is on the relay."""
        out = []
        for x, y in self.pairs():
            sx, sy = states[x.index].get(y.node_id) or {}, states[y.index].get(x.node_id) or {}
            for lead, follow in ((sx, sy), (sy, sx)):
                if lead.get("role") == "authority" and lead.get("selected") == "direct" and \
                        follow.get("selected") == "relay":
                    out.append((x, y))
        return out

    def both_direct(self, states):
        return [(x, y) for x, y in self.pairs()
                if (states[x.index].get(y.node_id) or {}).get("selected") == "direct"
                and (states[y.index].get(x.node_id) or {}).get("selected") == "direct"]

    def relay_counts_now(self):
        return read_counts(lambda: self.relay.signal(signal.SIGUSR1), self.relay_counts)

    @staticmethod
    def proc_stat(dev):
        """(CPU seconds, resident MiB, threads) of the node process."""
        pid = dev.proc.pid
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / HZ
        rss = threads = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        return cpu, rss, threads

    @staticmethod
    def pass_times(dev):
        """The wall times (s since the epoch, whole seconds) of the run's passes."""
        out = []
        for line in dev.node_log().splitlines():
            m = LINE_TIME.match(line)
            if m and m.group(2).startswith(PASS_LINE):
                out.append(time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S")))
        return out


def ping_once(src, dst):
    return src.ns.run(["ping", "-n", "-q", "-c", "1", "-W", "1", dst.overlay], check=False,
                      timeout=15).returncode == 0


# Pings in flight at once: at 99 devices an unbounded harness (a ping process
# per sampled pair every half second while paths settle) loaded the machine
# more than the nodes did.
PING_WIDTH = 16
START_WAVE = 20


def reach_sample(mesh, sample, t0, timeout):
    """Seconds from t0 until each sampled pair answered a ping, both ways.
    Rounds over the pairs not yet reached, PING_WIDTH pings at a time; a
    pair's time is that of its second direction's answer."""
    got = {}
    todo = {pair: [(pair[0], pair[1]), (pair[1], pair[0])] for pair in sample}
    deadline = time.monotonic() + timeout

    def one(src, dst):
        ok = ping_once(src, dst)
        return ok, time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(PING_WIDTH) as pool:
        while todo and time.monotonic() < deadline:
            jobs = {pair: pool.submit(one, *dirs[0]) for pair, dirs in todo.items()}
            for pair, job in jobs.items():
                ok, at = job.result()
                if not ok:
                    continue
                todo[pair].pop(0)
                if not todo[pair]:
                    got[pair] = at - t0
                    del todo[pair]
            time.sleep(0.5)
    return got


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def fmt(x, unit="s", digits=1):
    return "-" if x is None else ("%.*f %s" % (digits, x, unit)).strip()


def keep_logs(mesh, where):
    os.makedirs(where, exist_ok=True)
    for name in os.listdir(mesh.topo.tmp):
        if name.endswith(".log"):
            shutil.copy(os.path.join(mesh.topo.tmp, name), where)
    for dev in mesh.devs:
        text = dev.state_file("path-state.json")
        if text:
            with open(os.path.join(where, "path-state-%s.json" % dev.letter), "w") as f:
                f.write(text)


def run(n, bin_dir, idle, settle, keep=None):
    rows = []

    def row(what, value, target=""):
        rows.append((what, value, target))

    with Mesh(n, bin_dir) as mesh:
        try:
            return measure(mesh, n, idle, settle, row)
        except BaseException:
            mesh.dump()
            raise
        finally:
            for dev in mesh.devs:
                if dev.proc is not None and dev.proc.poll() is None:
                    dev.proc.stop(25)
            if keep:
                keep_logs(mesh, os.path.join(keep, str(n)))
            print_table(n, rows)


def measure(mesh, n, idle, settle, row):
    devs = mesh.devs
    npairs = len(mesh.pairs())
    log("%d devices (%d behind endpoint-dependent NATs), %d NATs, %d pairs" % (
        n, sum(d.kind == "edm" for d in devs), len({d.nat for d in devs}), npairs))
    # A wave a second: a hundred first passes at one instant measure the
    # control's accept queue more than the nodes.
    for i, dev in enumerate(devs):
        if i and i % START_WAVE == 0:
            time.sleep(1)
        mesh.start(dev)
    t0 = time.monotonic()
    rng = random.Random(n)
    sample = rng.sample(mesh.pairs(), min(npairs, 2 * n))

    # Paths and reachability at once: the pings run beside the path poll.
    reached = {}
    pinger = threading.Thread(target=lambda: reached.update(reach_sample(mesh, sample, t0, settle)))
    pinger.start()
    matched_at, at15, first_ok = None, None, {}
    while time.monotonic() - t0 < settle:
        for dev in devs:
            lab.check_running(dev)
        ok = mesh.matching(mesh.paths())
        el = time.monotonic() - t0
        for pair in ok:
            first_ok.setdefault(pair, el)
        if at15 is None and el >= 15:
            at15 = len(ok)
        if len(ok) == npairs:
            matched_at = el
            break
        time.sleep(1)
    late = sorted(first_ok.items(), key=lambda kv: -kv[1])[:8]
    log("last pairs to match: %s" % ", ".join("%s(%s)-%s(%s) %.0f s" % (x.letter, x.kind, y.letter, y.kind, t)
                                               for (x, y), t in late))
    pinger.join()
    times = sorted(reached.values())
    row("sample reached (ping both ways)", "%d/%d pairs, last %s, median %s" % (
        len(times), len(sample), fmt(times[-1] if times else None),
        fmt(statistics.median(times) if times else None)))
    row("paths match the NAT classes", "%s after the last start (%s/%d at 15 s)" % (
        fmt(matched_at), "-" if at15 is None else at15, npairs), "within 60 s (at 40 devices)")
    if matched_at is None:
        states = mesh.paths()
        wrong = [(x.letter, y.letter, mesh.want(x, y),
                  (states[x.index].get(y.node_id) or {}).get("selected"),
                  (states[y.index].get(x.node_id) or {}).get("selected"))
                 for x, y in mesh.pairs()
                 if {(states[x.index].get(y.node_id) or {}).get("selected"),
                     (states[y.index].get(x.node_id) or {}).get("selected")} != {mesh.want(x, y)}]
        log("pairs off their class after %d s (first 20 of %d): %s" % (settle, len(wrong), wrong[:20]))

    # Idle: CPU, memory and threads per node, and what the relay forwards
    # for pairs that both hold direct.
    log("idle for %d s" % idle)
    before = {d.index: mesh.proc_stat(d) for d in devs}
    counts0 = mesh.relay_counts_now()
    time.sleep(idle)
    counts1 = mesh.relay_counts_now()
    after = {d.index: mesh.proc_stat(d) for d in devs}
    states = mesh.paths()
    cpu = [(after[i][0] - before[i][0]) * 60 / idle for i in after]
    rss = [after[i][1] for i in after]
    thr = [after[i][2] for i in after]
    direct_pairs = mesh.both_direct(states)
    ids = {d.node_id: d for d in devs}
    leaked = 0
    leaked_pairs = set()
    for key, c in counts1.items():
        a, b = key.split()
        if a not in ids or b not in ids:
            continue
        was = counts0.get(key, {})
        delta = c.get("data", 0) + c.get("other", 0) - was.get("data", 0) - was.get("other", 0)
        x, y = sorted((ids[a], ids[b]), key=lambda d: d.index)
        if delta > 0 and (x, y) in direct_pairs:
            leaked += delta
            leaked_pairs.add((x.letter, y.letter))
    split = mesh.split(states)
    row("split pairs (leader direct, follower relay)", "%d of %d" % (len(split), npairs), "0")
    row("relay packets of direct pairs (%d s idle)" % idle, "%d (%d of %d direct pairs)" % (
        leaked, len(leaked_pairs), len(direct_pairs)), "0")
    row("per-node CPU at idle", "%.2f CPU-s/min mean, %.2f max" % (statistics.mean(cpu), max(cpu)))
    row("per-node memory at idle", "%.1f MiB mean, %.1f max" % (statistics.mean(rss), max(rss)))
    row("per-node threads at idle", "%.1f mean, %d max" % (statistics.mean(thr), max(thr)))

    # The pass gap, over the whole run so far.
    all_gaps, worst_at = [], None
    for d in devs:
        times = mesh.pass_times(d)
        for g, at in zip(gaps(times), times):
            all_gaps.append(g)
            if worst_at is None or g > worst_at[0]:
                worst_at = (g, d.letter, time.strftime("%H:%M:%S", time.localtime(at)))
    worst = max(all_gaps) if all_gaps else None
    if worst_at:
        log("longest pass gap: %d s on %s after its pass at %s" % worst_at)
    row("pass gap (log, whole seconds)", "max %s, median %s" % (
        fmt(worst, digits=0), fmt(statistics.median(all_gaps) if all_gaps else None, digits=0)), "at most 20 s")

    # The node that leads the most peers, restarted.
    leads = {d.index: sum((s or {}).get("role") == "authority" for s in states[d.index].values()) for d in devs}
    top = max(devs, key=lambda d: leads[d.index])
    took, code, left = mesh.stop(top)
    mesh.start(top)
    first = None
    while time.monotonic() - top.started < 120:
        lab.check_running(top)
        if PASS_LINE in top.node_log():
            first = time.monotonic() - top.started
            break
        time.sleep(0.1)
    row("first pass after a restart", "%s (%s leads %d peers)" % (fmt(first), top.letter, leads[top.index]),
        "within 15 s")

    # Every node stopped with SIGTERM, eight at a time.
    stops = [(top.letter, took, code, left)]
    rest = [d for d in devs if d is not top]
    for k in range(0, len(rest), 8):
        group = rest[k:k + 8]
        results = {}
        threads = [threading.Thread(target=lambda d=d: results.__setitem__(d.letter, mesh.stop(d))) for d in group]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stops += [(d.letter,) + results[d.letter] for d in group]
    slow = [s for s in stops if s[1] is None or s[1] >= 5]
    bad = [s for s in stops if s[2] != 0 or s[3]]
    durations = [s[1] for s in stops if s[1] is not None]
    row("stop (SIGTERM to exit)", "max %s, mean %s; %d of %d past 5 s; %d with exit != 0 or leftovers" % (
        fmt(max(durations) if durations else None, digits=2), fmt(statistics.mean(durations), digits=2),
        len(slow), len(stops), len(bad)), "every stop within 5 s")
    for s in slow + bad:
        log("stop of %s: %s s, exit %s, left %s" % s)
    return {"n": n, "cpu": statistics.mean(cpu), "rss": statistics.mean(rss), "threads": statistics.mean(thr),
            "matched": matched_at, "gap": worst, "first": first, "split": len(split), "leaked": leaked,
            "stops": durations}


def print_table(n, rows):
    print("== %d devices, userspace, auto, probe interval %s, sync %s" % (n, PROBE, SYNC))
    width = max((len(r[0]) for r in rows), default=10)
    for what, value, target in rows:
        print("%-*s  %s%s" % (width, what, value, ("   [target: %s]" % target) if target else ""))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("n", type=int)
    ap.add_argument("--idle", type=int, default=60)
    ap.add_argument("--settle", type=int, default=240)
    ap.add_argument("--json", help="write the per-node figures here")
    ap.add_argument("--keep", help="copy the logs and path states into DIR/<n> at the end")
    args = ap.parse_args()
    reason = natlab.skip_reason()
    if reason:
        print("SKIP: " + reason, file=sys.stderr)
        return 77
    result = run(args.n, os.path.abspath(args.bin_dir), args.idle, args.settle, args.keep)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
