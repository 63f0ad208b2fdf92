#pragma once
// Process ids and the signals the system sends or ignores, named by what each asks of a process, so that
// nothing above the platform layer needs the C library's numbers or types.
//
// Thread affinity: any thread.
#include <cstdint>

namespace zentravo::platform {

// A process or group id as the kernel numbers them (a negative id addresses a group in `sys::kill`).
using ProcessId = std::int32_t;

enum class Signal {
  none,  // delivers nothing: only asks whether the process exists
  hang_up,
  interrupt,
  quit,
  kill,
  pipe,
  terminate,
};

// The C library's number of `signal`, for the platform layer's own calls.
int signal_number(Signal signal);

}  // namespace zentravo::platform
