#!/usr/bin/env bash
# Screenshots of the tray under wine for a person to look at (no check of
# what they show): the English menu, the Arabic menu and the Arabic join
# dialog, each in a wine virtual desktop on the Xvfb display, kept in
# WORK_DIR/tray-shots/. Fails only when no screenshot could be taken.
#   tray_shots.sh TRAY_EXE WORK_DIR
set -euo pipefail
tray=$1 dir=$2/tray-shots
wine=/usr/lib/wine/wine64
DISPLAY=$(cat "$2/xvfb.display") || { echo "FAIL: no Xvfb display (xvfb fixture)" >&2; exit 1; }
export DISPLAY
rm -rf "$dir"
mkdir -p "$dir"
job=
cleanup() {
  [[ -n $job ]] && kill "$job" 2>/dev/null
  wait 2>/dev/null || true
  # Back to the prefix's defaults for the other tests.
  "$wine" regedit /S "$(winpath "$dir/undo.reg")" </dev/null >/dev/null 2>&1 || true
}
trap cleanup EXIT
winpath() { local p=${1//\//\\}; echo "Z:$p"; }

# Windows 10 and a light taskbar for the tray (wine otherwise reports
# Windows 7 and has no theme value, which reads as a dark taskbar).
printf '%s\r\n' 'REGEDIT4' '' '[HKEY_CURRENT_USER\Software\Wine\AppDefaults\cwent-tray.exe]' '"Version"="win10"' '' \
  '[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize]' \
  '"SystemUsesLightTheme"=dword:00000001' >"$dir/setup.reg"
printf '%s\r\n' 'REGEDIT4' '' '[-HKEY_CURRENT_USER\Software\Wine\AppDefaults\cwent-tray.exe]' '' \
  '[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize]' \
  '"SystemUsesLightTheme"=-' >"$dir/undo.reg"
"$wine" regedit /S "$(winpath "$dir/setup.reg")" </dev/null >/dev/null 2>&1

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

shot() {
  import -window root "$dir/$1.png" 2>>"$dir/import.log" && echo "$dir/$1.png" || echo "no screenshot $1" >&2
}

# Runs the tray in a virtual desktop of its own, takes the named shots after
# the given seconds, and waits for it to end by itself (--exit-after, or the
# self-test's end): a tray left running would hold the one-tray lock.
#   desktop LANG NAME SECONDS [NAME SECONDS]... -- TRAY_ARGS...
desktop() {
  local lang=$1
  shift
  local shots=()
  while [[ $1 != -- ]]; do
    shots+=("$1" "$2")
    shift 2
  done
  shift
  CWENT_TRAY_LANG=$lang timeout 40 "$wine" explorer "/desktop=cwent-$lang,900x600" "$tray" "$@" </dev/null \
    >"$dir/tray-$lang.log" 2>&1 &
  job=$!
  local waited=0
  for ((i = 0; i < ${#shots[@]}; i += 2)); do
    sleep "$(python3 -c "print(max(0, ${shots[i + 1]} - $waited))")"
    waited=${shots[i + 1]}
    shot "${shots[i]}"
  done
  wait "$job" 2>/dev/null || true
  job=
}

status=$(winpath "$dir/status.json")
desktop en menu-en 4 -- --open-menu --status-file "$status" --exit-after 6s
desktop ar menu-ar 4 -- --open-menu --status-file "$status" --exit-after 6s
# The self-test shows its five states for 1.5 s each, then the join dialog:
# empty at first, then with the refused command's error line.
desktop ar dialog-ar 9.5 dialog-ar-error 11 -- --self-test "$(winpath "$dir/selftest-ar.json")"
ls "$dir"/*.png >/dev/null 2>&1 || { echo "FAIL: no screenshot taken: $(cat "$dir/import.log")" >&2; exit 1; }

