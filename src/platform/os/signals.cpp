/*
 * Translates Signal values into the C library's signal numbers through a single switch, and checks
 * at compile time that ProcessId is the system's own pid type.
 */
#include "platform/os/signals.hpp"

#include <signal.h>
#include <sys/types.h>

#include <type_traits>

namespace zentravo::platform {

static_assert(std::is_same_v<ProcessId, pid_t>, "process ids pass to the kernel unconverted");

int signal_number(Signal signal) {
  switch (signal) {
    case Signal::none:
      return 0;
    case Signal::hang_up:
      return SIGHUP;
    case Signal::interrupt:
      return SIGINT;
    case Signal::quit:
      return SIGQUIT;
    case Signal::kill:
      return SIGKILL;
    case Signal::pipe:
      return SIGPIPE;
    case Signal::terminate:
      return SIGTERM;
  }
  // Reached only by a value outside the enumerators; it maps to 0, which delivers nothing.
  return 0;
}

}  // namespace zentravo::platform
