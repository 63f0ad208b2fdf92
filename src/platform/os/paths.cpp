#include "platform/os/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/os_error.hpp"
#include "platform/os/sys.hpp"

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
    home = pw->pw_dir;
  }
  return std::filesystem::path(home);
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto root = user_config_root();
  if (!root) return root.error();
  return *root / std::string(identifier);
}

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
      return fail(os_error_text(errno));
    }
  }
  // The folder holds sign-in tokens and terminal records, so it must be a real folder of this user's,
  // closed to everyone else. A folder left open by someone or something before is closed again; one
  // reached through a link or owned by another account is refused, since what it holds could then be
  // read or swapped by whoever controls the link or the folder.
  const std::string symlink_text =
      dir.string() + " is a symbolic link; the desktop keeps its data only in a real folder of its own";
  auto info = sys::lstat(dir);
  if (!info) return to_error(info.error());
  if (info->kind == sys::FileKind::symbolic_link) return fail(symlink_text);
  if (info->kind != sys::FileKind::directory) return fail("not a directory: " + dir.string());
  auto folder = sys::open(dir, {.directory = true, .no_follow = true});
  if (!folder) {
    // Replaced by a link or a file between the look and the open.
    if (folder.error().number == ELOOP || folder.error().number == ENOTDIR) return fail(symlink_text);
    return to_error(folder.error());
  }
  auto opened = sys::fstat(folder->get());
  if (!opened) return to_error(opened.error());
  if (opened->owner != ::geteuid()) {
    return fail(dir.string() + " belongs to another user (uid " + std::to_string(opened->owner) +
                "), not to the one running the desktop");
  }
  if (opened->permissions != 0700) {
    if (auto closed = sys::fchmod(folder->get(), 0700); !closed) return to_error(closed.error());
  }
  return {};
}

}  // namespace zentravo::platform
