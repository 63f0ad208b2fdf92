#pragma once
// Creating a work terminal: one agent command-line tool in a project folder. The input is checked in a
// fixed order, the record is built, committed (saved and announced as "starting") and only then
// launched; a failed launch leaves the record behind as "failed" with its error.
//
// Thread affinity: `create_terminal` blocks (a resume probe of up to 2 s and the launch) and runs on
// the blocking pool; `terminal_create` runs on the asynchronous runtime and only reads the input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_frame.hpp"
#include "common/json_reader.hpp"
#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::commands {

struct CreateTerminalInput {
  std::string workspace_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> title;
  terminals::TerminalProvider provider = terminals::TerminalProvider::shell;
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
};

// By the reading rules: optional keys absent or null, unknown keys ignored, a listed key twice refused.
Result<CreateTerminalInput> read_create_terminal_input(const JsonValue& value);

// None when absent or blank after trimming; otherwise the trimmed text cut to `limit` characters.
std::optional<std::string> trim_to_chars(const std::optional<std::string>& text, std::size_t limit);

// Where a new terminal belongs: its checked workspace id, and its channel id, "terminal:{id}" unless the
// request names one. "workspace ID is required/invalid", "channel ID is invalid" (200 characters at most).
struct TerminalPlacement {
  std::string workspace_id;
  std::string channel_id;
};
Result<TerminalPlacement> check_terminal_placement(std::string_view workspace_id,
                                                   const std::optional<std::string>& channel_id,
                                                   const std::string& terminal_id);

// The folder a terminal starts in: the home folder for nothing, "~", "~/..." or "~\..."; otherwise the
// trimmed text, made absolute against the current folder when relative, so a stored folder never
// depends on where the desktop was started. Its "." and ".." steps are resolved by name and a trailing
// separator dropped, so the folder judged and stored is the one named. It must be an existing folder.
// "could not resolve your home directory: {e}", "could not open {path}: {e}", "{path} is not a directory".
Result<std::filesystem::path> resolve_terminal_cwd(const std::optional<std::string>& requested);

// Whether two folders are the same: the same path component by component ("." steps and trailing
// separators make no difference), or, when both exist, the same folder on disk (a link to it).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// A terminal about to start its first session: who owns it, where it belongs and what it runs.
struct NewTerminal {
  std::string id;
  std::string principal;
  TerminalPlacement placement;
  std::string title;
  terminals::TerminalProvider provider = terminals::TerminalProvider::shell;
  terminals::TerminalPurpose purpose = terminals::TerminalPurpose::work;
  std::string cwd;
};
// Its record: on this device, starting, stamped now, with no provider session established and no resume
// verified yet (the caller sets those it knows).
terminals::TerminalRecord starting_record(const terminals::TerminalRuntime& runtime, NewTerminal terminal);

// Answers a command that makes a terminal: its "input" read by `read`, the terminal made by `create` on the
// blocking pool, and the launched record as the reply.
template <class Input>
void answer_with_new_terminal(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime,
                              Result<Input> (*read)(const JsonValue&),
                              Result<terminals::TerminalRecord> (*create)(
                                  const std::shared_ptr<terminals::TerminalRuntime>&, const Input&)) {
  auto parsed = structured_argument(call, "input");
  if (!parsed) return call.resolver.reject(parsed.error().text);
  auto input = read(*parsed);
  if (!input) {
    return call.resolver.reject(platform::invalid_args_error(call.command, "input", input.error().text));
  }
  run_on_blocking_pool(
      std::move(call),
      [runtime = std::move(runtime), input = std::move(*input), create]() -> Result<JsonText> {
        auto record = create(runtime, input);
        if (!record) return record.error();
        JsonText out;
        terminals::write_terminal_record_json(*record, out.json);
        return out;
      });
}

// The whole creation; the result is the launched record, or the first failing step's text.
Result<terminals::TerminalRecord> create_terminal(const std::shared_ptr<terminals::TerminalRuntime>& runtime,
                                                  const CreateTerminalInput& input);

// The IPC command.
void terminal_create(platform::Invocation& call, std::shared_ptr<terminals::TerminalRuntime> runtime);

}  // namespace zentravo::commands
