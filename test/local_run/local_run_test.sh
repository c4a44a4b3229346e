#!/usr/bin/env bash
# The local run as a new operator uses it: two runs at once in two run
# directories, the README's sign-in steps run as written against each, a
# thousand audited calls, then Ctrl-C of each. Neither run disturbs the
# other, nothing is left running, and every audited call has its record.
#
#   ORVANE_BIN_DIR=build/bin bash test/local_run/local_run_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${ORVANE_BIN_DIR:?ORVANE_BIN_DIR names the directory of the built executables}
pg_bin=${ORVANE_PG_BIN:-/usr/lib/postgresql/15/bin}
work=$(mktemp -d /tmp/orvane-local-run-test.XXXXXX)
chmod 755 "$work"
calls=1000

script_pids=()
cleanup() {
  local p
  for p in "${script_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${script_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
die() {
  echo "local_run_test: $*" >&2
  local f
  for f in "$work"/*/out "$work"/*/run/apiserver.log; do [[ -f $f ]] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
  exit 1
}

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A block of seven free ports below the kernel's outgoing range, away from
# the local run's own defaults.
free_base() {
  local b p ok
  for ((b = 24000 + ($$ % 400) * 10; b < 32000; b += 10)); do
    ok=1
    for ((p = b; p < b + 7; p++)); do port_taken "$p" && { ok=; break; }; done
    [[ -n $ok && $b != "${taken_base:-}" ]] && { echo "$b"; return; }
  done
  die "no free ports"
}

# start NAME: a local run in $work/NAME, in the background.
start() {
  local name=$1 base
  base=$(free_base)
  taken_base=$base
  mkdir -p "$work/$name"
  # A command started in the background ignores SIGINT, and a shell cannot
  # take back a signal ignored when it started: perl gives the run Ctrl-C's
  # default back before it becomes the run's shell.
  SKIP_BUILD=1 ORVANE_BIN_DIR=$bin ORVANE_RUN_DIR=$work/$name/run ORVANE_LOCAL_PORT_BASE=$base \
    perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' bash "$root/scripts/run-local.sh" >"$work/$name/out" 2>&1 &
  script_pids+=($!)
  echo $! >"$work/$name/pid"
}
await_up() {
  local name=$1 i
  for ((i = 0; i < 1200; i++)); do
    grep -q "Press Ctrl-C" "$work/$name/out" && return 0
    kill -0 "$(cat "$work/$name/pid")" 2>/dev/null || die "run $name ended before it was up"
    sleep 0.1
  done
  die "run $name did not come up"
}

start a
start b
await_up a
await_up b

# Bad settings stop a start before anything runs, naming what is wrong.
bad_start() {
  local out rc=0
  out=$(env SKIP_BUILD=1 ORVANE_BIN_DIR="$bin" "$@" bash "$root/scripts/run-local.sh" 2>&1) || rc=$?
  ((rc != 0)) || die "a start with $* exited 0"
  printf '%s' "$out"
}
: >"$work/not-a-dir"
grep -q "is not a directory" <<<"$(bad_start ORVANE_RUN_DIR="$work/not-a-dir")" || die "a run directory that is a file was not named"
base_a=$(cat "$work/a/run/port-base")
grep -q "port $base_a (API server) is already taken" <<<"$(bad_start ORVANE_RUN_DIR="$work/c" ORVANE_LOCAL_PORT_BASE="$base_a")" ||
  die "a taken port was not named"

# The README's sign-in steps, as written, with the address and run directory
# the local run printed; then the audited calls with the bearer they got.
steps=$(sed -n '/^<!-- sign-in steps/,/^<!-- end of the sign-in steps/p' "$root/README.md" | sed -n 's/^    //p')
[[ -n $steps ]] || die "the README has no sign-in steps"
for name in a b; do
  api=$(sed -n 's/^  api=//p' "$work/$name/out")
  run=$(sed -n 's/^  run=//p' "$work/$name/out")
  [[ -n $api && -n $run ]] || die "run $name printed no api= and run= lines"
  script="$work/$name/signin.sh"
  {
    printf '%s\n' "$steps" | sed -e "s|^api=.*|api=$api|" -e "s|^run=.*|run=$run|"
    # The bearer the steps got, for the calls below.
    echo 'printf "\nTOKEN=%s\n" "$token"'
  } >"$script"
  out=$(bash "$script") || die "the sign-in steps failed against run $name"
  token=$(sed -n 's/^TOKEN=//p' <<<"$out")
  out=$(sed '/^TOKEN=/d' <<<"$out")
  grep -q '"items":\[' <<<"$out" || die "step 4 answered: ${out:0:300}"
  grep -q '"name":"Admin"' <<<"$out" || die "step 4 holds no Admin role: ${out:0:300}"
  [[ -n $token ]] || die "the sign-in steps got no bearer from run $name"
  # One folder, then the same alias again: each call is audited, the
  # repeats with their refusal. One curl process sends them all.
  cfg=$work/$name/calls.curl
  : >"$cfg"
  for ((i = 0; i < calls; i++)); do
    printf '%s\n' "url = \"$api/apis/orvane.io/v1alpha1/folders\"" 'request = "POST"' \
      "header = \"Authorization: Bearer $token\"" 'header = "Content-Type: application/json"' \
      'data = "{\"alias\":\"lr-audit\",\"parentFolderId\":1}"' 'output = "/dev/null"' \
      'write-out = "%{http_code}\n"' >>"$cfg"
    ((i + 1 < calls)) && echo next >>"$cfg"
  done
  curl -s -K "$cfg" >"$work/$name/codes" || true
  [[ $(grep -c '^200$' "$work/$name/codes") -eq 1 ]] || die "the folder was not created once: $(sort "$work/$name/codes" | uniq -c)"
  [[ $(wc -l <"$work/$name/codes") -eq $calls ]] || die "not every call was answered"
done

# Ctrl-C of each in turn: the other keeps serving; nothing of either is left.
stop() {
  local name=$1 p
  p=$(cat "$work/$name/pid")
  kill -INT "$p"
  wait "$p" || die "run $name exited with $? on Ctrl-C"
  grep -q "run-local.sh: stopped" "$work/$name/out" || die "run $name did not report its stop"
  if pgrep -f -- "$work/$name/" >/dev/null; then
    pgrep -af -- "$work/$name/" >&2
    die "processes of run $name are left running"
  fi
}
stop a
api_b=$(sed -n 's/^  api=//p' "$work/b/out")
curl -fsS -o /dev/null "$api_b/readyz" || die "run b stopped serving when run a stopped"
stop b

# Every audited call has its record: count them with each run's database.
if [[ $(id -u) -eq 0 ]]; then pg_user=postgres; else pg_user=$(id -un); fi
as_pg() { if [[ $(id -un) == "$pg_user" ]]; then "$@"; else runuser -u "$pg_user" -- "$@"; fi; }
for name in a b; do
  run=$work/$name/run
  port=$(($(cat "$run/port-base") + 6))
  as_pg "$pg_bin/pg_ctl" -D "$run/pg/data" -l "$run/pg/count.log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$run/pg" start >/dev/null
  rows=$(as_pg "$pg_bin/psql" -X -tA -h "$run/pg" -p "$port" -U orvane -d orvane_audit \
    -c "SELECT count(*) FROM audits WHERE resource_name = 'lr-audit'")
  as_pg "$pg_bin/pg_ctl" -D "$run/pg/data" -m fast -w stop >/dev/null
  [[ $rows -eq $calls ]] || die "run $name stored $rows audit records of $calls calls"
done
echo "local_run_test: passed"
