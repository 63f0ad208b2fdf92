/*
 * Converts a ProcessIdentity to JSON and back. Both writers share one helper, so the compact and
 * indented forms carry the same keys in the same order, and text input is parsed first, then read
 * through the same field table as an already parsed value.
 */
#include "terminals/watchdog/identity_record.hpp"

#include <array>
#include <utility>

#include "common/json_writer.hpp"

namespace zentravo::terminals {
namespace {

void write_identity(const ProcessIdentity& identity, std::string& buf, int depth) {
  JsonObjectWriter object(buf, depth);
  object.u64("processId", identity.process_id);
  object.u64("processGroupId", identity.process_group_id);
  // Tick counts had already reached 621355968000000000 by 1970, past the 2^53 a double holds
  // exactly, so this stays a 64-bit integer.
  object.u64("startedAt", identity.started_at);
  object.string("executable", identity.executable);
  object.close();
}

}  // namespace

void write_process_identity_json(const ProcessIdentity& identity, std::string& buf) {
  write_identity(identity, buf, -1);
}

void write_process_identity_json_indented(const ProcessIdentity& identity, std::string& buf, int depth) {
  // Depth -1 selects the compact form, so negative depths are raised to 0.
  write_identity(identity, buf, depth < 0 ? 0 : depth);
}

Result<ProcessIdentity> read_process_identity(const JsonValue& value) {
  ProcessIdentity identity;
  const std::array<JsonField, 4> fields = {{
      {"processId", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(identity.process_id, read_json_u32(v)); }},
      {"processGroupId", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(identity.process_group_id, read_json_u32(v)); }},
      {"startedAt", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(identity.started_at, read_json_u64(v)); }},
      {"executable", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(identity.executable, read_json_string(v)); }},
  }};
  // The field readers fill identity in place, so a failure returns only the error and drops the
  // partly filled value.
  if (auto read = read_json_struct(value, "ProcessIdentity", fields); !read) return read.error();
  return identity;
}

Result<ProcessIdentity> parse_process_identity(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return parsed.error();
  return read_process_identity(*parsed);
}

}  // namespace zentravo::terminals
