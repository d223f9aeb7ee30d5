#!/usr/bin/env bash
# windows-stop-tray under wine: the tray beside the node program, started
# before the quit event exists, notices it once the sub-command sets it and
# quits; one that watches no event is ended; with no tray running nothing
# is done. The tray runs on the Xvfb display.
#   stop_tray.sh NODE_EXE TRAY_EXE WORK_DIR
set -euo pipefail
wine=/usr/lib/wine/wine64
run=$(dirname "$0")/wine_run.sh
. "$(dirname "$0")/tray_lib.sh"
scenario "$3" stop-tray
# The sub-command ends only trays whose program lies beside its own.
cp "$1" "$dir/cwent-node.exe"
cp "$2" "$dir/cwent-tray.exe"

# Starts the tray (no node: the status pipe is one nobody serves) and gives
# it time to come up.
start_tray() {
  timeout 60 "$wine" "$dir/cwent-tray.exe" --local-api '\\.\pipe\cwent-no-node' "$@" </dev/null >"$dir/tray.log" 2>&1 &
  job=$!
  sleep 3
  kill -0 "$job" 2>/dev/null || fail "the tray ended early: $(cat "$dir/tray.log")"
}

# Runs windows-stop-tray and checks its one line; $1 is the wanted line.
stop_trays() {
  local want=$1
  shift
  local out
  out=$(timeout 60 "$run" "$dir/cwent-node.exe" windows-stop-tray "$@" 2>"$dir/stop.err") ||
    fail "windows-stop-tray exited $?: $out $(cat "$dir/stop.err")"
  out=${out//$'\r'/}
  [[ $out == "$want" ]] || fail "windows-stop-tray printed \"$out\", want \"$want\""
}

# Waits for the stand-in to end; $1 is the exit code wanted, if any (wine
# does not pass on the code of a process that another one terminated).
tray_exit() {
  local rc=0
  wait "$job" || rc=$?
  job=
  [[ -z ${1:-} || $rc == "$1" ]] || fail "the tray exited $rc, want $1; its output: $(cat "$dir/tray.log")"
}

stop_trays "windows-stop-tray: 0 quit, 0 ended"

# The tray looks for the event again every 3 s.
start_tray
stop_trays "windows-stop-tray: 1 quit, 0 ended" --wait 10s
tray_exit 0

start_tray --quit-event=
stop_trays "windows-stop-tray: 0 quit, 1 ended" --wait 1s
tray_exit

echo "windows-stop-tray: trays quit through the event or are ended"
