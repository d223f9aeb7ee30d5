#!/usr/bin/env bash
# The Windows build's userspace data path under wine against a Linux
# WireGuard peer, with real packets:
#
#   namespace W: TUN (bridge.py) == UDP 127.0.0.1 == wintun.dll (test build)
#     ring session == engine + device (cwent_tunnel_node.exe) == Winsock UDP
#   == 127.0.0.1 == wireguard-go, whose TUN sits in namespace L.
#
# wine's sockets are made by its server, so the WireGuard and adapter sockets
# of the Windows program live on the root namespace's loopback; only the TUNs
# with the tunnel addresses sit in namespaces of this run. The Linux devices
# bind their UDP port while their TUN is still in the root namespace and keep
# it after the TUN moved.
#
# Checks: the engine's address and route hooks, a ping both ways, a 50 MiB
# TCP transfer from W to L and a 20 MiB one back, each compared byte for
# byte, the program's orderly stop (the library reports a session or adapter
# left open). Then the same 50 MiB between two Linux devices (namespace Q to
# L) for the throughput ratio, which is printed, never judged. The Linux device of Q is
# wireguard-go, or cwent-wgdev when CWENT_WGDEV names one.
#
# usage: tunnel.sh <cwent_tunnel_node.exe>      (root; exit 77 = skipped)
set -u
umask 077
NODE=$1
HERE=$(cd "$(dirname "$0")" && pwd)
WINE=/usr/lib/wine/wine64
SIZE=$((50 << 20))
: "${WINEPREFIX:?}"

source "$HERE/../../e2e/wg_interop_lib.sh"
wgi_require python3
# The library's names, for its fail and clean-up; a third namespace beside.
NS_W=$WGI_NS_A NS_L=$WGI_NS_B NS_Q=cwt-q-$WGI_RUN
IF_L=$WGI_IF_A IF_Q=$WGI_IF_B IF_APP=cwp$WGI_RUN
ADDR_W=100.64.0.1 ADDR_L=100.64.0.2 ADDR_Q=100.64.0.3
WGI_DIR=$(mktemp -d /tmp/cwent-wtun.XXXXXX)
DIR=$WGI_DIR
cleanup() {
  wgi_cleanup
  ip netns del "$NS_Q" 2>/dev/null
  return 0
}
trap cleanup EXIT
# Waits up to $1 tenths of a second for the command that follows.
wait_for() {
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
wait_pid() {  # wait_pid <pid>: waits for a process that ends by itself; its exit status
  local pid=$1 rc=0 p keep=()
  wait "$pid" || rc=$?
  for p in "${WGI_PIDS[@]}"; do [[ "$p" == "$pid" ]] || keep+=("$p"); done
  WGI_PIDS=("${keep[@]}")
  return "$rc"
}

# start_device <iface> <namespace> <address> <wireguard-go|cwent-wgdev path>: the
# device starts in the root namespace, comes up there so that it binds its
# port, then its TUN moves into the namespace.
start_device() {
  local ifc=$1 ns=$2 addr=$3 impl=$4
  if [[ $impl == wireguard-go ]]; then
    WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifc" </dev/null >>"$DIR/$ifc.log" 2>&1 &
  else
    "$impl" "$ifc" </dev/null >>"$DIR/$ifc.log" 2>&1 &
  fi
  WGI_PIDS+=($!)
  wait_for 100 wg show "$ifc" >/dev/null 2>&1 || wgi_fail "$impl for $ifc did not open its socket"
  wgi_keypair "$ifc"
  wg set "$ifc" private-key "$DIR/$ifc.key" || wgi_fail "key of $ifc"
  ip link set "$ifc" up || wgi_fail "up $ifc"
  wait_for 50 bash -c "[[ \$(wg show $ifc listen-port) != 0 ]]" || wgi_fail "$ifc has no port"
  ip link set "$ifc" netns "$ns" || wgi_fail "move $ifc"
  ip -n "$ns" addr add "$addr/32" dev "$ifc" || wgi_fail "address $ifc"
  ip -n "$ns" link set "$ifc" mtu 1420 up || wgi_fail "up $ifc in $ns"
}
port_of() { wg show "$1" listen-port; }
free_udp_port() {
  python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# transfer <from ns> <to ns> <to address> <bytes> <label>: MBS = its MB/s.
transfer() {
  local from=$1 to=$2 addr=$3 size=$4 label=$5 seed=$RANDOM
  ip netns exec "$to" python3 "$HERE/transfer.py" receive "$addr" 5201 "$size" $seed \
    >"$DIR/receive-$label.log" 2>&1 &
  local rpid=$!
  WGI_PIDS+=($rpid)
  ip netns exec "$from" python3 "$HERE/transfer.py" send "$addr" 5201 "$size" $seed \
    >"$DIR/send-$label.log" 2>&1 || wgi_fail "$label: transfer: $(cat "$DIR/send-$label.log")"
  # Done once the sender has its verdict.
  wait_pid $rpid || wgi_fail "$label: receiver: $(cat "$DIR/receive-$label.log")"
  local verdict
  verdict=$(cat "$DIR/receive-$label.log")
  [[ $verdict == "equal $size "* ]] || wgi_fail "$label: receiver says '$verdict'"
  MBS=$(python3 -c "import sys; print(f'{$size / float(sys.argv[1]) / 1e6:.1f}')" "${verdict##* }")
}

for ns in "$NS_W" "$NS_L" "$NS_Q"; do
  ip netns add "$ns" || wgi_fail "netns add $ns"
  ip -n "$ns" link set lo up
done

wgi_log "the Linux peer (wireguard-go) in L"
start_device "$IF_L" "$NS_L" $ADDR_L wireguard-go
PORT_L=$(port_of "$IF_L")
ip -n "$NS_L" route add $ADDR_W/32 dev "$IF_L"
ip -n "$NS_L" route add $ADDR_Q/32 dev "$IF_L"

wgi_log "the adapter's system side in W"
python3 "$HERE/bridge.py" "$NS_W" "$IF_APP" "$DIR/bridge.port" </dev/null >"$DIR/bridge.log" 2>&1 &
BRIDGE=$!
WGI_PIDS+=($BRIDGE)
wait_for 100 test -s "$DIR/bridge.port" || wgi_fail "the bridge did not start"
ip -n "$NS_W" addr add $ADDR_W/32 dev "$IF_APP"
ip -n "$NS_W" link set "$IF_APP" mtu 1420 up
ip -n "$NS_W" route add $ADDR_L/32 dev "$IF_APP"

wgi_log "the Windows data path under wine"
mkdir -p "$DIR/state"
PORT_W=$(free_udp_port)
# The engine's key file, made here so that L knows W before W's first
# handshake initiation.
wgi_keypair w
cp "$DIR/w.key" "$DIR/state/wireguard.key"
wg set "$IF_L" peer "$(cat "$DIR/w.pub")" allowed-ips $ADDR_W/32 endpoint "127.0.0.1:$PORT_W" || wgi_fail "peer W on L"
CWENT_ADAPTER_BRIDGE=127.0.0.1:$(cat "$DIR/bridge.port") "$WINE" "$NODE" "Z:$DIR/state" "$PORT_W" $ADDR_W \
  "$(cat "$DIR/$IF_L.pub")" $ADDR_L "127.0.0.1:$PORT_L" </dev/null >"$DIR/node.log" 2>&1 &
NODE_PID=$!
WGI_PIDS+=($NODE_PID)
# A zombie still answers kill -0: its state tells.
node_ended() { [[ $(ps -o stat= -p $NODE_PID 2>/dev/null | tr -d " ") != [^Z]* ]]; }
ready_or_ended() { test -s "$DIR/state/ready" || node_ended; }
wait_for 1200 ready_or_ended && test -s "$DIR/state/ready" || wgi_fail "the Windows program did not get ready"
[[ $(cat "$DIR/state/ready") == "$(cat "$DIR/w.pub")" ]] || wgi_fail "W's public key is $(cat "$DIR/state/ready")"

wgi_log "ping both ways"
# The first reply may wait for the handshake.
wait_for 300 ip netns exec "$NS_W" ping -q -c 1 -W 1 $ADDR_L >/dev/null || wgi_fail "no ping reply W -> L"
ping_all() {  # ping_all <from ns> <to address>: five echo requests, five replies
  ip netns exec "$1" ping -q -c 5 -i 0.2 -W 5 "$2" | grep -q ' 5 received' || wgi_fail "ping $1 -> $2 lost replies"
}
ping_all "$NS_W" $ADDR_L
ping_all "$NS_L" $ADDR_W

wgi_log "50 MiB from W to L"
transfer "$NS_W" "$NS_L" $ADDR_L $SIZE wine
WINE_MBS=$MBS
# The other way the bulk goes through the send ring, round it more than twice.
wgi_log "20 MiB from L to W"
transfer "$NS_L" "$NS_W" $ADDR_W $((20 << 20)) wine-down
DOWN_MBS=$MBS

wgi_log "orderly stop"
touch "$DIR/state/stop"
wait_for 600 node_ended || wgi_fail "the Windows program did not stop"
rc=0
wait_pid $NODE_PID || rc=$?
[[ $rc -eq 0 ]] || wgi_fail "the Windows program exited with $rc"
! grep -q '^wintun:' "$DIR/node.log" || wgi_fail "the adapter library: $(grep '^wintun:' "$DIR/node.log")"
# wine's crash handler ends a crashed program with exit code 0.
! grep -q 'Unhandled' "$DIR/node.log" || wgi_fail "the Windows program crashed"
want_hooks="configure cwent0 $ADDR_W 1420
route cwent0 $ADDR_L/32
endpoint 127.0.0.1:$PORT_L"
[[ $(cat "$DIR/state/hooks") == "$want_hooks" ]] ||
  wgi_fail "hook calls: $(cat "$DIR/state/hooks"), want: $want_hooks"
wgi_stop_device $BRIDGE
wgi_log "$(cat "$DIR/bridge.log")"

impl=${CWENT_WGDEV:-wireguard-go}
wgi_log "the same transfer between two Linux devices ($(basename "$impl") in Q)"
start_device "$IF_Q" "$NS_Q" $ADDR_Q "$impl"
ip -n "$NS_Q" route add $ADDR_L/32 dev "$IF_Q"
wg set "$IF_Q" peer "$(cat "$DIR/$IF_L.pub")" allowed-ips $ADDR_L/32 endpoint "127.0.0.1:$PORT_L" || wgi_fail "peer L on Q"
wg set "$IF_L" peer "$(cat "$DIR/$IF_Q.pub")" allowed-ips $ADDR_Q/32 endpoint "127.0.0.1:$(port_of "$IF_Q")" ||
  wgi_fail "peer Q on L"
wait_for 300 ip netns exec "$NS_Q" ping -q -c 1 -W 1 $ADDR_L >/dev/null || wgi_fail "no ping reply Q -> L"
transfer "$NS_Q" "$NS_L" $ADDR_L $SIZE linux
LINUX_MBS=$MBS

echo "wine_tunnel: 50 MiB byte for byte: Windows build under wine -> wireguard-go $WINE_MBS MB/s;" \
  "$(basename "$impl") -> wireguard-go $LINUX_MBS MB/s; ratio" \
  "$(python3 -c "print(f'{$WINE_MBS / $LINUX_MBS:.3f}')");" \
  "20 MiB wireguard-go -> Windows build $DOWN_MBS MB/s"
echo "PASS"
