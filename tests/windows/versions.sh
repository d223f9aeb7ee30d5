#!/usr/bin/env bash
# The three programs print their version lines under wine.
#   versions.sh VERSION_H NODE_EXE CLI_EXE TRAY_EXE
set -euo pipefail
run=$(dirname "$0")/wine_run.sh
version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$1")
[[ -n $version ]] || { echo "FAIL: no version in $1" >&2; exit 1; }
check() {
  local want=$1
  shift
  local out
  out=$(timeout 60 "$run" "$@" 2>/dev/null) || { echo "FAIL: $* exited $?" >&2; exit 1; }
  out=${out//$'\r'/}
  [[ $out == "$want" ]] || { echo "FAIL: $* printed \"$out\", want \"$want\"" >&2; exit 1; }
  echo "$out"
}
check "cwent-node $version" "$2" --version
check "cwent $version" "$3" version
check "cwent-tray $version" "$4" --version
