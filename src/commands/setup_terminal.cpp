#include "commands/setup_terminal.hpp"

#include <array>
#include <utility>

#include "commands/command_frame.hpp"
#include "commands/integrations_catalog.hpp"
#include "commands/terminal_create.hpp"
#include "common/clock.hpp"
#include "common/identifier.hpp"
#include "common/uuid.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/sessions/session_launch.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

Result<TerminalRecord> create_owned_setup_terminal(const std::shared_ptr<TerminalRuntime>& runtime,
                                                   const std::string& principal,
                                                   const CreateSetupTerminalInput& input) {
  TerminalRuntime& rt = *runtime;
  // The recipe comes first: a provider without one is refused whatever else the request holds.
  auto setup = find_plugin_setup(input.provider);
  if (!setup) return setup.error();
  const std::string id = new_uuid_v4();
  auto placement = check_terminal_placement(input.workspace_id, input.channel_id, id);
  if (!placement) return placement.error();
  // Plug-ins install for the user, not for a project: no folder is required and the home folder is fine.
  auto cwd = resolve_terminal_cwd(input.cwd);
  if (!cwd) return cwd.error();

  const std::uint64_t now = now_unix_millis();
  TerminalRecord record;
  record.id = id;
  record.scope_id = principal;
  record.device_id = rt.terminal_device_id;
  record.workspace_id = std::move(placement->workspace_id);
  record.channel_id = std::move(placement->channel_id);
  record.title = "Set up " + std::string(provider_label(input.provider));
  record.provider = input.provider;
  record.purpose = TerminalPurpose::plugin_setup;
  record.cwd = cwd->string();
  TerminalRecords::move_status(record, TerminalStatus::starting);
  // A setup run is not a conversation to come back to: no session id, and no resume probe.
  record.provider_session_established = false;
  record.resume_capability_verified = false;
  record.launch_guard_version = 1;
  record.created_at = now;
  record.updated_at = now;

  auto committed = commit_terminal_record(rt, record);
  if (!committed) return committed.error();
  return launch_terminal_session(runtime, std::move(*committed), input.rows, input.cols, Resume::no, *setup);
}

}  // namespace

Result<CreateSetupTerminalInput> read_create_setup_terminal_input(const JsonValue& value) {
  CreateSetupTerminalInput input;
  const std::array<JsonField, 6> fields = {{
      {"workspaceId", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(input.workspace_id, read_json_string(v)); }},
      optional_field("channelId", input.channel_id, read_json_string),
      {"provider", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(input.provider, read_terminal_provider(v)); }},
      optional_field("cwd", input.cwd, read_json_string),
      optional_field("rows", input.rows, read_json_u16),
      optional_field("cols", input.cols, read_json_u16),
  }};
  if (auto read = read_json_struct(value, "CreateSetupTerminalInput", fields); !read) return read.error();
  return input;
}

Result<TerminalRecord> create_setup_terminal(const std::shared_ptr<TerminalRuntime>& runtime,
                                             const CreateSetupTerminalInput& input) {
  return with_terminal_principal(*runtime, [&](const std::string& principal) -> Result<TerminalRecord> {
    return create_owned_setup_terminal(runtime, principal, input);
  });
}

void terminal_create_setup(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto parsed = structured_argument(call, "input");
  if (!parsed) return call.resolver.reject(parsed.error().text);
  auto input = read_create_setup_terminal_input(*parsed);
  if (!input) {
    return call.resolver.reject(platform::invalid_args_error(call.command, "input", input.error().text));
  }
  run_on_blocking_pool(std::move(call),
                       [runtime = std::move(runtime), input = std::move(*input)]() -> Result<JsonText> {
                         auto record = create_setup_terminal(runtime, input);
                         if (!record) return record.error();
                         JsonText out;
                         write_terminal_record_json(*record, out.json);
                         return out;
                       });
}

}  // namespace zentravo::commands
