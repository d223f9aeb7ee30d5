#!/usr/bin/env bash
# cwent-tray.exe under wine, on the Xvfb display: --exit-after 5s ends the
# tray after about 5 s with exit code 0, and a second tray started beside a
# running one in the same session exits 0 at once.
#   tray_instance.sh TRAY_EXE WORK_DIR
set -euo pipefail
tray=$1
wine=/usr/lib/wine/wine64
. "$(dirname "$0")/tray_lib.sh"
scenario "$2" tray-instance
now() { date +%s.%N; }
# Whether the seconds from $1 to $2 lie in [$3, $4).
within() { python3 -c "import sys; sys.exit(0 if $3 <= $2 - $1 < $4 else 1)"; }
secs() { python3 -c "print(round($2 - $1, 1))"; }

# No node here: the tray shows the off state from the service query.
nonode='\\.\pipe\cwent-no-node'

start=$(now)
rc=0
timeout 60 "$wine" "$tray" --exit-after 5s --local-api "$nonode" </dev/null >"$dir/alone.log" 2>&1 || rc=$?
end=$(now)
[[ $rc == 0 ]] || fail "--exit-after 5s exited $rc: $(cat "$dir/alone.log")"
within "$start" "$end" 5 30 || fail "--exit-after 5s took $(secs "$start" "$end") s"
echo "exit-after 5s: exit 0 after $(secs "$start" "$end") s"

timeout 60 "$wine" "$tray" --exit-after 8s --local-api "$nonode" </dev/null >"$dir/first.log" 2>&1 &
job=$!
sleep 4 # the first one is up and holds its lock
kill -0 "$job" 2>/dev/null || fail "the first tray ended early: $(cat "$dir/first.log")"
start=$(now)
rc=0
timeout 60 "$wine" "$tray" --exit-after 20s --local-api "$nonode" </dev/null >"$dir/second.log" 2>&1 || rc=$?
end=$(now)
[[ $rc == 0 ]] || fail "the second tray exited $rc: $(cat "$dir/second.log")"
[[ ! -s $dir/second.log ]] || fail "the second tray printed: $(cat "$dir/second.log")"
within "$start" "$end" 0 6 || fail "the second tray ran $(secs "$start" "$end") s beside the first"
kill -0 "$job" 2>/dev/null || fail "the first tray ended with the second: $(cat "$dir/first.log")"
rc=0
wait "$job" || rc=$?
job=
[[ $rc == 0 ]] || fail "the first tray exited $rc: $(cat "$dir/first.log")"
echo "a second tray beside a running one exited 0 after $(secs "$start" "$end") s"
