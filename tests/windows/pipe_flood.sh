#!/usr/bin/env bash
# The local status pipe under a flood of clients that open it and close it at
# once: cwent-node.exe (waiting for a join) keeps answering real status
# requests made beside them, and cwent.exe status --local after them.
#   pipe_flood.sh NODE CLI FLOOD OUTDIR
set -euo pipefail
node=$1 cli=$2 flood=$3 out=$4
wine=/usr/lib/wine/wine64
run=$(dirname "$0")/wine_run.sh
state='C:\ProgramData\Corwent\node-flood-test'
pipe='\\.\pipe\ProtectedPrefix\Administrators\Corwent\flood-test'
timeout 170 "$wine" "$node" --wait-for-join --state-dir "$state" --local-api "$pipe" >"$out/pipe_flood_node.log" 2>&1 &
node_pid=$!
trap 'kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true' EXIT
fail() {
  echo "pipe_flood: $*" >&2
  tr -d '\r' <"$out/pipe_flood_node.log" >&2
  exit 1
}
status() { timeout 30 "$run" "$cli" status --local --local-api "$pipe" 2>&1; }
up=
for _ in $(seq 1 60); do
  if o=$(status) && [[ $o == "Corwent Node "* ]]; then up=1; break; fi
  sleep 0.5
done
[[ -n $up ]] || fail "the node never served its status: ${o:-}"
CWENT_WINE_TIMEOUT=170 "$run" "$flood" status "$pipe" 500 || fail "the flood's real requests were not all answered"
o=$(status) && [[ $o == "Corwent Node "* ]] || fail "no status after the flood: $o"
echo "status after the flood: ${o%%$'\n'*}"
