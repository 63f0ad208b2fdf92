/*
 * Loads the device's terminal identity from a file, or creates and stores a new one when the file
 * does not exist. A file that exists but is empty, malformed or unreadable is an error and is
 * never replaced.
 */
#include "terminals/runtime/terminal_device_id.hpp"

#include <string_view>

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "terminals/runtime/stored_file.hpp"

namespace zentravo::terminals {
namespace {

constexpr std::string_view kLabel = "terminal device ID";
constexpr std::size_t kLimit = 200;

// The identifier check of the terminal guards, for this one label.
Result<std::string> check_device_id(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail(std::string(kLabel) + " is required");
  // The explicit length 3 is needed because the set starts with a NUL, which would otherwise end
  // it and leave nothing to search for. The limit counts scalars, not bytes, so 200 two-byte
  // characters pass.
  if (trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos ||
      count_scalars(trimmed) > kLimit) {
    return fail(std::string(kLabel) + " is invalid");
  }
  return std::string(trimmed);
}

}  // namespace

Result<std::string> load_terminal_device_id(const std::filesystem::path& path) {
  auto read = read_stored_file_if_exists(path);
  if (!read) return fail("could not read terminal device identity: " + read.error().text);
  if (*read) {
    if (!is_valid_utf8(**read)) {
      return fail("could not read terminal device identity: stream did not contain valid UTF-8");
    }
    return check_device_id(**read);
  }

  std::string identity = new_uuid_v4();
  std::filesystem::path temporary = path;
  // Appends to the whole name, so "id.txt" gives "id.txt.tmp" in the same directory.
  temporary += ".tmp";
  auto written = write_file_atomically_through(path, temporary, identity, 0600);
  if (!written) {
    const AtomicWriteError& error = written.error();
    if (error.step == AtomicWriteStep::prepare)
      return fail("could not create terminal device identity: " + error.text);
    if (error.step == AtomicWriteStep::write)
      return fail("could not save terminal device identity: " + error.text);
    return fail("could not commit terminal device identity: " + error.text);
  }
  // Reached only after the write succeeded, so no caller gets an identity that the next load would
  // not find.
  return identity;
}

}  // namespace zentravo::terminals
