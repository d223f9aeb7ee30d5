#!/usr/bin/env bash
# The local status pipe under wine: cwent-node.exe serves its status on the
# named pipe (waiting for a join), and cwent.exe status --local reads it
# through the owner check of the default pipe.
set -euo pipefail
node=$1 cli=$2
wine=/usr/lib/wine/wine64
run=$(dirname "$0")/wine_run.sh
state='C:\ProgramData\Corwent\node-pipe-test'
timeout 60 "$wine" "$node" --wait-for-join --state-dir "$state" >"$3/pipe_status_node.log" 2>&1 &
node_pid=$!
trap 'kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 60); do
  if out=$(timeout 20 "$run" "$cli" status --local 2>&1); then
    case $out in
      "Corwent Node "*"(windows, "*) echo "$out"; exit 0 ;;
    esac
  fi
  sleep 0.5
done
echo "cwent.exe status --local never read the node's status; last output: ${out:-}" >&2
cat "$3/pipe_status_node.log" >&2
exit 1
