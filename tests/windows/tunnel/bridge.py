#!/usr/bin/env python3
"""The system's side of the test wintun.dll's adapter: a Linux TUN.

usage: bridge.py <network namespace> <tun name> <port file>

Binds a UDP socket on 127.0.0.1 (in the namespace this starts in, where the
wine processes' sockets are), writes its port to <port file>, then enters
<network namespace> and opens the TUN <tun name> there. Every packet the TUN
gives goes to the adapter as one datagram; every datagram from the adapter
goes into the TUN (an empty one only says where the adapter is). Runs until
SIGTERM, then prints its counts.
"""
import ctypes
import fcntl
import os
import selectors
import signal
import socket
import struct
import sys

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
SO_SNDBUFFORCE = 32
SO_RCVBUFFORCE = 33


def enter_netns(name):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {name}")
    finally:
        os.close(fd)


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def main():
    netns, tun_name, port_file = sys.argv[1:4]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, 8 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    enter_netns(netns)
    tun = open_tun(tun_name)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{sock.getsockname()[1]}\n")
    os.rename(tmp, port_file)

    counts = {"to_adapter": 0, "from_adapter": 0, "dropped": 0}
    adapter = None
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    sel = selectors.DefaultSelector()
    sel.register(tun, selectors.EVENT_READ, "tun")
    sel.register(sock, selectors.EVENT_READ, "sock")
    while not stop:
        try:
            ready = sel.select(0.5)
        except InterruptedError:
            continue
        for key, _ in ready:
            if key.data == "tun":
                # Drained at each wake: one select per burst, not per packet.
                while True:
                    try:
                        packet = os.read(tun, 65536)
                    except BlockingIOError:
                        break
                    if adapter is None:
                        counts["dropped"] += 1
                        continue
                    try:
                        sock.sendto(packet, adapter)
                        counts["to_adapter"] += 1
                    except (BlockingIOError, ConnectionRefusedError):
                        counts["dropped"] += 1
            else:
                while True:
                    try:
                        data, adapter = sock.recvfrom(65536)
                    except BlockingIOError:
                        break
                    except ConnectionRefusedError:
                        continue
                    if data:
                        try:
                            os.write(tun, data)
                            counts["from_adapter"] += 1
                        except OSError:
                            counts["dropped"] += 1
    print("bridge: " + " ".join(f"{k}={v}" for k, v in counts.items()), flush=True)


if __name__ == "__main__":
    main()
