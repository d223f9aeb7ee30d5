"""DNS probes for the names scenario, run inside a namespace.

    python3 dns_probe.py probe SERVER SRC
        Sends a fixed list of malformed queries to SERVER:53 over a UDP socket
        and, for what a socket cannot send (fragments, wrong UDP lengths), over
        a raw IPv4 socket from SRC; then 20000 random payloads; then one good
        query. Prints {case name: response code, or null for no reply}.
    python3 dns_probe.py sniff IFACE OUT
        Counts the IPv4 packets seen on IFACE until SIGTERM, then writes
        {"ipv4", "icmp", "udp53", "udp5353"} counts as JSON to OUT.
"""

import json
import os
import random
import select
import signal
import socket
import struct
import sys


def question(name, qtype=1, qclass=1):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0" + struct.pack(">HH", qtype, qclass)


def header(id_, flags, qd, an=0, ns=0, ar=0):
    return struct.pack(">HHHHHH", id_, flags, qd, an, ns, ar)


GOOD = "b.home.cwent.internal"


def wait_reply(sock, want_id, timeout):
    """The response code of the reply with want_id, or None."""
    while True:
        ready, _, _ = select.select([sock], [], [], timeout)
        if not ready:
            return None
        data = sock.recv(4096)
        if len(data) >= 12 and struct.unpack(">H", data[:2])[0] == want_id:
            return data[3] & 0x0F


def udp_cases(server):
    q = question(GOOD)
    cases = {
        "eleven bytes": b"\x12\x34" + b"\0" * 9,
        "response flag set": header(0x1235, 0x8100, 1) + q,
        "two questions": header(0x1236, 0x0100, 2) + q + q,
        "compression loop": header(0x1237, 0x0100, 1) + b"\xc0\x0c" + struct.pack(">HH", 1, 1),
        "label overrun": header(0x1238, 0x0100, 1) + b"\x3fabc",
        "opcode 2": header(0x1239, 0x1100, 1) + q,
        "good over udp": header(0x123A, 0x0100, 1) + q,
    }
    out = {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((server, 53))
        for name, msg in cases.items():
            s.send(msg)
            out[name] = wait_reply(s, struct.unpack(">H", msg[:2])[0], 1.0)
    return out


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip_udp(src, dst, sport, payload, frag=0, udp_len=None):
    ulen = 8 + len(payload) if udp_len is None else udp_len
    udp = struct.pack(">HHHH", sport, 53, ulen, 0) + payload
    total = 20 + len(udp)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 0x4242, frag, 64, 17, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack(">H", checksum(ip)) + ip[12:]
    return ip + udp


def raw_cases(server, src):
    out = {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx, \
            socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
        rx.bind((src, 0))
        sport = rx.getsockname()[1]
        cases = [
            ("good over raw", {}),
            ("more fragments", {"frag": 0x2000}),
            ("fragment offset", {"frag": 0x0004}),
            ("udp length beyond payload", {"udp_len": 200}),
            ("udp length under 8", {"udp_len": 6}),
        ]
        for i, (name, kw) in enumerate(cases):
            id_ = 0x2000 + i
            msg = header(id_, 0x0100, 1) + question(GOOD)
            raw.sendto(ip_udp(src, server, sport, msg, **kw), (server, 0))
            out[name] = wait_reply(rx, id_, 1.0)
    return out


def random_payloads(server, count):
    rng = random.Random(1234)
    good = header(0, 0x0100, 1) + question(GOOD)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setblocking(False)
        s.connect((server, 53))
        for i in range(count):
            if i % 2:
                msg = bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 80)))
            else:
                msg = bytearray(good)
                for _ in range(rng.randrange(1, 5)):
                    msg[rng.randrange(len(msg))] = rng.getrandbits(8)
                msg = bytes(msg[:rng.randrange(len(msg) + 1)] if rng.random() < 0.25 else msg)
            try:
                s.send(msg)
            except (BlockingIOError, ConnectionRefusedError):
                pass
            try:
                while True:
                    s.recv(4096)
            except (BlockingIOError, ConnectionRefusedError):
                pass


def sniff(iface, out_path):
    counts = {"ipv4": 0, "icmp": 0, "udp53": 0, "udp5353": 0}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    with socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003)) as s:
        s.bind((iface, 0))
        print("sniffing", flush=True)
        while not stop:
            ready, _, _ = select.select([s], [], [], 0.1)
            if not ready:
                continue
            pkt = s.recv(65536)
            if len(pkt) < 20 or pkt[0] >> 4 != 4:
                continue
            counts["ipv4"] += 1
            ihl = (pkt[0] & 0x0F) * 4
            if pkt[9] == 1:
                counts["icmp"] += 1
            elif pkt[9] == 17 and len(pkt) >= ihl + 4:
                sport, dport = struct.unpack(">HH", pkt[ihl:ihl + 4])
                if 53 in (sport, dport):
                    counts["udp53"] += 1
                if 5353 in (sport, dport):
                    counts["udp5353"] += 1
    with open(out_path, "w") as f:
        json.dump(counts, f)


def main():
    if sys.argv[1] == "sniff":
        sniff(sys.argv[2], sys.argv[3])
        return
    server, src = sys.argv[2], sys.argv[3]
    out = udp_cases(server)
    out.update(raw_cases(server, src))
    random_payloads(server, 20000)
    # The TUN queue may still be full of the burst: retry as a resolver would.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((server, 53))
        for _ in range(10):
            s.send(header(0x3000, 0x0100, 1) + question(GOOD))
            out["good after random"] = wait_reply(s, 0x3000, 1.0)
            if out["good after random"] is not None:
                break
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
