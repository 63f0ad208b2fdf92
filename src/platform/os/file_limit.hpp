#pragma once
// The desktop's limit on open descriptors. It holds a descriptor for every terminal's pty, lease,
// journal and history save, and for every hook connection, so it runs with its soft limit at the hard
// one. The programs it starts get the soft limit this process was given back: many of them still size
// their tables by it or hand descriptors to select(), which cannot go past 1,024.
//
// Thread affinity: `raise_open_file_limit` once at start-up, before any other thread spawns a program;
// the rest any thread.
#include <cstdint>
#include <optional>

#include "platform/os/sys.hpp"

namespace zentravo::platform {

// Sets the soft limit to the hard limit and remembers the soft limit it replaced.
SysResult<void> raise_open_file_limit();

struct OpenFileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// The soft and hard limit this process was started with, once `raise_open_file_limit` changed them.
std::optional<OpenFileLimit> inherited_open_file_limit();

// Puts the inherited limit back in this process, for a start of a new program in its place.
void restore_open_file_limit();

}  // namespace zentravo::platform
