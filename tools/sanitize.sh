#!/usr/bin/env bash
# The sanitizer runs of the test command, each in a build folder of its own with only the binaries it runs:
#   tools/sanitize.sh           both runs
#   tools/sanitize.sh address   the C++ unit suites with AddressSanitizer and UndefinedBehaviorSanitizer
#                               (build-asan/)
#   tools/sanitize.sh thread    the runtime, endpoint and device-link suites with ThreadSanitizer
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

# Cases left out because they cannot hold under a sanitizer, whatever the code does:
# - HelperFootprint checks that a helper maps nothing beyond the C and C++ runtimes; an instrumented
#   helper maps the sanitizer's runtime too.
excluded='^HelperFootprint\.'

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
  # Light optimisation and line tables only: the build stays short, and a report still names its lines.
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DZENTRAVO_SANITIZE="$sanitizers" -DZENTRAVO_SANITIZE_TEST_CODE="$test_code" -DZENTRAVO_BUILD_BENCH=OFF >/dev/null
  local fixtures=(sanitizer_memory_faults)
  if [ "$kind" = thread ]; then fixtures=(sanitizer_data_race); fi
  cmake --build "$folder" -j "$build_jobs" --target "${suites[@]}" "${fixtures[@]}"
  local labels
  labels=$(IFS='|'; echo "^(${suites[*]}|sanitizer_fixtures)\$")
  echo "== $kind sanitizer run: testing"
  # Instrumented processes start and run several times slower, so a case that waits for a process with a
  # deadline may miss it once on a loaded machine: such a case gets a second try. A sanitizer's report
  # fails the run even when the second try passed.
  local log="$folder/sanitizer-tests.log" status=0
  ctest --test-dir "$folder" --output-on-failure -j "$(nproc)" -L "$labels" -E "$excluded" \
    --repeat until-pass:2 2>&1 | tee "$log" || status=$?
  if grep -qE 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error:' "$log"; then
    echo "== $kind sanitizer run: a sanitizer reported a fault (above, and in $log)" >&2
    exit 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "== $kind sanitizer run: tests failed (above, and in $log)" >&2
    exit "$status"
  fi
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
