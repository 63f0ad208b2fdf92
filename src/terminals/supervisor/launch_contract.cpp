/*
 * Checks, writes and reads the contract that starts a supervisor. Encoding turns the struct into
 * JSON and then Base64; decoding undoes both, checking size and shape on the way. Neither
 * direction applies the rules on content, so a decoded launch has to pass
 * validate_supervisor_launch before its values are used.
 */
#include "terminals/supervisor/launch_contract.hpp"

#include <array>

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/uuid.hpp"

namespace zentravo::terminals {
namespace {

constexpr std::string_view kInvalidContract = "terminal supervisor launch contract was invalid";
constexpr std::size_t kMaxScopeBytes = 1024;
constexpr std::size_t kMaxProgramBytes = 16384;
// Four arguments of this size already make 65536 bytes, all of kMaxLaunchBytes. With the JSON
// around them the decoder refuses such a launch, although it passes the limits here.
constexpr std::size_t kMaxArgBytes = 16384;
constexpr std::size_t kMaxArgs = 256;

// A NUL inside a text would cut it short wherever it is passed on as a C string, as program
// arguments are.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

Result<void> validate_supervisor_launch(const SupervisorLaunch& launch) {
  const bool valid = launch.version == 1 && parses_as_uuid(launch.terminal_id) && !launch.scope_id.empty() &&
                     launch.scope_id.size() <= kMaxScopeBytes && !has_nul(launch.scope_id) &&
                     is_valid_nonce(launch.run_nonce) && !launch.program.empty() &&
                     launch.program.size() <= kMaxProgramBytes && !has_nul(launch.program) &&
                     launch.args.size() <= kMaxArgs;
  if (!valid) return fail(std::string(kInvalidContract));
  // The count was checked above, so at most 256 arguments are scanned. An empty argument is
  // accepted, unlike an empty program or scope.
  for (const auto& arg : launch.args) {
    if (arg.size() > kMaxArgBytes || has_nul(arg)) return fail(std::string(kInvalidContract));
  }
  return {};
}

std::string write_supervisor_launch_json(const SupervisorLaunch& launch) {
  std::string buf;
  JsonObjectWriter object(buf);
  object.u64("version", launch.version);
  object.string("terminal_id", launch.terminal_id);
  object.string("scope_id", launch.scope_id);
  object.string("run_nonce", launch.run_nonce);
  object.string("program", launch.program);
  JsonArrayWriter args(object.member("args"));
  for (const auto& arg : launch.args) append_json_string(args.element(), arg);
  // The array has to end before the object that holds it.
  args.close();
  object.close();
  return buf;
}

std::string encode_launch_argument(const SupervisorLaunch& launch) {
  return encode_base64_url(write_supervisor_launch_json(launch));
}

Result<SupervisorLaunch> decode_launch_argument(std::string_view text) {
  const auto bytes = decode_base64_url(text);
  if (!bytes) return fail("terminal supervisor launch was not valid base64");
  // Measures the decoded bytes, not the argument: exactly 65536 bytes pass, which is 87382
  // characters of unpadded Base64.
  if (bytes->size() > kMaxLaunchBytes) return fail("terminal supervisor launch exceeded its limit");

  constexpr std::string_view kMalformed = "terminal supervisor launch was malformed";
  const auto document = parse_json(*bytes);
  if (!document) return fail(std::string(kMalformed));
  SupervisorLaunch launch;
  const std::array<JsonField, 6> fields = {{
      {"version", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(launch.version, read_json_u8(v)); }},
      {"terminal_id", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(launch.terminal_id, read_json_string(v)); }},
      {"scope_id", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(launch.scope_id, read_json_string(v)); }},
      {"run_nonce", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(launch.run_nonce, read_json_string(v)); }},
      {"program", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(launch.program, read_json_string(v)); }},
      {"args", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(launch.args, read_json_string_array(v)); }},
  }};
  // Fills `launch` through the lambdas above; on failure the partly filled struct is discarded.
  if (!read_json_struct(*document, "SupervisorLaunch", fields)) return fail(std::string(kMalformed));
  // Only the shape is proven: a contract with version 2 gets this far and is refused by
  // validate_supervisor_launch.
  return launch;
}

}  // namespace zentravo::terminals
