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
case ${1:-} in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left by an earlier run may have started its helpers with a
    # test's handles: end it first.
    "$server" -k </dev/null >/dev/null 2>&1 || true
    "$server" -w </dev/null >/dev/null 2>&1 || true
    # Persistent, but not for ever should the stop never come.
    "$server" -p 1800 </dev/null >/dev/null 2>&1
    # A first start's exit status says nothing useful; the tests decide.
    # Not --init: that starts a second services.exe beside the one the start
    # itself brings up, and the two service managers then answer requests
    # in turn, each with its own services.
    "$wine" wineboot </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    "$server" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
