#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds everything (the web front end included), then
# either starts the desktop (`run`) or runs every test, C++ and web (`test`).
set -euo pipefail
mode=${1:-test}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libwebkit2gtk-4.1-dev libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth
  webkit2gtk-driver xdotool chromium libxtst-dev)
# The privacy filter's pattern engine.
packages+=(libre2-dev)
# The fuzz targets are built with clang and its libFuzzer (tools/fuzz.sh).
packages+=(clang libclang-rt-14-dev)
# The layout check of the C++ sources (tools/check_format.sh).
packages+=(clang-format)
# The test command links with lld, in a third of the time the default linker takes.
packages+=(lld)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
# A machine that already has Node.js and npm (from any source) keeps them.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

(cd web && npm ci --no-audit --no-fund)
# The test command is CI's build: every warning is an error, debug information is line tables only (a
# third of the compile time goes to full debug information), the tests' own code is not optimised, lld
# links, and the benchmarks, which no test runs, are left out.
settings=()
if [ "$mode" = test ]; then
  settings=(-DZENTRAVO_WARNINGS_AS_ERRORS=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DZENTRAVO_OPTIMIZE_TEST_CODE=OFF -DZENTRAVO_LINKER=lld -DZENTRAVO_BUILD_BENCH=OFF)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${settings[@]}" >/dev/null
source tools/build_jobs.sh

# Builds the given targets (all when none), keeping ninja's output in build/build.log so that a compiler
# the kernel killed is named as such rather than left as one failed line among hundreds.
build() {
  echo "== building ${*:-everything} with $build_jobs jobs (the first build on a fresh machine takes a while)"
  local status=0 targets=()
  if [ $# -gt 0 ]; then targets=(--target "$@"); fi
  cmake --build build -j "$build_jobs" "${targets[@]}" 2>&1 | tee build/build.log || status=$?
  if [ "$status" -ne 0 ]; then
    if grep -q 'Killed signal terminated program\|internal compiler error: Killed' build/build.log; then
      echo "The build failed because the kernel killed a compiler, most likely for lack of memory." >&2
      echo "Run it again with fewer jobs, for example: ZENTRAVO_BUILD_JOBS=$(( build_jobs > 1 ? build_jobs - 1 : 1 )) bash tools/bootstrap.sh $mode" >&2
    fi
    exit "$status"
  fi
}

case "$mode" in
  run)
    # Only what running needs: the desktop, and the stand-in backend to sign in against.
    build zentravo-desktop zentravo-stand-in-backend
    echo "== To sign in without a backend: start build/zentravo-stand-in-backend in another terminal, choose the" \
      "\"Local\" environment (Ctrl+Shift+E), and sign in with any e-mail address and the code it prints."
    # Terminals are behind a switch; running from here turns it on unless the caller chose otherwise.
    ZENTRAVO_ENABLE_DESKTOP_TERMINALS=${ZENTRAVO_ENABLE_DESKTOP_TERMINALS:-1} exec build/zentravo-desktop
    ;;
  test)
    # The unit suites are built and run by the address run below, so this build holds only what the
    # journeys in the real window, the crash trials and the source checks need.
    source tools/test_suites.sh
    build zentravo-desktop zentravo-harness zentravo-window-test zentravo-stand-in-backend e2e_tests trials_tests
    jobs=$(nproc)
    unit_labels=$(IFS='|'; echo "^(${unit_suites[*]})\$")
    # The journeys share the machine's display server, loopback ports and cores with each other: a case
    # that fails gets one more try, and both tries stay in the output.
    ctest --test-dir build --output-on-failure -j "$jobs" -LE "$unit_labels" -E '_NOT_BUILT$' \
      --repeat until-pass:2
    # ESLint with the TypeScript and React-hooks rules, and Prettier's layout, over the web sources.
    (cd web && npm run lint)
    (cd web && npm test)
    # The page tests drive the bundle the build just embedded, in Debian's chromium.
    (cd web && ZENTRAVO_PAGETEST_DIST="$root/build/web-dist" npm run test:page)
    # Each fuzz target for a short, fixed time from its committed seeds.
    bash tools/fuzz.sh 20
    # The unit suites with AddressSanitizer and UndefinedBehaviorSanitizer, and the runtime, endpoint and
    # device-link suites with ThreadSanitizer, each in a build folder of its own.
    bash tools/sanitize.sh address thread
    ;;
  *)
    echo "usage: tools/bootstrap.sh run|test" >&2
    exit 2
    ;;
esac
