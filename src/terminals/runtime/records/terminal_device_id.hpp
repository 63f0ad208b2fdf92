#pragma once
// terminal-device-id: this machine's terminal device identity, carried as `deviceId` by every record
// the desktop creates and compared in every ownership check. Created once, on the first start with
// terminals enabled, and never rewritten while it is valid: a new identity would disown every
// existing record.
//
// Thread affinity: setup, once; blocking.
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace zentravo::terminals {

// The identity in the file, trimmed; when the file does not exist, a new UUID v4 written through
// `terminal-device-id.tmp`. A file that fails the check is refused and left as it is.
Result<std::string> load_terminal_device_id(const std::filesystem::path& path);

}  // namespace zentravo::terminals
