#pragma once
// Reading the runtime's own files in the data folder (terminals.json, terminal-device-id). A link or
// a special file in their place is refused rather than followed: the saves replace these names with
// regular files, so reading through a link would load something other than what the next save
// overwrites, and a FIFO would block start-up forever.
//
// Thread affinity: any thread; blocking.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace zentravo::terminals {

// The whole file, or no value when nothing exists at the path. The error is the system's text alone
// ("Too many levels of symbolic links (os error 40)", "Is a directory (os error 21)").
Result<std::optional<std::string>> read_stored_file_if_exists(const std::filesystem::path& path);

}  // namespace zentravo::terminals
