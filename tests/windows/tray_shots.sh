#!/usr/bin/env bash
# Screenshots of the tray under wine for a person to look at (no check of
# what they show): the English menu, the Arabic menu and the Arabic join
# dialog, in the tray's wine virtual desktop on the Xvfb display (Windows 10
# and a light taskbar: tray_prefix.sh), kept in WORK_DIR/tray-shots/. Fails
# only when no screenshot could be taken.
#   tray_shots.sh TRAY_EXE WORK_DIR
set -euo pipefail
tray=$1
wine=/usr/lib/wine/wine64
. "$(dirname "$0")/tray_lib.sh"
scenario "$2" tray-shots

# A joined device with two peers, one direct and one through the relay.
python3 - "$dir/status.json" <<'PY'
import datetime, json, sys
now = datetime.datetime.now(datetime.timezone.utc)
t = lambda s: (now - datetime.timedelta(seconds=s)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
peer = lambda i, name, addr, sel, d, r: {"id": i, "name": name, "address": addr, "selected": sel,
    "direct": {"ok": d is not None, "rtt_ms": d or 0, "loss_pct": 0},
    "relay": {"ok": r is not None, "rtt_ms": r or 0, "loss_pct": 0}, "updated_at": t(1)}
json.dump({"version": "1.6.0", "os": "windows", "path_mode": "auto", "dataplane": "userspace",
           "started_at": t(600), "generated_at": t(0), "joined": True,
           "node": {"id": "n1", "name": "office-pc", "control_url": "https://control.example.com"},
           "networks": [{"id": "6bbc7ea77b59909d", "address": "10.250.0.99"}],
           "reconcile": {"count": 40, "last_at": t(1), "last_ok_at": t(1)},
           "peers": [peer("p1", "desktop", "10.250.0.10", "direct", 12.4, 48),
                     peer("p2", "laptop", "10.250.0.12", "relay", None, 81)]}, open(sys.argv[1], "w"))
PY

# Screenshots every half second from $2 to $3 seconds after the start; the
# one with the most in it (the largest file) is kept as $1.png: the tray's
# start-up time varies, and the menu and dialog stay up for a while.
shots() {
  local name=$1 from=$2 to=$3 best=0
  sleep "$from"
  for ((k = 0; k <= (to - from) * 2; k++)); do
    if import -window root "$dir/try.png" 2>>"$dir/import.log"; then
      local size
      size=$(stat -c %s "$dir/try.png")
      if ((size > best)); then
        best=$size
        mv "$dir/try.png" "$dir/$name.png"
      fi
    fi
    sleep 0.5
  done
  rm -f "$dir/try.png"
  [[ -f $dir/$name.png ]] && echo "$dir/$name.png" || echo "no screenshot $name" >&2
}

# Runs the tray with CWENT_TRAY_LANG=$1 and the remaining arguments while
# shots runs, then waits for it to end by itself (--exit-after, or the
# self-test's end): a tray left running would hold the one-tray lock.
#   shoot LANG NAME FROM TO TRAY_ARGS...
shoot() {
  local lang=$1 name=$2 from=$3 to=$4
  shift 4
  CWENT_TRAY_LANG=$lang timeout 40 "$wine" "$tray" "$@" </dev/null >"$dir/$name.log" 2>&1 &
  job=$!
  shots "$name" "$from" "$to"
  wait "$job" 2>/dev/null || true
  job=
}

status=$(winpath "$dir/status.json")
shoot en menu-en 1 3 --open-menu --status-file "$status" --exit-after 4s
shoot ar menu-ar 1 3 --open-menu --status-file "$status" --exit-after 4s
# The self-test shows its five states for 1.5 s each, then the join dialog.
shoot ar dialog-ar 8 11 --self-test "$(winpath "$dir/selftest-ar.json")"
ls "$dir"/*.png >/dev/null 2>&1 || { echo "FAIL: no screenshot taken: $(cat "$dir/import.log")" >&2; exit 1; }
