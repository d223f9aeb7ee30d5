#!/usr/bin/env bash
# Our WireGuard device (cwent-wgdev, namespace B) against wireguard-go
# (namespace A), both configured with `wg` and `ip`: handshakes started from
# either side, ping and iperf3 both ways, `wg show`, a new handshake after the
# peer loses its session and after we expire ours, a private-key change, a
# listen-port change and a peer removal; a replayed data message, packets from
# outside the allowed IPs both ways, cookie replies and a handshake under a
# flood of initiations, and roaming to a new port and address.
#
# usage: wg_interop.sh <path to cwent-wgdev>     (root; exit 77 = skipped)
set -u
WGDEV=${1:-${CWENT_WGDEV:-}}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/wg_interop_lib.sh"

umask 077
wgi_require iperf3
[[ -x "$WGDEV" ]] || { echo "SKIP: cwent-wgdev not given"; exit 77; }
trap wgi_cleanup EXIT
wgi_setup_netns
A=$WGI_NS_A B=$WGI_NS_B IA=$WGI_IF_A IB=$WGI_IF_B
PORT_A=51820 PORT_B=51821

ping_ok() {  # ping_ok <from ns> <to address>
  ip netns exec "$1" ping -q -c 3 -i 0.2 -W 2 "$2" >/dev/null
}
expect_ping() { ping_ok "$1" "$2" || wgi_fail "$3: ping $1 -> $2 failed"; }
handshake_after() {  # handshake_after <ns> <iface> <pub> <time>: fails unless newer than time
  local hs
  hs=$(wgi_handshake "$1" "$2" "$3")
  [[ -n "$hs" && "$hs" -gt "$4" ]] || wgi_fail "$5: handshake on $2 is '${hs}', want after $4"
}

wgi_keypair a
wgi_keypair b
wgi_keypair b2
PUB_A=$(cat "$WGI_DIR/a.pub") PUB_B=$(cat "$WGI_DIR/b.pub") PUB_B2=$(cat "$WGI_DIR/b2.pub")

config_a() {  # wireguard-go's side; with an endpoint for B only when asked
  local ep=()
  [[ $# -gt 0 ]] && ep=(endpoint "$1")
  wgi_wg "$A" set "$IA" private-key "$WGI_DIR/a.key" listen-port $PORT_A \
    peer "$PUB_B" allowed-ips $WGI_TUN_B/32 "${ep[@]}" || wgi_fail "configure A"
}

wgi_log "start wireguard-go in A and cwent-wgdev in B"
wgi_start_device "$A" "$IA" wireguard-go "$WGI_DIR/wireguard-go.log"
PID_A=$WGI_LAST_PID
wgi_start_device "$B" "$IB" "$WGDEV" "$WGI_DIR/cwent-wgdev.log"
PID_B=$WGI_LAST_PID
config_a
wgi_address "$A" "$IA" $WGI_TUN_A/24
wgi_wg "$B" set "$IB" private-key "$WGI_DIR/b.key" listen-port $PORT_B \
  peer "$PUB_A" allowed-ips $WGI_TUN_A/32 endpoint $WGI_UNDER_A:$PORT_A || wgi_fail "configure B"
wgi_address "$B" "$IB" $WGI_TUN_B/24

# A knows no endpoint for B, so only B can start this handshake.
wgi_log "handshake initiated by cwent-wgdev"
expect_ping "$B" $WGI_TUN_A "B initiates"
expect_ping "$A" $WGI_TUN_B "B initiated"
HS1=$(wgi_handshake "$B" "$IB" "$PUB_A")
[[ "$HS1" -gt 0 ]] || wgi_fail "no handshake recorded on B"

# wireguard-go restarts without its session and must start the next handshake.
wgi_log "handshake initiated by wireguard-go after it lost its session"
sleep 1.1
wgi_stop_device "$PID_A" || true
wgi_start_device "$A" "$IA" wireguard-go "$WGI_DIR/wireguard-go.log"
PID_A=$WGI_LAST_PID
config_a $WGI_UNDER_B:$PORT_B
wgi_address "$A" "$IA" $WGI_TUN_A/24
expect_ping "$A" $WGI_TUN_B "A initiates"
handshake_after "$B" "$IB" "$PUB_A" "$HS1" "A initiates"

wgi_log "wg show on our device"
SHOW=$(wgi_wg "$B" show "$IB") || wgi_fail "wg show"
for want in "peer: $PUB_A" "endpoint: $WGI_UNDER_A:$PORT_A" "allowed ips: $WGI_TUN_A/32" "latest handshake:" \
  "transfer:" "listening port: $PORT_B"; do
  grep -qF "$want" <<<"$SHOW" || wgi_fail "wg show lacks '$want':"$'\n'"$SHOW"
done
read -r _ _ ep _ hs rx tx _ < <(wgi_wg "$B" show "$IB" dump | sed -n 2p)
[[ "$ep" == "$WGI_UNDER_A:$PORT_A" && "$hs" -gt 0 && "$rx" -gt 0 && "$tx" -gt 0 ]] ||
  wgi_fail "wg show dump: endpoint=$ep handshake=$hs rx=$rx tx=$tx"

wgi_log "iperf3 both ways"
ip netns exec "$A" iperf3 -s -B $WGI_TUN_A >"$WGI_DIR/iperf3-server.log" 2>&1 &
WGI_PIDS+=($!)
for i in $(seq 50); do ip netns exec "$A" ss -ltn | grep -q ":5201 " && break; sleep 0.05; done
for dir in "" "-R"; do
  OUT=$(ip netns exec "$B" iperf3 -c $WGI_TUN_A -t 2 $dir -J --connect-timeout 3000) ||
    wgi_fail "iperf3 $dir failed: $(tail -n 5 <<<"$OUT")"
  BPS=$("$WGI_PYTHON" -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' <<<"$OUT")
  [[ "$BPS" -gt 1000000 ]] || wgi_fail "iperf3 $dir: only $BPS bit/s"
  wgi_log "iperf3 ${dir:-forward}: $((BPS / 1000000)) Mbit/s"
done

endpoint_of() {  # endpoint_of <ns> <iface> <peer pub>
  wgi_wg "$1" show "$2" endpoints | awk -v k="$3" '$1 == k { print $2 }'
}
listen() {  # listen <ns> <ip> <port> <out file>: in the background for 20 s
  wgi_py "$1" listen "$2" "$3" "$4" 20 &
  WGI_PIDS+=($!)
  for i in $(seq 50); do ip netns exec "$1" ss -uln | grep -q "$2:$3 " && return 0; sleep 0.05; done
  wgi_fail "listener on $2:$3 did not start"
}
received() {  # received <out file> <line>: whether the listener logged exactly that line
  grep -qxF "$2" "$1" 2>/dev/null
}
expect_received() {  # expect_received <out file> <line> <what>
  for i in $(seq 40); do received "$1" "$2" && return 0; sleep 0.05; done
  wgi_fail "$3: '$2' never arrived (got: $(tr '\n' '|' <"$1" 2>/dev/null))"
}

wgi_log "a replayed data message is dropped and does not move the endpoint"
IN_B="$WGI_DIR/in-b.txt"
listen "$B" $WGI_TUN_B 9999 "$IN_B"
wgi_py "$B" capture up0 $WGI_UNDER_A $PORT_B "$WGI_DIR/captured.hex" 5 &
CAPTURE=$!
sleep 0.3
wgi_py "$A" send $WGI_TUN_A 0 $WGI_TUN_B 9999 "once"
wait $CAPTURE || wgi_fail "no data message from A captured"
expect_received "$IN_B" "$WGI_TUN_A once" "replay: original"
wgi_py "$A" send $WGI_UNDER_A 40123 $WGI_UNDER_B $PORT_B "@$WGI_DIR/captured.hex"
sleep 0.5
[[ $(grep -c . "$IN_B") -eq 1 ]] || wgi_fail "replayed message delivered: $(tr '\n' '|' <"$IN_B")"
[[ "$(endpoint_of "$B" "$IB" "$PUB_A")" == "$WGI_UNDER_A:$PORT_A" ]] ||
  wgi_fail "replay moved the endpoint to $(endpoint_of "$B" "$IB" "$PUB_A")"

wgi_log "packets from outside the peer's allowed IPs are dropped, both ways"
# wireguard-go carries whatever source its side gives it; we must drop it.
ip -n "$A" addr add 10.201.0.50/32 dev "$IA" || wgi_fail "extra address on A"
wgi_py "$A" send 10.201.0.50 0 $WGI_TUN_B 9999 "spoofed"
wgi_py "$A" send $WGI_TUN_A 0 $WGI_TUN_B 9999 "allowed"
expect_received "$IN_B" "$WGI_TUN_A allowed" "allowed source after a foreign one"
received "$IN_B" "10.201.0.50 spoofed" && wgi_fail "a source outside the allowed IPs came through our device"
# The other way round wireguard-go drops ours; with the right source it arrives.
IN_A="$WGI_DIR/in-a.txt"
listen "$A" $WGI_TUN_A 9998 "$IN_A"
ip -n "$B" addr add 10.201.0.60/32 dev "$IB" || wgi_fail "extra address on B"
wgi_py "$B" send 10.201.0.60 0 $WGI_TUN_A 9998 "spoofed"
wgi_py "$B" send $WGI_TUN_B 0 $WGI_TUN_A 9998 "allowed"
expect_received "$IN_A" "$WGI_TUN_B allowed" "our allowed source"
received "$IN_A" "10.201.0.60 spoofed" && wgi_fail "wireguard-go took a source outside its allowed IPs from us"

wgi_log "handshakes under a flood of initiations: from one source, then from 400"
# One source alone is held back by the per-source limit; many at once put the
# device under load. They live on A's side of the link in 10.202.0.0/16.
FLOOD_SRCS=()
{
  for i in $(seq 0 399); do
    FLOOD_SRCS+=("10.202.$((i / 200)).$((i % 200 + 1))")
    echo "addr add ${FLOOD_SRCS[-1]}/32 dev up0"
  done
} >"$WGI_DIR/flood-addrs"
ip -n "$A" -batch "$WGI_DIR/flood-addrs" || wgi_fail "flood addresses"
ip -n "$B" route add 10.202.0.0/16 dev up0 || wgi_fail "flood route"
PUB_B_NOW=$(wgi_wg "$B" show "$IB" public-key)
handshake_under_flood() {  # handshake_under_flood <within seconds> <what>: we rekey during the flood
  local hs t0
  hs=$(wgi_handshake "$B" "$IB" "$PUB_A")
  sleep 1.1  # a newer handshake shows in whole seconds
  kill -USR1 "$PID_B"
  t0=$(date +%s.%N)
  ip netns exec "$B" ping -q -c 1 -W "$1" $WGI_TUN_A >/dev/null || wgi_fail "$2: no handshake within $1 s"
  wgi_log "$2: handshake and ping in $("$WGI_PYTHON" -c "import time; print('%.2f s' % (time.time() - $t0))")"
  handshake_after "$B" "$IB" "$PUB_A" "$hs" "$2"
}
# One source at full speed: the others are not even put under load.
wgi_py "$A" flood "$PUB_B_NOW" $WGI_UNDER_B $PORT_B "$WGI_DIR/flood1.stop" 20 "${FLOOD_SRCS[0]}" >"$WGI_DIR/flood1.txt" &
FLOOD=$!
sleep 1
# Before our own retry (5 s): the first initiation got through (before the
# cookie mechanism it took 5 s or more); a busy machine may take most of that.
handshake_under_flood 4.5 "flood from one source"
touch "$WGI_DIR/flood1.stop"
wait $FLOOD || wgi_fail "flood tool failed"
read -r FLOOD_SENT FLOOD_COOKIES <"$WGI_DIR/flood1.txt"
wgi_log "flood from one source: $FLOOD_SENT initiations, $FLOOD_COOKIES cookie replies"
[[ "$FLOOD_COOKIES" -eq 0 ]] || wgi_fail "one source put the device under load"
sleep 1.2
wgi_py "$A" flood "$PUB_B_NOW" $WGI_UNDER_B $PORT_B "$WGI_DIR/flood.stop" 60 "${FLOOD_SRCS[@]}" >"$WGI_DIR/flood.txt" &
FLOOD=$!
sleep 0.5
# Under load wireguard-go's response gets our cookie reply and its answer to our
# retry after REKEY_TIMEOUT carries mac2; the socket drops some of either under
# such a flood, so a few retries may be needed: on a machine whose every core
# is busy besides, eight of them (one took past 25 s there).
handshake_under_flood 45 "flood from 400 sources"
touch "$WGI_DIR/flood.stop"
wait $FLOOD || wgi_fail "flood tool failed"
read -r FLOOD_SENT FLOOD_COOKIES <"$WGI_DIR/flood.txt"
wgi_log "flood: $FLOOD_SENT initiations, $FLOOD_COOKIES cookie replies"
[[ "$FLOOD_COOKIES" -gt 0 ]] || wgi_fail "no cookie reply under load ($FLOOD_SENT initiations)"
[[ "$FLOOD_COOKIES" -lt "$FLOOD_SENT" ]] || wgi_fail "every initiation got a cookie reply"
sleep 1.2  # the load has passed

wgi_log "our side expires its keypairs and starts a new handshake"
HS2=$(wgi_handshake "$B" "$IB" "$PUB_A")
sleep 1.1
kill -USR1 "$PID_B"
sleep 0.2
expect_ping "$B" $WGI_TUN_A "after expiring keypairs"
handshake_after "$B" "$IB" "$PUB_A" "$HS2" "expired keypairs"

wgi_log "new private key on our side"
wgi_wg "$B" set "$IB" private-key "$WGI_DIR/b2.key" || wgi_fail "set new key"
[[ "$(wgi_wg "$B" show "$IB" public-key)" == "$PUB_B2" ]] || wgi_fail "public key not updated"
wgi_wg "$A" set "$IA" peer "$PUB_B" remove peer "$PUB_B2" allowed-ips $WGI_TUN_B/32 \
  endpoint $WGI_UNDER_B:$PORT_B || wgi_fail "A: switch peer key"
expect_ping "$B" $WGI_TUN_A "new key"
expect_ping "$A" $WGI_TUN_B "new key"
[[ -n "$(wgi_handshake "$A" "$IA" "$PUB_B2")" && "$(wgi_handshake "$A" "$IA" "$PUB_B2")" -gt 0 ]] ||
  wgi_fail "no handshake with the new key"

wgi_log "new listen port on our side"
NEW_PORT=51999
wgi_wg "$B" set "$IB" listen-port $NEW_PORT || wgi_fail "set listen-port"
[[ "$(wgi_wg "$B" show "$IB" listen-port)" == "$NEW_PORT" ]] || wgi_fail "listen port not reported"
ip netns exec "$B" ss -uln | grep -q ":$NEW_PORT " || wgi_fail "nothing listens on udp $NEW_PORT"
ip netns exec "$B" ss -uln | grep -q ":$PORT_B " && wgi_fail "old port $PORT_B still open"
wgi_wg "$A" set "$IA" peer "$PUB_B2" endpoint $WGI_UNDER_B:$NEW_PORT || wgi_fail "A: new endpoint"
expect_ping "$A" $WGI_TUN_B "new listen port"

wgi_log "roaming: our side follows wireguard-go to a new port, then a new address"
ROAM_PORT=51830
wgi_wg "$A" set "$IA" listen-port $ROAM_PORT || wgi_fail "A: new listen port"
expect_ping "$A" $WGI_TUN_B "from A's new port"
[[ "$(endpoint_of "$B" "$IB" "$PUB_A")" == "$WGI_UNDER_A:$ROAM_PORT" ]] ||
  wgi_fail "endpoint did not follow the port: $(endpoint_of "$B" "$IB" "$PUB_A")"
NEW_UNDER_A=10.200.1.21
ip -n "$A" addr del $WGI_UNDER_A/24 dev up0 || wgi_fail "A: drop address"
ip -n "$A" addr add $NEW_UNDER_A/24 dev up0 || wgi_fail "A: new address"
# wireguard-go keeps sending from the address it last used until its endpoint is set again.
wgi_wg "$A" set "$IA" peer "$PUB_B2" endpoint $WGI_UNDER_B:$NEW_PORT || wgi_fail "A: endpoint again"
expect_ping "$A" $WGI_TUN_B "from A's new address"
[[ "$(endpoint_of "$B" "$IB" "$PUB_A")" == "$NEW_UNDER_A:$ROAM_PORT" ]] ||
  wgi_fail "endpoint did not follow the address: $(endpoint_of "$B" "$IB" "$PUB_A")"
expect_ping "$B" $WGI_TUN_A "to A's new address"

wgi_log "IPv6 is refused by name"
wgi_wg "$B" set "$IB" peer "$PUB_A" allowed-ips fd00::/64 2>/dev/null && wgi_fail "an IPv6 allowed IP was taken"
grep -qxF "($IB) UAPI set failed: invalid allowed_ip \"fd00::/64\": IPv6 allowed IPs are not supported" \
  "$WGI_DIR/cwent-wgdev.log" || wgi_fail "no clear log line for the IPv6 allowed IP"
wgi_wg "$B" set "$IB" peer "$PUB_A" endpoint "[fd00::1]:51820" 2>/dev/null && wgi_fail "an IPv6 endpoint was taken"
grep -qxF "($IB) UAPI set failed: invalid endpoint \"[fd00::1]:51820\": IPv6 endpoints are not supported" \
  "$WGI_DIR/cwent-wgdev.log" || wgi_fail "no clear log line for the IPv6 endpoint"
grep -q "^($IB) ($IB)" "$WGI_DIR/cwent-wgdev.log" && wgi_fail "log prefix written twice"

wgi_log "peer removal"
wgi_wg "$B" set "$IB" peer "$PUB_A" remove || wgi_fail "remove peer"
[[ -z "$(wgi_wg "$B" show "$IB" peers)" ]] || wgi_fail "peer still listed after removal"
ip netns exec "$B" ping -q -c 2 -i 0.2 -W 1 $WGI_TUN_A >/dev/null 2>&1 && wgi_fail "ping works after peer removal"

wgi_log "clean shutdown"
wgi_stop_device "$PID_B" || wgi_fail "cwent-wgdev did not exit cleanly"
[[ -e "/var/run/wireguard/$IB.sock" ]] && wgi_fail "socket left behind"
ip -n "$B" link show "$IB" >/dev/null 2>&1 && wgi_fail "TUN left behind"
echo "PASS"
