#!/usr/bin/env bash
# Arguments beyond the ANSI code page: cwent-node.exe given a state directory
# and a log file whose names hold non-ASCII letters (Latin and Cyrillic)
# locks that directory, writes its log there and names node.json by its
# true path; cwent.exe reads the node's status through the pipe named on its
# command line. (The tray's self-test report path is the same in
# tray_selftest.sh.)
#   args_utf8.sh NODE CLI OUTDIR
set -euo pipefail
node=$1 cli=$2 out=$3
: "${WINEPREFIX:?}"
# wine reads the host's arguments as UTF-8.
export LC_ALL=C.UTF-8
wine=/usr/lib/wine/wine64
run=$(dirname "$0")/wine_run.sh
name='Jürgen-Юрий'
state="C:\\ProgramData\\Corwent\\$name"
state_unix=$WINEPREFIX/drive_c/ProgramData/Corwent/$name
log="$state\\журнал.log"
pipe='\\.\pipe\ProtectedPrefix\Administrators\Corwent\utf8-test'
rm -rf "$state_unix"
timeout 120 "$wine" "$node" --wait-for-join --state-dir "$state" --log-file "$log" --local-api "$pipe" \
  >"$out/args_utf8_node.out" 2>&1 &
node_pid=$!
trap 'kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true' EXIT
fail() {
  echo "args_utf8: $*" >&2
  tr -d '\r' <"$out/args_utf8_node.out" >&2 || true
  ls -la "$WINEPREFIX/drive_c/ProgramData/Corwent" >&2 || true
  exit 1
}
up=
for _ in $(seq 1 60); do
  if o=$(timeout 30 "$run" "$cli" status --local --local-api "$pipe" 2>&1) && [[ $o == "Corwent Node "* ]]; then
    up=1
    break
  fi
  sleep 0.5
done
[[ -n $up ]] || fail "no status at $pipe: ${o:-}"
[[ -d $state_unix ]] || fail "no state directory $state_unix"
[[ -f $state_unix/журнал.log ]] || fail "no log file $state_unix/журнал.log"
want="not joined to a network yet: waiting for cwent join ($state\\node.json)"
for _ in $(seq 1 20); do
  tr -d '\r' <"$state_unix/журнал.log" | grep -qF "$want" && break
  sleep 0.5
done
tr -d '\r' <"$state_unix/журнал.log" | grep -qF "$want" || fail "the log lacks: $want; it holds: $(cat "$state_unix/журнал.log")"
echo "state directory $state, log $log and pipe $pipe taken as given"
