#pragma once
// Making this executable the user's handler of the application's link scheme: a desktop entry in the
// user's applications folder that names the scheme's type, set as the default handler of that type. The
// entry is rewritten only when it is missing or says something else (another path after a move), so a
// start that changes nothing writes nothing.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo::platform {

struct UrlSchemeHandler {
  std::string scheme;      // e.g. "zentravo-desktop-beta"
  std::string name;        // shown by launchers and settings
  std::string executable;  // absolute path
  std::string file_name;   // the entry's file name, ending in ".desktop"
};

// The entry's text. The executable is quoted as desktop entries quote arguments, and the link is passed
// as the one argument ("%u").
std::string desktop_entry_text(const UrlSchemeHandler& handler);

// $XDG_DATA_HOME/applications when XDG_DATA_HOME is absolute, else ~/.local/share/applications.
Result<std::filesystem::path> user_applications_dir();

// Writes the entry into `folder` (made when missing) when it is missing or different, atomically. True
// when it wrote.
Result<bool> write_desktop_entry(const std::filesystem::path& folder, const UrlSchemeHandler& handler);

// Makes the entry at `entry` the user's default for "x-scheme-handler/{scheme}". Any thread.
Result<void> set_default_scheme_handler(const std::filesystem::path& entry, std::string_view scheme);

}  // namespace zentravo::platform
