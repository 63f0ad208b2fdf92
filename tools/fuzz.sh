#!/usr/bin/env bash
# The fuzz targets (fuzz/), built with clang, libFuzzer and the address and undefined-behaviour
# sanitizers in build-fuzz/, each started from its committed seed corpus.
#   tools/fuzz.sh            every target for 20 s (what CI runs)
#   tools/fuzz.sh SECONDS    every target for that long (a longer run, by hand or at night)
#   tools/fuzz.sh SECONDS TARGET...
# New inputs a run finds go to build-fuzz/corpus/TARGET, never into fuzz/corpus; an input that breaks a
# target is kept as build-fuzz/findings/TARGET-crash-*, and the script fails. To keep one as a seed,
# copy it into fuzz/corpus/TARGET.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-20}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(json_reader_fuzz history_load_fuzz journal_repair_fuzz); fi

clangxx=$(command -v clang++-14 || command -v clang++)
clangc=$(command -v clang-14 || command -v clang)
# Light optimisation and line tables only: the build stays short, and a report still names its lines.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_C_COMPILER="$clangc" -DZENTRAVO_FUZZ=ON -DZENTRAVO_BUILD_TESTS=OFF \
  -DZENTRAVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "${ZENTRAVO_FUZZ_BUILD_JOBS:-2}" --target "${targets[@]}"

mkdir -p build-fuzz/findings
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each target runs on one core, so as many run at once as there are cores; each still gets its whole time.
fuzz_one() {
  local target=$1 seconds=$2
  mkdir -p "build-fuzz/corpus/$target"
  # The first folder takes what the run finds; the committed seeds are only read.
  if "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$target-" "build-fuzz/corpus/$target" "fuzz/corpus/$target" \
    >"build-fuzz/logs/$target.log" 2>&1; then
    echo 0 >"build-fuzz/logs/$target.status"
  else
    echo $? >"build-fuzz/logs/$target.status"
  fi
}
export -f fuzz_one
rm -rf build-fuzz/logs && mkdir -p build-fuzz/logs
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$1" "$2"' _ {} "$seconds"
failed=0
for target in "${targets[@]}"; do
  echo "== $target for ${seconds} s"
  cat "build-fuzz/logs/$target.log"
  if [ "$(cat "build-fuzz/logs/$target.status")" != 0 ]; then
    echo "== $target failed: its input is kept in build-fuzz/findings/" >&2
    failed=1
  fi
done
exit "$failed"
