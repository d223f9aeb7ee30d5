"""Memory under churn: one device leaves and rejoins a network many times
while the others run; prints the others' resident memory at the start, after
half the cycles and at the end.

Four devices on routed links (tests/e2e's RoutedLab), every node
`cwent-node --dataplane userspace --path-mode auto` with the test relay; device D is removed from
the network at the control and added back (a new address each time), and its
node.json follows, as a leave and a join do. A cycle ends when every other
device's WireGuard device holds D again.

usage: python3 bench/mesh/churn.py BIN_DIR [--cycles N]   (root; exit 77 when skipped)
Not part of CI.
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import lab  # noqa: E402
import netns  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def peers(dev):
    out = dev.ns.run(["wg", "show", dev.iface, "peers"], check=False, timeout=10).stdout
    return set(out.split())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("--cycles", type=int, default=200)
    args = ap.parse_args()
    reason = netns.skip_reason(tools=lab.TOOLS)
    if reason:
        print("SKIP: " + reason, file=sys.stderr)
        return 77
    os.environ["CWENT_BIN_DIR"] = os.path.abspath(args.bin_dir)
    with lab.RoutedLab(tag="chn", devices="abcd", relay=True) as world:
        devs = [world.a, world.b, world.c, world.d]
        for dev in devs:
            world.start_node(dev, "--dataplane", "userspace", "--path-mode", "auto", "--dns=false", sync="2s")
        d, others = world.d, devs[:3]

        def wait(pred, what, timeout=60):
            try:
                netns.wait_until(pred, timeout, what, 0.2)
            except TimeoutError:
                world.dump()
                raise

        def d_key():
            return lab.wg_dump(d.ns, d.iface)[0]["public_key"]
        wait(lambda: all(len(peers(o)) == 3 for o in others), "the mesh")
        key = d_key()
        pids = {o.letter: o.proc.pid for o in others}  # ip netns exec execs the node
        samples = {0: {l: rss_kib(p) for l, p in pids.items()}}
        start = time.monotonic()
        for cycle in range(1, args.cycles + 1):
            world.admin.remove_member(lab.NETWORK, d.node_id)
            wait(lambda: all(key not in peers(o) for o in others), "D gone (cycle %d)" % cycle)
            lab.join(world.admin, d, lab.NETWORK, lab.CONTROL_URL)
            wait(lambda: all(key in peers(o) for o in others), "D back (cycle %d)" % cycle)
            if cycle in (args.cycles // 2, args.cycles):
                samples[cycle] = {l: rss_kib(p) for l, p in pids.items()}
        took = time.monotonic() - start
        half, end = args.cycles // 2, args.cycles
        print("== churn: %d leave-and-rejoin cycles of one device in %.0f s" % (args.cycles, took))
        for l in sorted(pids):
            print("node %s RSS: %.1f MiB at start, %.1f after %d cycles, %.1f after %d (last %d cycles: %+.0f KiB)" % (
                l, samples[0][l] / 1024, samples[half][l] / 1024, half, samples[end][l] / 1024, end, end - half,
                samples[end][l] - samples[half][l]))
        print(json.dumps(samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
