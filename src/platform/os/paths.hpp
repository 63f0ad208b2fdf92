#pragma once
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace zentravo::platform {

// The per-user application-data root: $XDG_CONFIG_HOME when it is absolute, else $HOME/.config.
Result<std::filesystem::path> user_config_root();

// The user's home folder: $HOME when it is absolute, else the account's entry.
Result<std::filesystem::path> user_home_dir();

// The desktop data directory: that root joined with the application identifier.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// Creates the folder (and missing parents) with mode 0700 for what this process creates. The folder
// itself must be this user's own and not a symbolic link; an existing one open to others is set to 0700.
Result<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace zentravo::platform
