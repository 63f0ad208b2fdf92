# Sourced by the build scripts: sets build_jobs. The heaviest units (the asynchronous network code and the
# tests built on it) take up to 4 GiB of memory each to compile: as many jobs as the cores allow, but no
# more than one per 4 GiB available, so the kernel never kills a compiler midway. ZENTRAVO_BUILD_JOBS
# overrides the count.
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
build_jobs=$(( available_kib / (4 * 1024 * 1024) ))
if [ "$build_jobs" -gt "$(nproc)" ]; then build_jobs=$(nproc); fi
if [ "$build_jobs" -lt 1 ]; then build_jobs=1; fi
build_jobs=${ZENTRAVO_BUILD_JOBS:-$build_jobs}
