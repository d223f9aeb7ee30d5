# Sourced by the tray's wine scenarios.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# DISPLAY of the Xvfb fixture's server, whose display xvfb.sh wrote into
# the folder $1.
use_xvfb_display() {
  DISPLAY=$(cat "$1/xvfb.display") || fail "no Xvfb display (xvfb fixture)"
  export DISPLAY
}

# A host path as the Windows programs see it (wine maps Z: to the root).
winpath() {
  local p=${1//\//\\}
  echo "Z:$p"
}

# Starts a scenario: DISPLAY, and a fresh folder $1/$2 in $dir; the
# background job whose process ID is in $job, if any, is ended on exit.
scenario() {
  use_xvfb_display "$1"
  dir=$1/$2
  rm -rf "$dir"
  mkdir -p "$dir"
  job=
  trap '[[ -n $job ]] && kill "$job" 2>/dev/null; wait 2>/dev/null || true' EXIT
}
