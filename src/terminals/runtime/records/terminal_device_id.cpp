/*
 * Loads the terminal device identity, or creates it when the file is absent. Errors from each
 * stage get their own prefix, so the caller can tell reading, creating, saving and committing
 * apart.
 */
#include "terminals/runtime/records/terminal_device_id.hpp"

#include <string_view>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/os/atomic_file.hpp"
#include "terminals/runtime/records/stored_file.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::terminals {
namespace {

constexpr std::string_view kLabel = "terminal device ID";
constexpr std::size_t kLimit = 200;

}  // namespace

Result<std::string> load_terminal_device_id(const std::filesystem::path& path) {
  auto read = read_stored_file_if_exists(path);
  if (!read) return fail("could not read terminal device identity: " + read.error().text);
  // An existing but empty file also takes this branch and goes to the check; only a missing file
  // leads to a new identity.
  if (*read) {
    if (!is_valid_utf8(**read)) {
      return fail("could not read terminal device identity: stream did not contain valid UTF-8");
    }
    return validate_identifier(**read, kLabel, kLimit);
  }

  std::string identity = new_uuid_v4();
  std::filesystem::path temporary = path;
  // += extends the file name itself; /= would name a child of it.
  temporary += ".tmp";
  auto written = platform::write_file_atomically_through(path, temporary, identity, 0600);
  if (!written) {
    const platform::AtomicWriteError& error = written.error();
    if (error.step == platform::AtomicWriteStep::prepare)
      return fail("could not create terminal device identity: " + error.text);
    if (error.step == platform::AtomicWriteStep::write)
      return fail("could not save terminal device identity: " + error.text);
    return fail("could not commit terminal device identity: " + error.text);
  }
  // Reached only after the write succeeded, so a failed save never hands out an identity.
  return identity;
}

}  // namespace zentravo::terminals
