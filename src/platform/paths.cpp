/*
 * Works out where the user's configuration lives, from the environment first and the password
 * database last, and creates folders there. A relative value is passed over, since its meaning
 * would change with the working folder. The lookups only build paths; create_private_dir is the
 * separate step that touches the disk.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zentravo::platform {

Result<std::filesystem::path> user_config_root() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = user_home_dir();
  if (!home) return home.error();
  return *home / ".config";
}

Result<std::filesystem::path> user_home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
      return fail("the home folder is unknown");
    }
    // This points into storage that getpwuid reuses, so the path below copies it at once.
    home = pw->pw_dir;
  }
  return std::filesystem::path(home);
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto root = user_config_root();
  if (!root) return root.error();
  return *root / std::string(identifier);
}

// Creates each missing level as 0700: for /home/u/app it tries /home, /home/u, then /home/u/app.
// Existing levels keep their mode.
Result<void> create_private_dir(const std::filesystem::path& dir) {
  std::string partial;
  for (const auto& part : dir) {
    if (part == "/") {
      partial = "/";
      continue;
    }
    if (!partial.empty() && partial.back() != '/') partial += '/';
    partial += part.string();
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    }
  }
  // EEXIST is also what a plain file gives, so the final path is checked here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fail(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  }
  if (!S_ISDIR(st.st_mode)) return fail("not a directory: " + dir.string());
  return {};
}

}  // namespace zentravo::platform
