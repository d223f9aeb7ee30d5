#!/usr/bin/env python3
"""A TCP bulk transfer checked byte for byte.

usage: transfer.py receive <address> <port> <bytes> <seed>
       transfer.py send <address> <port> <bytes> <seed>

Both ends make the same pseudo-random stream from <seed>. The receiver takes
one connection, compares every byte as it arrives, and answers the sender
with its verdict; both print it ("equal <bytes> <seconds>" or "differs at
<offset>" / "short <bytes>") and exit 0 only when the stream arrived whole
and equal. The time runs from the receiver's accept to the last byte.
"""
import random
import socket
import sys
import time


def stream(size, seed):
    return memoryview(random.Random(seed).randbytes(size))


def receive(address, port, size, seed):
    want = stream(size, seed)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((address, port))
    srv.listen(1)
    srv.settimeout(120)
    conn, _ = srv.accept()
    conn.settimeout(60)
    start = time.monotonic()
    got = 0
    verdict = None
    buf = bytearray(1 << 20)
    while got <= size:
        n = conn.recv_into(buf)
        if n == 0:
            break
        end = min(got + n, size)
        if got + n > size or want[got:end] != buf[: end - got]:
            chunk = bytes(buf[: end - got])
            off = next((i for i in range(len(chunk)) if chunk[i] != want[got + i]), len(chunk))
            verdict = f"differs at {got + off}"
            break
        got += n
    seconds = time.monotonic() - start
    if verdict is None:
        verdict = f"equal {got} {seconds:.3f}" if got == size else f"short {got}"
    conn.sendall(verdict.encode() + b"\n")
    conn.close()
    print(verdict, flush=True)
    return 0 if verdict.startswith("equal") else 1


def send(address, port, size, seed):
    data = stream(size, seed)
    deadline = time.monotonic() + 30
    while True:
        try:
            conn = socket.create_connection((address, port), timeout=10)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    conn.settimeout(60)
    conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)
    verdict = conn.makefile().readline().strip()
    print(verdict, flush=True)
    return 0 if verdict.startswith("equal") else 1


if __name__ == "__main__":
    mode, address, port, size, seed = sys.argv[1:6]
    fn = receive if mode == "receive" else send
    sys.exit(fn(address, int(port), int(size), int(seed)))
