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

  // A setup run is not a conversation to come back to: no session id, and no resume probe.
  TerminalRecord record =
      starting_record(rt, {.id = id,
                           .principal = principal,
                           .placement = std::move(*placement),
                           .title = "Set up " + std::string(provider_label(input.provider)),
                           .provider = input.provider,
                           .purpose = TerminalPurpose::plugin_setup,
                           .cwd = cwd->string()});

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
  answer_with_new_terminal(call, std::move(runtime), &read_create_setup_terminal_input,
                           &create_setup_terminal);
}

}  // namespace zentravo::commands
