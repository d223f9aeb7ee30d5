#!/usr/bin/env bash
# cwent-node.exe as a service of wine's service manager: created with sc,
# started, running and serving its status pipe (read by cwent.exe status
# --local) while it waits for a join, then joined and retrying its first
# pass, stopped with exit code 0 and its lines in the default log file
# <state-dir>\cwent-node.log; then a node that ends by itself with an error
# stops the service with exit code 1.
#   service.sh NODE_EXE CLI_EXE WORK_DIR
set -euo pipefail
node=$1 cli=$2
: "${WINEPREFIX:?}"
run=$(dirname "$0")/wine_run.sh
# A name of its own per run and phase: wine's manager can hand a create the
# entry of a just-deleted service of that name, and then drop it.
svc=
state='C:\ProgramData\Corwent\node-svc-test'
state_unix=$WINEPREFIX/drive_c/ProgramData/Corwent/node-svc-test
log=$state_unix/cwent-node.log
bin="Z:${node//\//\\}"

# sc's output without carriage returns; its exit status is not used (wine's
# sc create gives 1 after making the service): the queries decide.
sc() {
  local out
  out=$(timeout 60 "$run" sc "$@" 2>&1) || true
  printf '%s\n' "${out//$'\r'/}"
}
cleanup() {
  [[ -n $svc ]] || return 0
  sc stop "$svc" >/dev/null || true
  for _ in $(seq 1 50); do
    [[ $(sc query "$svc") =~ STATE\ *:\ *4\  ]] || break
    sleep 0.2
  done
  sc delete "$svc" >/dev/null || true
}
fail() {
  echo "FAIL: $*" >&2
  [[ -f $log ]] && { echo "--- $log" >&2; cat "$log" >&2; }
  exit 1
}
trap cleanup EXIT

# Waits until the service's state is $1 (4 RUNNING, 1 STOPPED).
wait_state() {
  local out
  for _ in $(seq 1 150); do
    out=$(sc query "$svc")
    if grep -q "STATE *: *$1 " <<<"$out"; then
      echo "$out"
      return 0
    fi
    sleep 0.2
  done
  fail "service never reached state $1; last query: $out"
}
exit_code() { sed -n 's/^ *WIN32_EXIT_CODE *: *\([0-9]*\).*/\1/p' <<<"$1"; }
create() {
  cleanup
  svc=CorwentNodeTest$$-$1
  shift
  sc create "$svc" binPath= "$bin --wait-for-join --state-dir $state $*" >/dev/null
  [[ $(sc query "$svc") == *"SERVICE_NAME: $svc"* ]] || fail "sc create did not make $svc"
}

rm -rf "$state_unix"

# Started: running, serving the status pipe.
create run
sc start "$svc" >/dev/null
wait_state 4 >/dev/null
status=
for _ in $(seq 1 60); do
  if status=$(timeout 20 "$run" "$cli" status --local 2>&1); then
    case $status in "Corwent Node "*"(windows, "*) break ;; esac
  fi
  status=
  sleep 0.5
done
[[ -n $status ]] || fail "cwent.exe status --local never read the service's status"

# Joined meanwhile: the node starts, its first pass fails (no adapter can be
# made under wine) and is retried.
printf '%s' '{"node_id":"n1","control_url":"http://127.0.0.1:9","node_auth_token":"t","networks":{"net1":"100.64.0.5"}}' \
  >"$state_unix/node.json"
# Generously: under wine with every core busy the node took past 20 s.
for _ in $(seq 1 300); do
  grep -q ' first sync failed: ' "$log" && break
  sleep 0.2
done
grep -q ' joined: starting$' "$log" || fail "no 'joined: starting' line"
grep -q ' first sync failed: ' "$log" || fail "the first pass was not retried"

# Stopped by the manager during a retry: an orderly stop, exit code 0.
sc stop "$svc" >/dev/null
code=$(exit_code "$(wait_state 1)")
[[ $code == 0 ]] || fail "stopped service's exit code is $code, want 0"
for line in 'service: running' 'local API: serving at .*' 'not joined to a network yet: .*' 'service: stop requested' \
  'shutting down'; do
  grep -q " $line\$" "$log" || fail "no '$line' line"
done

# A node that ends by itself with an error: exit code 1 (what the recovery
# actions act on).
create fail --path-mode bogus
sc start "$svc" >/dev/null
code=$(exit_code "$(wait_state 1)")
[[ $code == 1 ]] || fail "failed service's exit code is $code, want 1"
grep -q ' service: node stopped: invalid --path-mode "bogus"$' "$log" || fail "no 'node stopped' line"
grep -q ' service: node stopped with an error$' "$log" || fail "no 'service: node stopped with an error' line"

echo "service: running, status served, stopped with 0; a failing node stops it with 1"
