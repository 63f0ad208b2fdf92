#pragma once
// A private folder for one fuzzing process, in memory when /dev/shm is there: the targets below read
// their input from a file, as the desktop does, and a disk would slow every input down.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace zentravo::fuzz {

inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string name = std::string(base) + "/zentravo-fuzz-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) ::abort();
    return std::filesystem::path(name);
  }();
  // Gone when the run ends normally; a run that breaks a target leaves it for a look.
  static const bool removed_at_exit = [] {
    return std::atexit([] {
             std::error_code ignored;
             std::filesystem::remove_all(scratch_folder(), ignored);
           }) == 0;
  }();
  (void)removed_at_exit;
  return folder;
}

// Every entry of the folder removed, the folder itself kept.
inline void empty_folder(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry);
}

}  // namespace zentravo::fuzz
