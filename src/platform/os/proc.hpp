#pragma once
// What the kernel's process table says about a process, read from /proc in this one place: the fields
// of its stat line, its executable, its environment, its command line, its threads, the list of pids,
// the boot time and the clock tick that start times are counted in, and this process's own command line.
//
// Thread affinity: any thread; blocking but short (a few small reads, or one listing of /proc).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/sys.hpp"
#include "platform/os/unique_fd.hpp"

namespace zentravo::platform::proc {

// The fields of /proc/PID/stat the system reads.
struct ProcessStat {
  char state = '?';
  std::uint32_t process_group = 0;  // field 5
  std::uint32_t session = 0;        // field 6
  std::uint64_t start_ticks = 0;    // field 22, clock ticks since boot

  // A zombie or a dead entry: the process has ended, unless other threads of it still run.
  bool has_ended() const;
};

// /proc/PID as a folder descriptor. Reads through it stay bound to this one process: once it has been
// reaped they fail even if its pid has been handed to a new process meanwhile.
SysResult<UniqueFd> open_process(std::uint32_t pid);

// The stat line through a process folder, or through /proc by pid. No value when the line cannot be
// parsed.
SysResult<std::optional<ProcessStat>> read_stat(const UniqueFd& process_folder);
SysResult<std::optional<ProcessStat>> read_stat(std::uint32_t pid);

// A thread-group leader that called pthread_exit shows as a zombie while its other threads still run;
// true when any thread beside the leader is listed. False when the threads cannot be listed.
bool has_other_threads(const UniqueFd& process_folder, std::uint32_t pid);
bool has_other_threads(std::uint32_t pid);

// The target of the exe link, byte for byte.
SysResult<std::string> read_executable(const UniqueFd& process_folder);

// Whether the environment the process was started with holds `entry` ("NAME=value") exactly. The
// whole environment is scanned, however large, without keeping more than one entry's worth of it. A
// process of another user, or one that may not be inspected, fails with the system's error (EACCES).
SysResult<bool> environment_holds(const UniqueFd& process_folder, std::string_view entry);

// Every pid /proc lists now. A failure to open /proc names the call "opendir"; a failure part way
// through the listing names "readdir".
SysResult<std::vector<std::uint32_t>> list_pids();

// The btime line of /proc/stat, in seconds since 1970; no value when it is missing or malformed.
SysResult<std::optional<std::uint64_t>> boot_time_seconds();

// The unit of start_ticks, per second; 0 when the system does not say.
std::uint64_t clock_ticks_per_second();

// The path of this executable, as the exe link of this process names it.
SysResult<std::string> own_executable();

// A process's arguments as it was started, argv[0] first; none for a process that has ended (a zombie)
// or a kernel thread.
SysResult<std::vector<std::string>> read_command_line(const UniqueFd& process_folder);

// This process's arguments as it was started, argv[0] first.
SysResult<std::vector<std::string>> own_command_line();

}  // namespace zentravo::platform::proc
