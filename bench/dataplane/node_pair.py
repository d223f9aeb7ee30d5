#!/usr/bin/env python3
"""The node-level row of bench/dataplane/run: two `cwent-node --dataplane
userspace` devices (engine, overlay socket and our WireGuard device) in the
namespace laboratory of tests/e2e/natlab.py, enrolled through the test control
server, direct path mode. Measures one iperf3 TCP stream between the overlay
addresses and the ping round trip, and prints "<Mbit/s> <ms>".

usage: node_pair.py BIN_DIR SECONDS PINGS   (BIN_DIR: a build's cmd/ directory)
Needs root; exits 77 when the laboratory cannot run here.
"""

import json
import os
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


def main():
    bin_dir, seconds, pings = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.environ["CWENT_BIN_DIR"] = os.path.abspath(bin_dir)
    import natlab  # noqa: E402
    import test_userspace  # noqa: E402

    reason = natlab.skip_reason()
    if reason:
        print("SKIP: " + reason, file=sys.stderr)
        return 77

    pair = test_userspace.Scenario(coturn=False, tag="cwb")  # no coturn: nothing here asks for it
    try:
        a, b = pair.a, pair.b
        pair.start(a, "direct")
        pair.start(b, "direct")
        pair.wait_ping(30)
        server = b.ns.popen(["iperf3", "-s", "-1", "-B", b.overlay], name="iperf3-server")
        try:
            # Until the server listens: a refused connection is a report with
            # an "error" and no sums.
            for _ in range(50):
                out = a.ns.run(["iperf3", "-c", b.overlay, "-t", seconds, "-J", "--connect-timeout", 3000],
                               check=False, timeout=seconds + 30).stdout
                report = json.loads(out or "{}")
                if "sum_received" in report.get("end", {}):
                    break
                time.sleep(0.2)
            else:
                raise RuntimeError("iperf3 through the tunnel gave no measurement: " + out)
        finally:
            server.signal(15)
        mbps = report["end"]["sum_received"]["bits_per_second"] / 1e6
        ping = a.ns.run(["ping", "-n", "-q", "-c", pings, "-i", "0.05", b.overlay], timeout=pings + 20).stdout
        m = re.search(r"= [\d.]+/([\d.]+)/", ping)
        if not m:
            raise RuntimeError("no round trip in: " + ping)
        print("%.1f %s" % (mbps, m.group(1)))
        return 0
    except BaseException:
        pair.dump()
        raise
    finally:
        for dev in (pair.a, pair.b):
            if dev.proc is not None:
                pair.stop(dev)
        pair.close()


if __name__ == "__main__":
    sys.exit(main())
