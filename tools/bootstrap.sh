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
  webkit2gtk-driver xdotool chromium)
# The fuzz targets are built with clang and its libFuzzer (tools/fuzz.sh).
packages+=(clang libclang-rt-14-dev)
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
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The asynchronous network code compiles in units of up to ~2.5 GiB each: as many jobs as the cores
# allow, but no more than 3 GiB each of the available memory, so the compiler is never killed midway.
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
build_jobs=$(( available_kib / (3072 * 1024) ))
if [ "$build_jobs" -gt "$(nproc)" ]; then build_jobs=$(nproc); fi
if [ "$build_jobs" -lt 1 ]; then build_jobs=1; fi
cmake --build build -j "$build_jobs"

case "$mode" in
  run)
    exec build/zentravo-desktop
    ;;
  test)
    jobs=$(nproc)
    ctest --test-dir build --output-on-failure -j "$jobs"
    (cd web && npm test)
    # The page tests drive the bundle the build just embedded, in Debian's chromium.
    (cd web && ZENTRAVO_PAGETEST_DIST="$root/build/web-dist" npm run test:page)
    # Each fuzz target for a short, fixed time from its committed seeds.
    bash tools/fuzz.sh 20
    ;;
  *)
    echo "usage: tools/bootstrap.sh run|test" >&2
    exit 2
    ;;
esac
