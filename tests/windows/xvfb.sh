#!/usr/bin/env bash
# One X server for the wine tests that show windows, per test run.
#   xvfb.sh start|stop STATE_DIR
# start picks a free display number, starts Xvfb on it and writes the
# display (":N") to STATE_DIR/xvfb.display and its process ID to
# STATE_DIR/xvfb.pid; the tests read the display from there. stop ends it.
set -euo pipefail
dir=${2:?usage: xvfb.sh start|stop STATE_DIR}
case ${1:-} in
  start)
    mkdir -p "$dir"
    if [[ -f $dir/xvfb.pid ]]; then kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true; fi
    rm -f "$dir/xvfb.display" "$dir/xvfb.pid"
    for n in $(seq 90 250); do
      [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
      setsid Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp </dev/null >"$dir/xvfb.log" 2>&1 &
      pid=$!
      for _ in $(seq 1 50); do
        [[ -e /tmp/.X11-unix/X$n ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      if [[ -e /tmp/.X11-unix/X$n ]] && kill -0 "$pid" 2>/dev/null; then
        echo "$pid" >"$dir/xvfb.pid"
        echo ":$n" >"$dir/xvfb.display"
        echo "Xvfb on :$n"
        exit 0
      fi
      kill "$pid" 2>/dev/null || true # lost the race for this number
    done
    echo "no free display for Xvfb: $(cat "$dir/xvfb.log" 2>/dev/null)" >&2
    exit 1
    ;;
  stop)
    if [[ -f $dir/xvfb.pid ]]; then kill "$(cat "$dir/xvfb.pid")" 2>/dev/null || true; fi
    rm -f "$dir/xvfb.display" "$dir/xvfb.pid"
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
