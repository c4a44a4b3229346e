#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with CTest.
# Test fixtures (the PostgreSQL and MariaDB instances, the stand-ins) are
# started and stopped by CTest itself; see test/fixtures.
#
# The tests build as BUILD_TYPE=Check (light optimisation, no debug
# information: about half the compile time of RelWithDebInfo). For debugging
# a failure, BUILD_TYPE=RelWithDebInfo bash scripts/test.sh builds with full
# debug information. Arguments go to ctest (e.g. -R FolderAuthz).
#
# At the end it prints the budget: build wall and CPU time, test wall time,
# against CI's limit of 90 minutes for everything on a two-core machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export BUILD_TYPE="${BUILD_TYPE:-Check}"
bash scripts/install-deps.sh

exec 3>&2
# The build's own steps are the lines ninja adds to its log during this run.
log_lines_before=$({ wc -l <build/.ninja_log; } 2>/dev/null || echo 0)
TIMEFORMAT='%R %U %S'
{ time bash scripts/build.sh 2>&3; } 2>"${TMPDIR:-/tmp}/orvane-build-time.$$"
read -r build_wall build_user build_sys <"${TMPDIR:-/tmp}/orvane-build-time.$$"
rm -f "${TMPDIR:-/tmp}/orvane-build-time.$$"

# Compile steps of this build: the sum of their times (each step's wall
# time, while the other jobs ran beside it) and the slowest ten.
compile_report=$(tail -n +"$((log_lines_before + 1))" build/.ninja_log | awk -F'\t' '
  !/^#/ && $4 ~ /\.o$/ { t = ($2 - $1) / 1000; sum += t; n++; printf "%.1f %s\n", t, $4 > "/dev/stderr" }
  END { printf "%.0f s over %d units", sum, n }' 2>"${TMPDIR:-/tmp}/orvane-units.$$")
# sed reads all of sort's output: with head, sort could die of SIGPIPE once
# the list outgrows the pipe, and pipefail would fail the whole run.
slowest_units=$(sort -rn "${TMPDIR:-/tmp}/orvane-units.$$" | sed -n "1,10p" |
  sed -E -e 's|^([0-9.]+) (.*/)?CMakeFiles/([^/]+)\.dir/Unity/unity_([0-9]+)_cxx\.cxx\.o$|  \1 s \2\3 (unity batch \4)|' \
    -e 's|^([0-9.]+) (.*/)?CMakeFiles/[^/]+\.dir/(.*)\.o$|  \1 s \2\3|')
rm -f "${TMPDIR:-/tmp}/orvane-units.$$"

cd build
# CTest starts the tests it knows to be slow first, from the cost data of
# earlier runs; a fresh build dir starts from the figures kept in the tree.
mkdir -p Testing/Temporary
if [ ! -s Testing/Temporary/CTestCostData.txt ] && [ -f "$root/test/ctest-cost-data.txt" ]; then
  cp "$root/test/ctest-cost-data.txt" Testing/Temporary/CTestCostData.txt
fi
test_start=$(date +%s.%N)
rc=0
# The tests spend about a third of their time waiting (on servers they
# started, on the databases, on timers): half as many jobs again as there are
# cores keeps the processors busy. ORVANE_TEST_JOBS overrides.
cores=$(nproc)
test_jobs="${ORVANE_TEST_JOBS:-$((cores + (cores + 1) / 2))}"
# The request readers are fuzzed briefly on every full run (clang, libFuzzer,
# AddressSanitizer; see test/fuzz/fuzz.sh for longer runs by hand). Their
# build runs beside the tests at low priority: it takes the processor time
# the tests leave while they wait on servers and timers.
fuzz_pid=
fuzz_log="${TMPDIR:-/tmp}/orvane-fuzz-build.$$"
if [ $# -eq 0 ]; then
  (cd "$root" && FUZZ_SECONDS="${FUZZ_SECONDS:-15}" nice -n 15 bash test/fuzz/fuzz.sh build) >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi
ctest --output-on-failure -j "$test_jobs" "$@" || rc=$?
if [ -n "$fuzz_pid" ]; then
  if wait "$fuzz_pid"; then
    (cd "$root" && FUZZ_SECONDS="${FUZZ_SECONDS:-15}" bash test/fuzz/fuzz.sh run) || rc=$?
  else
    cat "$fuzz_log" >&2
    echo "test.sh: the fuzz targets did not build" >&2
    rc=1
  fi
  rm -f "$fuzz_log"
fi
test_wall=$(awk -v a="$test_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')

printf 'budget: build %.0f s wall, %.0f CPU-s (%s, %d cores); tests %.0f s wall; CI limit 5400 s on 2 cores\n' \
  "$build_wall" "$(awk -v u="$build_user" -v s="$build_sys" 'BEGIN { print u + s }')" "$BUILD_TYPE" "$(nproc)" "$test_wall"
printf 'budget: compile steps %s; the slowest ten:\n%s\n' "$compile_report" "$slowest_units"
exit "$rc"
