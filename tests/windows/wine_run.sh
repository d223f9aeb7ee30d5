#!/usr/bin/env bash
# Runs a Windows program under wine with its output passed through files.
#   wine_run.sh PROGRAM [ARGS...]
# A helper program that wine starts on demand (explorer.exe when a program
# makes a window, a device service) inherits the standard handles; were
# they a pipe of ctest or of a $(...), its reader would wait for that helper
# to end rather than for the program.
# While a fresh prefix is still settling, wine now and then leaves a program
# blocked on its server for good (seen in different test programs, each
# passing in seconds when run again): a run that passes CWENT_WINE_TIMEOUT
# seconds (default 240) is ended and run once more, and says so. Likewise a
# run that fails without a byte of output: wine did not get the program
# started (seen once under load, a test program that then passed at once),
# as every program here prints before it can fail.
# With CWENT_DISPLAY_FILE the program runs on the X display named in that
# file (the xvfb fixture's).
set -u
if [[ -n ${CWENT_DISPLAY_FILE:-} ]]; then
  DISPLAY=$(cat "$CWENT_DISPLAY_FILE") || exit 1
  export DISPLAY
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
limit=${CWENT_WINE_TIMEOUT:-240}
for attempt in 1 2; do
  timeout --kill-after=5 "$limit" /usr/lib/wine/wine64 "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
  rc=$?
  if [[ $rc -eq 124 || $rc -eq 137 ]]; then
    echo "wine_run: $1 ran past ${limit}s under wine (attempt $attempt)" >&2
  elif [[ $rc -ne 0 && ! -s $tmp/out && ! -s $tmp/err ]]; then
    echo "wine_run: $1 ended with $rc before printing anything (attempt $attempt)" >&2
  else
    break
  fi
done
cat "$tmp/out"
cat "$tmp/err" >&2
# A crashed server leaves the programs of the moment blocked and starts
# afresh without the prefix's recent settings: say so beside any failure.
if [[ $rc -ne 0 && -n ${WINEPREFIX:-} ]] && grep -qs crashed "$WINEPREFIX.server.log"; then
  echo "wine_run: the wine server crashed during the run: $(cat "$WINEPREFIX.server.log")" >&2
fi
exit "$rc"
