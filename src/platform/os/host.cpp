#include "platform/os/host.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace zentravo::platform {

SysResult<std::string> host_name() {
  char name[256] = {};
  // One byte is kept back so a truncated name still ends.
  if (::gethostname(name, sizeof name - 1) != 0) return SysError{"gethostname", errno};
  return std::string(name);
}

SysResult<std::string> machine_architecture() {
  utsname u{};
  if (::uname(&u) != 0) return SysError{"uname", errno};
  return std::string(u.machine);
}

}  // namespace zentravo::platform
