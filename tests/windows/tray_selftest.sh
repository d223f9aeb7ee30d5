#!/usr/bin/env bash
# cwent-tray.exe --self-test under wine, on the Xvfb display: in English and
# in Arabic the report is written, its checks pass, and the one thing wine 8
# lacks (Shell_NotifyIconGetRect) shows as notes, never as errors.
#   tray_selftest.sh TRAY_EXE WORK_DIR
set -euo pipefail
# wine reads the host's arguments as UTF-8.
export LC_ALL=C.UTF-8
tray=$1
run=$(dirname "$0")/wine_run.sh
. "$(dirname "$0")/tray_lib.sh"
scenario "$2" tray-selftest

# Checks one report: its checks passed, every state was shown, and the
# language is as asked.
check_report() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
path, lang, want_title = sys.argv[1], sys.argv[2], sys.argv[3]
raw = open(path, encoding="utf-8").read()
r = json.loads(raw)
problems = []
if raw.endswith("\n"):
    problems.append("the report ends with a line feed")
keys = list(r)
order = ["started", "lang", "dark_taskbar", "icon_size", "states", "clipboard", "removed", "errors", "notes",
         "join_item_when_not_joined", "join_dialog", "pass"]
if keys != [k for k in order if k in r]:
    problems.append(f"keys out of order: {keys}")
if r.get("errors"):
    problems.append(f"errors: {r['errors']}")
if r.get("pass") is not True:
    problems.append("pass is not true")
if r.get("lang") != lang:
    problems.append(f"lang {r.get('lang')!r}, want {lang!r}")
states = [s["state"] for s in r.get("states", [])]
if states != ["direct", "relay", "connecting", "error", "off"]:
    problems.append(f"states {states}")
if not all(s["shown"] for s in r.get("states", [])):
    problems.append("an icon was not shown")
if [s["menu_items"] for s in r.get("states", [])] != [10, 10, 10, 10, 4]:
    problems.append(f"menu items {[s['menu_items'] for s in r.get('states', [])]}")
if r.get("clipboard") != "10.250.0.99" or r.get("removed") is not True:
    problems.append(f"clipboard {r.get('clipboard')!r}, removed {r.get('removed')}")
d = r.get("join_dialog") or {}
if d.get("title") != want_title or not d.get("edit_left_to_right") or not d.get("closed"):
    problems.append(f"join dialog {d}")
# Every rectangle query that failed says so in a note of its own.
for s in r.get("states", []):
    if s["rect"] == [0, 0, 0, 0] and not any(n.startswith(s["state"] + ": Shell_NotifyIconGetRect hr=0x")
                                             for n in r.get("notes", [])):
        problems.append(f"{s['state']}: no rectangle and no note")
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
print(f"{path}: pass, lang {lang}, notes: {r.get('notes', [])}")
PY
}

# The join dialog's titles (the tray's English and Arabic tables).
en_title="Join a Corwent network"
ar_title="الانضمام إلى شبكة Corwent"

for lang in en ar; do
  # A report name beyond the ANSI code page: the arguments are read as UTF-16.
  report=$dir/report-$lang-Jürgen-Юрий.json
  out=$(CWENT_TRAY_LANG=$lang timeout 120 "$run" "$tray" --self-test "$(winpath "$report")" 2>&1) ||
    fail "self-test ($lang) exited $?: $out"
  [[ -f $report ]] || fail "self-test ($lang) wrote no report: $out"
  title=$en_title
  [[ $lang == ar ]] && title=$ar_title
  check_report "$report" "$lang" "$title" || fail "report $report: $(cat "$report")"
done

echo "self-test: the reports pass in English and Arabic"
