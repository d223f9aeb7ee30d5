#!/usr/bin/env bash
# Runs a Windows program under wine with its output passed through files.
#   wine_run.sh PROGRAM [ARGS...]
# A helper program that wine starts on demand (explorer.exe when a program
# makes a window, a device service) inherits the standard handles; were
# they a pipe of ctest or of a $(...), its reader would wait for that helper
# to end rather than for the program.
set -u
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/lib/wine/wine64 "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
rc=$?
cat "$tmp/out"
cat "$tmp/err" >&2
exit "$rc"
