#pragma once
// A process tree's identity as the history file, the watchdog's command line and the supervisor's hand-over
// write it.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"
#include "common/result.hpp"

namespace zentravo::terminals {

// The proven identity of a supervisor's process tree. `started_at` is in ticks: 100 ns since
// 0001-01-01T00:00:00 UTC.
struct ProcessIdentity {
  std::uint32_t process_id = 0;        // processId
  std::uint32_t process_group_id = 0;  // processGroupId
  std::uint64_t started_at = 0;        // startedAt
  std::string executable;              // executable

  bool operator==(const ProcessIdentity&) const = default;
};

// Appends {"processId":…,"processGroupId":…,"startedAt":…,"executable":…}.
void write_process_identity_json(const ProcessIdentity& identity, std::string& buf);
// The same in the history file's indented layout at `depth`.
void write_process_identity_json_indented(const ProcessIdentity& identity, std::string& buf, int depth);

// Reads an identity from a parsed value, object or positional form. The error is the reader's text with
// its line and column.
Result<ProcessIdentity> read_process_identity(const JsonValue& value);
// Parse one document (only white space may follow) and read it.
Result<ProcessIdentity> parse_process_identity(std::string_view json_text);

}  // namespace zentravo::terminals
