/*
 * Raises the process's soft descriptor limit to the hard one and keeps the replaced pair in
 * `inherited`, with `raised` telling whether that pair is filled. The other two functions look at
 * the pair only once the flag is set, so without a successful raise they report none and change
 * nothing.
 */
#include "platform/os/file_limit.hpp"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

#include "common/result.hpp"

namespace zentravo::platform {
namespace {

// Written once before the desktop starts any program, read by every later start.
std::atomic<bool> raised{false};
rlimit inherited{};

}  // namespace

SysResult<void> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SysError{"getrlimit", errno};
  if (raised.load()) return {};
  const rlimit before = limit;
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return SysError{"setrlimit", errno};
  // Stored before the flag, so a thread that sees `raised` true also sees the whole pair.
  inherited = before;
  raised.store(true);
  return {};
}

std::optional<OpenFileLimit> inherited_open_file_limit() {
  if (!raised.load()) return std::nullopt;
  return OpenFileLimit{inherited.rlim_cur, inherited.rlim_max};
}

void restore_open_file_limit() {
  if (raised.load()) {
    ignore_result(::setrlimit(RLIMIT_NOFILE, &inherited),
                  "lowering a soft limit back to what was inherited cannot fail");
  }
}

}  // namespace zentravo::platform
