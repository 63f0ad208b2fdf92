#pragma once
// A shared object carried inside the executable as bytes, loaded without being written to disk: the
// bytes go to an anonymous in-memory file (close-on-exec) that the dynamic loader opens by its
// /proc/self/fd path. The executable stays the product's only file.
//
// Thread affinity: the main thread, before any other thread starts.
#include <span>

#include "common/result.hpp"

namespace zentravo::platform {

using ModuleEntry = int (*)(int argc, char** argv);

// Loads the object whose bytes are `image` and returns its exported function `entry`. The module and its
// memory file stay for the rest of the process. Errors: the failing step and the system's reason.
Result<ModuleEntry> load_embedded_module(std::span<const unsigned char> image, const char* entry);

}  // namespace zentravo::platform
