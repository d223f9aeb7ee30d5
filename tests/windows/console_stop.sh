#!/usr/bin/env bash
# cwent-node.exe in a console stops in order on Ctrl+C: wine turns a SIGINT
# of the program's process into the console's CTRL_C_EVENT, which reaches
# the console control handler. The node is past its first pass (which fails
# here: no adapter can be made under wine, so it retries), and an orderly
# stop logs "shutting down" and exits with 0; an unhandled Ctrl+C would end
# the process without that line.
#   console_stop.sh NODE_EXE WORK_DIR
set -euo pipefail
node=$1
: "${WINEPREFIX:?}"
dir=$2/console-stop
rm -rf "$dir"
mkdir -p "$dir"
state='C:\ProgramData\Corwent\node-console-test'
state_unix=$WINEPREFIX/drive_c/ProgramData/Corwent/node-console-test
rm -rf "$state_unix"
mkdir -p "$state_unix"
# Joined, with a control address where nothing listens.
printf '%s' '{"node_id":"n1","control_url":"http://127.0.0.1:9","node_auth_token":"t","networks":{"net1":"100.64.0.5"}}' \
  >"$state_unix/node.json"
fail() {
  echo "FAIL: $*" >&2
  cat "$dir/out" "$dir/err" >&2 || true
  exit 1
}

# Asynchronous commands of a script start with SIGINT ignored; the node
# gets the default back so that wine can catch it.
env --default-signal=INT /usr/lib/wine/wine64 "$node" --wait-for-join --local-api off --state-dir "$state" \
  </dev/null >"$dir/out" 2>"$dir/err" &
pid=$!
trap 'kill -KILL "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  grep -q 'first sync failed: ' "$dir/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the node ended before its first pass failed"
  sleep 0.2
done
grep -q 'first sync failed: ' "$dir/out" || fail "the node never retried its first pass"

kill -INT "$pid"
rc=0
for _ in $(seq 1 150); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "the node did not end within 30 s of Ctrl+C"
wait "$pid" || rc=$?
[[ $rc == 0 ]] || fail "the node ended with $rc after Ctrl+C, want 0"
tr -d '\r' <"$dir/out" | grep -q ' shutting down$' || fail "no 'shutting down' line: the stop was not the node's own"
echo "console: Ctrl+C (SIGINT as CTRL_C_EVENT) ended the node in order"
