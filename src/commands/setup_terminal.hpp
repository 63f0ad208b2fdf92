#pragma once
// Opening a setup terminal: the reviewed plug-in recipe of one agent, run in the command interpreter or
// typed into the agent once it runs. The recipe is looked up before anything else is checked, and the
// record is committed before the launch, as for a work terminal.
//
// Thread affinity: `create_setup_terminal` blocks (the launch) and runs on the blocking pool;
// `terminal_create_setup` runs on the asynchronous runtime and only reads the input.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::commands {

// A work terminal's input without a title: the title of a setup terminal is always its own.
struct CreateSetupTerminalInput {
  std::string workspace_id;
  std::optional<std::string> channel_id;
  terminals::TerminalProvider provider = terminals::TerminalProvider::shell;
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
};

// By the reading rules: optional keys absent or null, unknown keys (a title among them) ignored, a listed
// key twice refused.
Result<CreateSetupTerminalInput> read_create_setup_terminal_input(const JsonValue& value);

// The whole creation; the result is the launched record, or the first failing step's text.
Result<terminals::TerminalRecord> create_setup_terminal(
    const std::shared_ptr<terminals::TerminalRuntime>& runtime, const CreateSetupTerminalInput& input);

// The IPC command.
void terminal_create_setup(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);

}  // namespace zentravo::commands
