/*
 * Starts child processes, reports this process's own identity and sends signals, as a thin layer
 * over the spawn, sys and proc helpers and two raw pidfd system calls. A handle from
 * open_process_handle is what signal_process_handle works on: the descriptor is used when there is
 * one, the bare pid otherwise.
 */
#include "platform/os/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/proc.hpp"
#include "platform/os/spawn.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::platform {

Result<ChildProcess> spawn_process(const SpawnRequest& request) {
  SpawnSpec spec;
  spec.program = request.program;
  spec.args = request.args;
  // The same search as a terminal's start, so a program found for one is found for the other.
  spec.search_path = own_search_path();
  spec.new_session = request.new_session;
  spec.inherited_socket = request.inherited_socket;
  // Declared outside the block below because spec holds bare descriptor numbers: the device has to
  // stay open until spawn has returned.
  UniqueFd null_device;
  if (request.null_standard_io) {
    auto opened = sys::open("/dev/null", {.access = sys::Access::read_write});
    if (!opened) return to_error(opened.error());
    null_device = std::move(*opened);
    for (int& fd : spec.standard_io) fd = null_device.get();
  }
  return spawn(spec);
}

Result<std::string> current_executable_path() {
  auto path = proc::own_executable();
  if (!path) return to_error(path.error());
  return std::move(*path);
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t current_process_group() {
  return static_cast<std::uint32_t>(::getpgrp());
}

SysResult<ProcessHandle> open_process_handle(ProcessId pid) {
  ProcessHandle handle;
  handle.pid = pid;
  // pidfd_open's descriptors are close-on-exec by definition.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  // Only ENOSYS leads to the fallback on the bare pid, and only from pid 2 up, because kill(2)
  // reads 0 and negative ids as groups or as every process. Other failures, such as ESRCH, are
  // returned.
  if (fd >= 0) {
    handle.fd.reset(static_cast<int>(fd));
  } else if (errno != ENOSYS || pid < 2) {
    return SysError{"pidfd_open", errno};
  }
  return handle;
}

SysResult<void> signal_process_handle(const ProcessHandle& handle, Signal signal) {
  if (!handle.fd) return sys::kill(handle.pid, signal);
  if (::syscall(SYS_pidfd_send_signal, handle.fd.get(), signal_number(signal), nullptr, 0) != 0) {
    return SysError{"pidfd_send_signal", errno};
  }
  return {};
}

SysResult<void> signal_process_group(ProcessId group, Signal signal) {
  // A group below 2 would address our own group or every process we may signal.
  if (group < 2) return SysError{"kill", EINVAL};
  // The negated id selects the group: 4120 is passed as -4120.
  return sys::kill(-group, signal);
}

void ignore_signal(Signal signal) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(signal_number(signal), &ign, nullptr);
}

}  // namespace zentravo::platform
