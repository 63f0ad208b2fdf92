#!/usr/bin/env bash
# The sanitizer runs of the test command, each in a build folder of its own with only the binaries it runs:
#   tools/sanitize.sh           both runs
#   tools/sanitize.sh address   the C++ unit suites with AddressSanitizer and UndefinedBehaviorSanitizer
#                               (build-asan/)
#   tools/sanitize.sh thread    the runtime, endpoint, terminal-command and device-link suites with ThreadSanitizer
#                               (build-tsan/)
# Every test starts its processes from the same instrumented build, so a finding in the desktop, the
# harness or a helper mode fails the test that started it. Each run first proves that it stops on a fault
# (tests/fixtures/sanitizers/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/build_jobs.sh

runs=("$@")
if [ ${#runs[@]} -eq 0 ]; then runs=(address thread); fi

# A shard that runs this long has hung.
shard_limit=900

# The end-to-end suites (the real window under Xvfb, WebKitGTK's own processes) and the crash trials are not
# unit suites and stay in the main run.
source tools/test_suites.sh

# A report names the file and line, a finding stops its process, and the test fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
# Each run passes over only what its suppressions file names (third-party code, each entry says why).
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:suppressions=$root/tools/undefined_sanitizer.supp"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$root/tools/thread_sanitizer.supp"

run() {
  local kind=$1 sanitizers=$2 folder=$3 test_code=$4
  shift 4
  local suites=("$@")
  echo "== $kind sanitizer run: building ${suites[*]} in $folder/ with $build_jobs jobs"
  # The web front end is the same whatever the C++ is built with: a run embeds the main build's, brought
  # up to date first, rather than building it again.
  local bundle=""
  if [ -f build/CMakeCache.txt ]; then
    cmake --build build --target zentravo_web >/dev/null
    bundle="$root/build/web-dist"
  fi
  # lld, where it is installed, links in a third of the time the default linker takes.
  local linker=""
  if command -v ld.lld >/dev/null; then linker=lld; fi
  # Light optimisation of the code under test, none of the tests' own, and line tables only: the build
  # stays short, and a report still names its lines.
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DZENTRAVO_SANITIZE="$sanitizers" -DZENTRAVO_SANITIZE_TEST_CODE="$test_code" -DZENTRAVO_OPTIMIZE_TEST_CODE=OFF \
    -DZENTRAVO_LINKER="$linker" -DZENTRAVO_BUILD_BENCH=OFF \
    -DZENTRAVO_WEB_BUNDLE="$bundle" >/dev/null
  local fixtures=(sanitizer_memory_faults)
  if [ "$kind" = thread ]; then fixtures=(sanitizer_data_race); fi
  cmake --build "$folder" -j "$build_jobs" --target "${suites[@]}" "${fixtures[@]}"
  echo "== $kind sanitizer run: testing"
  # Each run first proves that it stops on a fault.
  ctest --test-dir "$folder" --output-on-failure -L '^sanitizer_fixtures$'
  run_suites "$kind" "$folder" "${suites[@]}"
}

# Runs one shard of a suite in its own process, its output and exit status kept in the run's log folder.
run_shard() {
  local folder=$1 suite=$2 index=$3 total=$4
  local log="$folder/sanitizer-logs/$suite.$index"
  local status=0
  (cd "$folder/tests" && GTEST_TOTAL_SHARDS=$total GTEST_SHARD_INDEX=$index \
    timeout --kill-after=30 "$shard_limit" "./$suite") >"$log.log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}
export -f run_shard
export shard_limit

# The suites run in shards, several cases to a process, rather than a process for each case: an
# instrumented process takes about a second of processor time to start and end (mapping its shadow memory,
# the leak check at exit), which on two cores was most of the run. Twice as many shards run at once as
# there are cores, since many cases wait on processes they started. A case that fails gets a second try
# on its own: instrumented processes start and run several times slower, so a case that waits for a
# process with a deadline may miss it once on a loaded machine. A sanitizer's report fails the run even
# when the second try passed, and so does a shard that ended without naming a failed case (a crash, or
# the time limit).
run_suites() {
  local kind=$1 folder=$2
  shift 2
  local logs="$folder/sanitizer-logs" parallel=$(( 2 * $(nproc) ))
  rm -rf "$logs" && mkdir -p "$logs"
  local suite index jobs=()
  # The largest binaries hold the longest suites: they start first.
  for suite in $(cd "$folder/tests" && ls -S "$@"); do
    for ((index = 0; index < parallel; ++index)); do jobs+=("$folder $suite $index $parallel"); done
  done
  printf '%s\n' "${jobs[@]}" | xargs -P "$parallel" -L 1 bash -c 'run_shard "$@"' _
  local failed=0 log name
  for log in "$logs"/*.log; do
    local status
    status=$(cat "${log%.log}.status")
    [ "$status" -eq 0 ] && continue
    suite=$(basename "$log" | cut -d. -f1)
    mapfile -t names < <(sed -nE 's/^\[  FAILED  \] ([^ ,]+)( \(|, ).*/\1/p' "$log" | sort -u)
    if [ ${#names[@]} -eq 0 ] || ! grep -qE '^\[==========\] [0-9]+ tests? from .* ran\.' "$log"; then
      echo "== $kind sanitizer run: a shard of $suite ended with status $status before its cases did:" >&2
      tail -n 40 "$log" >&2
      failed=1
      continue
    fi
    for name in "${names[@]}"; do
      if (cd "$folder/tests" && timeout --kill-after=30 "$shard_limit" "./$suite" --gtest_filter="$name") \
        >"$logs/$suite.${name//\//_}.retry" 2>&1; then
        echo "== $kind sanitizer run: $suite $name passed on its second try; its first:"
      else
        echo "== $kind sanitizer run: $suite $name failed twice:" >&2
        failed=1
      fi
      awk -v run="[ RUN      ] $name" -v end="[  FAILED  ] $name" \
        '$0 == run { shown = 1 } shown { print } shown && index($0, end) == 1 { shown = 0 }' "$log"
    done
  done
  local reports
  reports=$(grep -lE 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:' "$logs"/* || true)
  if [ -n "$reports" ]; then
    for log in $reports; do
      echo "== $kind sanitizer run: a sanitizer reported a fault in $log:" >&2
      grep -E -A 40 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:' "$log" | head -n 120 >&2
    done
    exit 1
  fi
  if [ "$failed" -ne 0 ]; then
    echo "== $kind sanitizer run: tests failed (above, and in $logs/)" >&2
    exit 1
  fi
  echo "== $kind sanitizer run: every case of ${*} passed in $(ls "$logs"/*.log | wc -l) shards"
}

for kind in "${runs[@]}"; do
  case "$kind" in
    # The address run checks the code under test: the tests' own code is left uninstrumented (and
    # unoptimised), which halves what it costs to build and hides nothing of ours from the run.
    address) run address address,undefined build-asan OFF "${unit_suites[@]}" ;;
    # The thread run instruments everything: an atomic operation compiled without it in a test could be the
    # copy the linker keeps for the code under test too, and the run would report races that are none.
    thread) run thread thread build-tsan ON "${thread_suites[@]}" ;;
    *)
      echo "usage: tools/sanitize.sh [address|thread]..." >&2
      exit 2
      ;;
  esac
done
