/*
 * Turns a creation request into a running agent terminal: the JSON is read into an input, the
 * placement and folder are checked, a record is filled and committed, and a session is launched
 * from the committed record. answer_with_new_terminal connects the steps, reading the input first
 * and running create_terminal on the blocking pool, where the work happens inside
 * with_terminal_principal. The request checks come before the commit, so a refused request leaves
 * no record. The placement, folder and record helpers have external linkage because setup
 * terminals are built with them too.
 */
#include "commands/terminal_create.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/clock.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/os/paths.hpp"
#include "platform/os/sys.hpp"
#include "terminals/runtime/provider_detection.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/sessions/launch_command.hpp"
#include "terminals/runtime/sessions/session_launch.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

constexpr std::size_t kIdentifierLimit = 200;
// Counted by cut_to_scalars in Unicode scalars, not bytes, so a title in a non-Latin script is not
// cut shorter for its longer encoding.
constexpr std::size_t kTitleLimit = 120;

// The path without "." steps and empty steps (repeated or trailing separators).
std::filesystem::path without_dot_steps(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& part : path) {
    // Iterating a path yields an empty last part for a trailing separator: "/a/b/" gives "/", "a",
    // "b" and "", and comes out as "/a/b". A ".." part is kept here.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// An absolute folder with its "." and ".." steps resolved by their names, and no trailing separator: the
// form a folder is judged and stored in, so "proj/.." is seen as the folder it names. By names, not by
// links: it needs no folder to exist, and what is checked afterwards is the folder that will be used.
std::filesystem::path normal_folder(const std::filesystem::path& path) {
  // lexically_normal can leave a trailing separator, which the second step removes:
  // "/home/u/proj/.." becomes "/home/u/" and then "/home/u".
  return without_dot_steps(path.lexically_normal());
}

}  // namespace

Result<CreateTerminalInput> read_create_terminal_input(const JsonValue& value) {
  CreateTerminalInput input;
  // Each entry writes straight into the input through a reference. The provider is required, so a
  // request without one is refused rather than read as the struct's default, shell.
  const std::array<JsonField, 7> fields = {{
      {"workspaceId", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(input.workspace_id, read_json_string(v)); }},
      optional_field("channelId", input.channel_id, read_json_string),
      optional_field("title", input.title, read_json_string),
      {"provider", Presence::required, PositionalEnd::refused,
       [&](const JsonValue& v) { return store(input.provider, read_terminal_provider(v)); }},
      optional_field("cwd", input.cwd, read_json_string),
      optional_field("rows", input.rows, read_json_u16),
      optional_field("cols", input.cols, read_json_u16),
  }};
  if (auto read = read_json_struct(value, "CreateTerminalInput", fields); !read) return read.error();
  return input;
}

// Trimming comes before cutting, so leading blanks do not use up the limit: with a limit of 3, "
// abcd" gives "abc".
std::optional<std::string> trim_to_chars(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(cut_to_scalars(trimmed, limit));
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The comparison by name needs no disk access and also works for folders that do not exist.
  if (without_dot_steps(a) == without_dot_steps(b)) return true;
  // A link to the folder, or the folder reached another way, is still that folder.
  const auto first = platform::sys::stat(a);
  const auto second = platform::sys::stat(b);
  // Inode numbers are unique only within one device, so both values must match. If either folder
  // cannot be read, the answer is false.
  return first && second && first->device == second->device && first->inode == second->inode;
}

// The home folder is looked up first for every request, so a failed lookup is an error even when
// an absolute path was given.
Result<std::filesystem::path> resolve_terminal_cwd(const std::optional<std::string>& requested) {
  auto home = platform::user_home_dir();
  if (!home) return fail("could not resolve your home directory: " + home.error().text);

  std::filesystem::path path;
  const std::string_view trimmed = requested ? trim_white_space(*requested) : std::string_view();
  // Text with a NUL character counts as no folder and falls back to home. Work terminals refuse
  // blank and NUL input before calling this.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos || trimmed == "~") {
    path = *home;
  } else if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
    // Both separator characters are dropped with the tilde, since appending a path that starts
    // with a separator would replace the home folder instead of extending it. A text such as
    // "~bob" does not come here and is taken as a relative folder name.
    path = *home / std::string(trimmed.substr(2));
  } else {
    path = std::string(trimmed);
    if (path.is_relative()) {
      // Made absolute here, once: a relative folder stored as given would be resolved against wherever
      // the desktop happens to run at each later launch.
      std::error_code error;
      // The overload with an error code reports failure, for example when the current folder has
      // been deleted, instead of throwing.
      const std::filesystem::path working_folder = std::filesystem::current_path(error);
      if (error) return fail("could not open " + path.string() + ": " + os_error_text(error.value()));
      path = working_folder / path;
    }
  }
  path = normal_folder(path);

  const auto info = platform::sys::stat(path);
  if (!info) return fail("could not open " + path.string() + ": " + platform::error_text(info.error()));
  if (info->kind != platform::sys::FileKind::directory) return fail(path.string() + " is not a directory");
  return path;
}

Result<TerminalPlacement> check_terminal_placement(std::string_view workspace_id,
                                                   const std::optional<std::string>& channel_id,
                                                   const std::string& terminal_id) {
  auto workspace = validate_identifier(workspace_id, "workspace ID", kIdentifierLimit);
  if (!workspace) return workspace.error();
  // The default channel comes from the terminal's own id: "42" gives "terminal:42". Only a
  // requested channel id replaces it, and an empty one is sent to validation rather than treated
  // as absent.
  TerminalPlacement placement{std::move(*workspace), "terminal:" + terminal_id};
  if (channel_id) {
    auto checked = validate_identifier(*channel_id, "channel ID", kIdentifierLimit);
    if (!checked) return checked.error();
    placement.channel_id = std::move(*checked);
  }
  return placement;
}

namespace {

// The new terminal of an opened command: checked, committed, then launched.
Result<TerminalRecord> create_owned_terminal(const std::shared_ptr<TerminalRuntime>& runtime,
                                             const std::string& principal, const CreateTerminalInput& input) {
  TerminalRuntime& rt = *runtime;
  // The reader may accept shell as a provider, and it is the input's default value, so the refusal
  // has to be made here.
  if (input.provider == TerminalProvider::shell) {
    return fail("generic shells are not available in Durividu Rovarar; choose a supported agent");
  }
  // The id is made before the placement check because the default channel id contains it.
  const std::string id = new_uuid_v4();
  auto placement = check_terminal_placement(input.workspace_id, input.channel_id, id);
  if (!placement) return placement.error();
  // A missing or blank title falls back to the provider's label.
  std::string title =
      trim_to_chars(input.title, kTitleLimit).value_or(std::string(provider_label(input.provider)));

  // resolve_terminal_cwd would turn each of these inputs into the home folder, but a work terminal
  // must name its folder. An explicit "~" passes this test.
  if (!input.cwd || trim_white_space(*input.cwd).empty() || input.cwd->find('\0') != std::string::npos) {
    return fail("choose a project folder for this terminal");
  }
  auto cwd = resolve_terminal_cwd(input.cwd);
  if (!cwd) return cwd.error();
  if (input.provider == TerminalProvider::claude_code) {
    // Home goes through the same function as the requested folder, so both are compared in the
    // same normalized form. same_folder then also catches a link that leads to home.
    auto home = resolve_terminal_cwd(std::string("~"));
    if (!home) return home.error();
    if (same_folder(*cwd, *home)) {
      return fail(
          "Claude Code does not remember workspace trust for your Home folder; choose a project subfolder "
          "instead");
    }
  }

  TerminalRecord record = starting_record(rt, {.id = id,
                                               .principal = principal,
                                               .placement = std::move(*placement),
                                               .title = std::move(title),
                                               .provider = input.provider,
                                               .purpose = TerminalPurpose::work,
                                               .cwd = cwd->string()});
  // Set before the commit, so the saved record already holds the id when the launch begins. For
  // other providers the field is left as starting_record made it.
  if (input.provider == TerminalProvider::claude_code) record.provider_session_id = new_uuid_v4();
  // The probe also runs before the commit, so its result is part of the saved record and needs no
  // later update.
  record.resume_capability_verified = probe_exact_resume_support(input.provider, provider_search_path());

  auto committed = commit_terminal_record(rt, record);
  if (!committed) return committed.error();
  // The launch gets the record that the commit returned, not the local one.
  return launch_terminal_session(runtime, std::move(*committed), input.rows, input.cols, Resume::no);
}

}  // namespace

TerminalRecord starting_record(const TerminalRuntime& runtime, NewTerminal terminal) {
  // One clock reading serves both timestamps, so created_at and updated_at are exactly equal on a
  // new record.
  const std::uint64_t now = now_unix_millis();
  TerminalRecord record;
  record.id = std::move(terminal.id);
  record.scope_id = std::move(terminal.principal);
  record.device_id = runtime.terminal_device_id;
  record.workspace_id = std::move(terminal.placement.workspace_id);
  record.channel_id = std::move(terminal.placement.channel_id);
  record.title = std::move(terminal.title);
  record.provider = terminal.provider;
  record.purpose = terminal.purpose;
  record.cwd = std::move(terminal.cwd);
  TerminalRecords::move_status(record, TerminalStatus::starting);
  record.provider_session_established = false;
  record.resume_capability_verified = false;
  record.launch_guard_version = 1;
  record.created_at = now;
  record.updated_at = now;
  return record;
}

// The shared pointer is passed on, not just the runtime behind it, because launch_terminal_session
// takes it in that form.
Result<TerminalRecord> create_terminal(const std::shared_ptr<TerminalRuntime>& runtime,
                                       const CreateTerminalInput& input) {
  return with_terminal_principal(*runtime, [&](const std::string& principal) -> Result<TerminalRecord> {
    return create_owned_terminal(runtime, principal, input);
  });
}

// Both functions must use the same input type, as the template deduces Input from each of them.
void terminal_create(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  answer_with_new_terminal(call, std::move(runtime), &read_create_terminal_input, &create_terminal);
}

}  // namespace zentravo::commands
