# Shared by the WireGuard interop test and the data-plane benchmark: two
# network namespaces joined by a veth pair (up0 on both sides), each running
# one WireGuard device (wireguard-go or cwent-wgdev) configured with `wg`.
# Everything made here is removed by wgi_cleanup, which callers trap on EXIT.

WGI_RUN="$$"
WGI_NS_A="cwt-a-$WGI_RUN"
WGI_NS_B="cwt-b-$WGI_RUN"
WGI_IF_A="cwa$WGI_RUN"
WGI_IF_B="cwb$WGI_RUN"
WGI_UNDER_A=10.200.1.1
WGI_UNDER_B=10.200.1.2
WGI_TUN_A=10.201.0.1
WGI_TUN_B=10.201.0.2
WGI_DIR=""
WGI_PIDS=()

wgi_log() { echo "[$(date +%H:%M:%S)] $*" >&2; }
wgi_fail() {
  echo "FAIL: $*" >&2
  if [[ -n "$WGI_DIR" ]]; then
    for f in "$WGI_DIR"/*.log; do
      [[ -s "$f" ]] || continue
      echo "---- $(basename "$f")" >&2
      tail -n 30 "$f" >&2
    done
  fi
  exit 1
}

# Exits 77 (skipped) when the machine cannot run these scenarios.
wgi_require() {
  if [[ $EUID -ne 0 ]]; then echo "SKIP: needs root"; exit 77; fi
  if [[ ! -c /dev/net/tun ]]; then echo "SKIP: no /dev/net/tun"; exit 77; fi
  local t
  for t in ip wg wireguard-go ping "$@"; do
    command -v "$t" >/dev/null || { echo "SKIP: $t is not installed"; exit 77; }
  done
}

wgi_cleanup() {
  local pid
  for pid in "${WGI_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${WGI_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$WGI_NS_A" 2>/dev/null
  ip netns del "$WGI_NS_B" 2>/dev/null
  rm -f "/var/run/wireguard/$WGI_IF_A.sock" "/var/run/wireguard/$WGI_IF_B.sock"
  [[ -n "$WGI_DIR" ]] && rm -rf "$WGI_DIR"
  return 0
}

wgi_setup_netns() {
  WGI_DIR=$(mktemp -d /tmp/cwent-wgi.XXXXXX)
  ip netns add "$WGI_NS_A" || wgi_fail "netns add"
  ip netns add "$WGI_NS_B" || wgi_fail "netns add"
  ip link add up0 netns "$WGI_NS_A" type veth peer name up0 netns "$WGI_NS_B" || wgi_fail "veth"
  ip -n "$WGI_NS_A" addr add "$WGI_UNDER_A/24" dev up0
  ip -n "$WGI_NS_B" addr add "$WGI_UNDER_B/24" dev up0
  local ns
  for ns in "$WGI_NS_A" "$WGI_NS_B"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set up0 up
  done
}

# wgi_start_device <ns> <iface> <wireguard-go|path to cwent-wgdev> <log>
# Starts the device in the background and waits for its text-configuration socket.
wgi_start_device() {
  local ns=$1 iface=$2 impl=$3 log=$4
  if [[ "$impl" == wireguard-go ]]; then
    WG_PROCESS_FOREGROUND=1 ip netns exec "$ns" wireguard-go -f "$iface" >>"$log" 2>&1 &
  else
    ip netns exec "$ns" "$impl" "$iface" >>"$log" 2>&1 &
  fi
  local pid=$!
  WGI_PIDS+=("$pid")
  WGI_LAST_PID=$pid
  local i
  for i in $(seq 100); do
    if [[ -S "/var/run/wireguard/$iface.sock" ]] && ip netns exec "$ns" wg show "$iface" >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || wgi_fail "$impl for $iface exited early"
    sleep 0.05
  done
  wgi_fail "$impl for $iface did not open its socket"
}

# wgi_stop_device <pid>: SIGTERM and wait; fails when the process does not exit cleanly.
wgi_stop_device() {
  local pid=$1 rc=0
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" || rc=$?
  local keep=()
  local p
  for p in "${WGI_PIDS[@]}"; do [[ "$p" == "$pid" ]] || keep+=("$p"); done
  WGI_PIDS=("${keep[@]}")
  return "$rc"
}

# wgi_address <ns> <iface> <address/len> [mtu]: addresses the tunnel and brings it up.
wgi_address() {
  local ns=$1 iface=$2 addr=$3 mtu=${4:-1420}
  ip -n "$ns" addr add "$addr" dev "$iface" || wgi_fail "address $iface"
  ip -n "$ns" link set "$iface" mtu "$mtu" up || wgi_fail "link up $iface"
}

wgi_keypair() {  # wgi_keypair <name>: writes $WGI_DIR/<name>.key and .pub
  wg genkey >"$WGI_DIR/$1.key"
  wg pubkey <"$WGI_DIR/$1.key" >"$WGI_DIR/$1.pub"
}

wgi_wg() {  # wgi_wg <ns> <wg arguments...>
  local ns=$1
  shift
  ip netns exec "$ns" wg "$@"
}

# Latest handshake (Unix seconds) of <peer pub> on <iface>, 0 when none.
wgi_handshake() {
  local ns=$1 iface=$2 pub=$3
  wgi_wg "$ns" show "$iface" latest-handshakes | awk -v k="$pub" '$1 == k { print $2 }'
}

# Small packet tools for the scenarios, run inside a namespace:
#   wgi_py <ns> listen <ip> <port> <out file> <seconds>   one line "<source ip> <payload>" per datagram
#   wgi_py <ns> send <src ip> <src port|0> <dst ip> <dst port> <payload text|@hex file>
#   wgi_py <ns> capture <iface> <src ip> <dst port> <out hex file> <seconds>
#        the UDP payload of the first WireGuard data message (not a keepalive) seen
#   wgi_py <ns> flood <receiver public key> <dst ip> <dst port> <stop file> <max seconds> <src ip>...
#        handshake initiations with a valid mac1 from every source in turn, at full
#        speed, until the stop file exists; prints "<sent> <cookie replies received>"
WGI_PYTHON=/usr/bin/python3
[[ -x $WGI_PYTHON ]] || WGI_PYTHON=python3
wgi_py() {
  local ns=$1
  shift
  ip netns exec "$ns" "$WGI_PYTHON" -c "$WGI_PY_TOOLS" "$@"
}
WGI_PY_TOOLS='
import base64, hashlib, os, select, socket, struct, sys, time
cmd, args = sys.argv[1], sys.argv[2:]
if cmd == "listen":
    ip, port, out, secs = args[0], int(args[1]), args[2], float(args[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, port))
    end = time.time() + secs
    with open(out, "a", buffering=1) as f:
        while time.time() < end:
            r, _, _ = select.select([s], [], [], 0.1)
            if r:
                data, src = s.recvfrom(65535)
                f.write("%s %s\n" % (src[0], data.decode(errors="replace")))
elif cmd == "send":
    src, sport, dst, dport, payload = args[0], int(args[1]), args[2], int(args[3]), args[4]
    data = bytes.fromhex(open(payload[1:]).read().strip()) if payload.startswith("@") else payload.encode()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, sport))
    s.sendto(data, (dst, dport))
elif cmd == "capture":
    iface, src, dport, out, secs = args[0], args[1], int(args[2]), args[3], float(args[4])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    s.bind((iface, 0))
    end = time.time() + secs
    while time.time() < end:
        r, _, _ = select.select([s], [], [], 0.1)
        if not r:
            continue
        pkt = s.recv(65535)
        ihl = (pkt[0] & 15) * 4
        if pkt[9] != 17 or socket.inet_ntoa(pkt[12:16]) != src:
            continue
        if struct.unpack("!H", pkt[ihl + 2:ihl + 4])[0] != dport:
            continue
        udp = pkt[ihl + 8:]
        if len(udp) > 32 and udp[0] == 4:
            open(out, "w").write(udp.hex())
            sys.exit(0)
    sys.exit(1)
elif cmd == "flood":
    pub, dst, dport, stop, secs = base64.b64decode(args[0]), args[1], int(args[2]), args[3], float(args[4])
    srcs = args[5:]
    key = hashlib.blake2s(b"mac1----" + pub).digest()
    msgs = []
    for i in range(64):
        body = b"\x01\x00\x00\x00" + struct.pack("<I", i + 1) + os.urandom(108)
        msgs.append(body + hashlib.blake2s(body, digest_size=16, key=key).digest() + bytes(16))
    socks = []
    for a in srcs:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((a, 0))
        s.setblocking(False)
        socks.append(s)
    sent = cookies = 0
    end = time.time() + secs
    while time.time() < end and not os.path.exists(stop):
        for s in socks:
            try:
                s.sendto(msgs[sent % 64], (dst, dport))
                sent += 1
            except BlockingIOError:
                pass
            try:
                data = s.recv(2048)
                if len(data) == 64 and data[0] == 3:
                    cookies += 1
            except BlockingIOError:
                pass
    print(sent, cookies)
'
