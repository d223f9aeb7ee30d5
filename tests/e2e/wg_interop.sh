#!/usr/bin/env bash
# Our WireGuard device (cwent-wgdev, namespace B) against wireguard-go
# (namespace A), both configured with `wg` and `ip`: handshakes started from
# either side, ping and iperf3 both ways, `wg show`, a new handshake after the
# peer loses its session and after we expire ours, a private-key change, a
# listen-port change and a peer removal.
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
  BPS=$(python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))' <<<"$OUT")
  [[ "$BPS" -gt 1000000 ]] || wgi_fail "iperf3 $dir: only $BPS bit/s"
  wgi_log "iperf3 ${dir:-forward}: $((BPS / 1000000)) Mbit/s"
done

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

wgi_log "peer removal"
wgi_wg "$B" set "$IB" peer "$PUB_A" remove || wgi_fail "remove peer"
[[ -z "$(wgi_wg "$B" show "$IB" peers)" ]] || wgi_fail "peer still listed after removal"
ip netns exec "$B" ping -q -c 2 -i 0.2 -W 1 $WGI_TUN_A >/dev/null 2>&1 && wgi_fail "ping works after peer removal"

wgi_log "clean shutdown"
wgi_stop_device "$PID_B" || wgi_fail "cwent-wgdev did not exit cleanly"
[[ -e "/var/run/wireguard/$IB.sock" ]] && wgi_fail "socket left behind"
ip -n "$B" link show "$IB" >/dev/null 2>&1 && wgi_fail "TUN left behind"
echo "PASS"
