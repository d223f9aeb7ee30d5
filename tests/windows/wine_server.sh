#!/usr/bin/env bash
# Brings the build's wine prefix up before the wine tests and down after.
#   wine_server.sh start|stop
# wine starts its own helper programs (services.exe, winedevice.exe, ...) on
# first use, and they inherit the standard handles of the program that
# caused it. Started from a test, they would hold ctest's output pipe open
# long after the test ended, so ctest would wait out the time-out. Here they
# start under a persistent server with their output sent nowhere.
set -euo pipefail
: "${WINEPREFIX:?}"
wine=/usr/lib/wine/wine64 server=/usr/lib/wine/wineserver

# The wine processes of this prefix: a wine program (or server) whose
# environment names exactly this WINEPREFIX. Other prefixes' processes (other
# build folders on the machine) never match.
prefix_pids() {
  local p pid exe
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [[ $pid == "$$" ]] && continue
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    [[ $exe == /usr/lib/wine/* ]] || continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
  return 0
}
# Ends the prefix's server and then every process of the prefix still there:
# a helper (winedevice.exe, services.exe, ...) may outlive its server, and a
# later server of a prefix in the same place would meet it. Fails, naming
# them, when some are still there after 10 s.
end_prefix() {
  "$server" -k </dev/null >/dev/null 2>&1 || true
  "$server" -w </dev/null >/dev/null 2>&1 || true
  local pids i
  for ((i = 0; i < 100; i++)); do
    pids=$(prefix_pids)
    [[ -z $pids ]] && return 0
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  echo "wine_server: processes of $WINEPREFIX still running:" >&2
  for i in $pids; do echo "  $i $(tr '\0' ' ' 2>/dev/null <"/proc/$i/cmdline")" >&2; done
  return 1
}

case ${1:-} in
  start)
    mkdir -p "$WINEPREFIX"
    # A server or helpers left by an earlier run may hold a test's handles:
    # end them first.
    end_prefix
    # Persistent, but not for ever should the stop never come (the time
    # must be attached: "-p 1800" would be -p, for ever). What the server
    # prints (a crash, above all) goes to a log beside the prefix, which
    # wine_run.sh names when a program fails.
    "$server" -p1800 </dev/null >"$WINEPREFIX.server.log" 2>&1
    # A first start's exit status says nothing useful; the tests decide.
    # Not --init: that starts a second services.exe beside the one the start
    # itself brings up, and the two service managers then answer requests
    # in turn, each with its own services.
    "$wine" wineboot </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    end_prefix
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
