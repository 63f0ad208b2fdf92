/*
 * Makes the changes a window can ask of an existing terminal: launching its agent again, launching
 * it with a fresh provider session, archiving it, or deleting a stale record. A command entry
 * reads its arguments and sends the work to the blocking pool, where a public body finds the
 * caller's own record under with_terminal_principal and passes it to a helper that holds the
 * rules. The two launching helpers edit their own copy of the record and give it to
 * launch_terminal_session. Archiving and discarding change the stored records and then save the
 * history.
 */
#include "commands/terminal_lifecycle.hpp"

#include <set>
#include <utility>

#include "commands/command_frame.hpp"
#include "commands/integrations_catalog.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "terminals/runtime/provider_detection.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/sessions/session_exit.hpp"
#include "terminals/runtime/sessions/session_launch.hpp"
#include "terminals/runtime/terminal_guards.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

constexpr std::string_view kShellNotReopenable =
    "legacy generic shell records cannot be reopened in Durividu Rovarar v1";
constexpr std::string_view kNoProviderSession = "this terminal does not support starting a provider session";
constexpr std::string_view kStopBeforeStartingNew =
    "stop this terminal before starting a new provider session";
constexpr std::string_view kOnlyUnknownDiscarded = "only an unknown stale terminal can be discarded";
constexpr std::string_view kIdentityStillLive =
    "the original terminal process identity is still live; wait for its watchdog before discarding";

// A provider not named here is never resumed, so one newly added to the enum starts afresh until
// it is listed.
bool can_resume(TerminalProvider provider) {
  return provider == TerminalProvider::claude_code || provider == TerminalProvider::codex ||
         provider == TerminalProvider::cursor;
}

// Whether the agent can be asked to continue exactly the conversation the record saved.
bool resume_allowed(const TerminalRecord& record) {
  // Reads the flag that reopen_owned has just renewed, so it has to be called after the probe. The
  // id is tested for presence before it is dereferenced. A codex record with a verified agent and
  // a saved id, but no established session, still starts afresh.
  return can_resume(record.provider) && record.resume_capability_verified &&
         record.provider_session_established && record.provider_session_id &&
         validate_provider_session_id(record.provider, *record.provider_session_id);
}

// A fresh provider session: claude-code is told its session id up front, the others name their own.
void reset_provider_session(TerminalRecord& record) {
  // Cleared for every provider first, so that one which names its own session does not go into the
  // launch with the old id.
  record.provider_session_id.reset();
  if (record.provider == TerminalProvider::claude_code) record.provider_session_id = new_uuid_v4();
  // Holds for the new claude-code id as well: until the session is established, resume_allowed
  // refuses to continue it.
  record.provider_session_established = false;
  record.exit_code.reset();
  record.last_error.reset();
}

// `record` is this function's own copy, so a return before the launch simply drops the edits made
// to it. The cheap refusals come first and the probe of the installed agent after them.
Result<TerminalRecord> reopen_owned(const std::shared_ptr<TerminalRuntime>& runtime, TerminalRecord record,
                                    std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols,
                                    const PluginSetupFinder& find_setup) {
  // Stands before the running check, so a shell terminal is refused even while it runs.
  if (record.provider == TerminalProvider::shell) return fail(std::string(kShellNotReopenable));
  // A second reopen of the same terminal finds the session of the first and launches nothing.
  if (has_running_session(*runtime, record.id)) return record;
  if (auto fresh = refuse_stale_terminal(*runtime, record); !fresh) return fresh.error();

  // Replaces the stored answer with a new probe, so an agent updated or removed since the last run
  // is judged by what is installed now.
  record.resume_capability_verified = probe_exact_resume_support(record.provider, provider_search_path());
  bool resume = resume_allowed(record);
  if (!resume && record.provider == TerminalProvider::claude_code) {
    // A claude-code session that cannot be continued must not be named again: a new id starts afresh.
    record.provider_session_id = new_uuid_v4();
    record.provider_session_established = false;
  }
  // The old reason belongs to the run that ended. The exit code and last error are not touched
  // here, unlike in start_new_owned.
  record.stop_reason.reset();

  std::optional<PluginSetupCommand> setup;
  if (record.purpose == TerminalPurpose::plugin_setup) {
    // Looked up before the launch, so a provider without a setup step ends in an error with
    // nothing started.
    auto found = find_setup(record.provider);
    if (!found) return found.error();
    setup = std::move(*found);
    // Overrides a resume that was allowed above: a setup terminal runs its step again and
    // continues no conversation.
    resume = false;
  }
  // `setup` is still empty here for a terminal with any other purpose.
  return launch_terminal_session(runtime, std::move(record), rows, cols, resume ? Resume::yes : Resume::no,
                                 setup);
}

Result<TerminalRecord> start_new_owned(const std::shared_ptr<TerminalRuntime>& runtime, TerminalRecord record,
                                       std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols) {
  if (record.provider == TerminalProvider::shell || record.purpose == TerminalPurpose::plugin_setup) {
    return fail(std::string(kNoProviderSession));
  }
  // A reopen answers a running terminal with its record; here that would pass the old conversation
  // off as the new one, so it is an error.
  if (has_running_session(*runtime, record.id)) return fail(std::string(kStopBeforeStartingNew));
  if (auto fresh = refuse_stale_terminal(*runtime, record); !fresh) return fresh.error();
  // Comes after the refusals, since it wipes the saved session id, exit code and last error from
  // the copy that is launched.
  reset_provider_session(record);
  record.stop_reason.reset();
  // Given as no even for a provider that can resume, because the saved session has just been
  // dropped.
  return launch_terminal_session(runtime, std::move(record), rows, cols, Resume::no);
}

// Stops the terminal's live session, if it has one; the drain error to record, or the stop's error with
// the terminal left running.
Result<std::optional<std::string>> stop_live_session(TerminalRuntime& runtime,
                                                     const std::string& terminal_id) {
  // Takes the session out of the registry before stopping it. The set names one terminal, so the
  // front entry below is that terminal's.
  SessionList taken = runtime.records().take_sessions(runtime.sessions(), std::set<std::string>{terminal_id});
  // Success with an empty optional: nothing was running, so there is no drain error to record
  // either.
  if (taken.empty()) return std::optional<std::string>();
  std::shared_ptr<TerminalSession> session = std::move(taken.front().second);
  SessionStopOutcome outcome = stop_terminal_session(runtime, terminal_id, *session);
  if (!outcome.stopped) {
    // The tree may still run: the session goes back so that a later stop can reach it.
    runtime.sessions().put_back({{terminal_id, session}});
    // Done after the session is back, so the record does not claim a running terminal whose
    // session cannot be found.
    ignore_result(keep_terminal_running_with_error(runtime, terminal_id, outcome.stopped.error().text),
                  "the stop's own error is what the caller is told");
    return outcome.stopped.error();
  }
  // The stop has succeeded by now, so processes it left running are logged and not turned into an
  // error.
  log_left_running(terminal_id, outcome.left_running);
  // A failed drain does not undo the stop. Its text is returned as a value, not as an error, so
  // the archive goes ahead and keeps it as the record's last error.
  if (auto drained = check_output_drained(outcome.drained); !drained) {
    return std::optional<std::string>(drained.error().text);
  }
  return std::optional<std::string>();
}

Result<TerminalRecord> archive_owned(TerminalRuntime& runtime, const TerminalRecord& record) {
  if (auto fresh = refuse_stale_terminal(runtime, record); !fresh) return fresh.error();
  auto drain_error = stop_live_session(runtime, record.id);
  // Leaves before the tokens and events are touched, since the terminal goes on running.
  if (!drain_error) return drain_error.error();
  // Done only once the stop has succeeded: a session put back after a failed stop still has its
  // tokens.
  runtime.sessions().forget_tokens({record.id});
  purge_events_of_terminal(runtime, record.id);

  // Read once, so archived_at and updated_at hold the same moment.
  const std::uint64_t now = now_unix_millis();
  // Edits the stored record found by its id, not the `record` passed in, which was read before the
  // stop and may be out of date by now.
  auto archived = runtime.records().update(record.id, [&](TerminalRecord& r) {
    TerminalRecords::move_status(r, TerminalStatus::archived);
    r.stop_reason.reset();
    r.archived_at = now;
    r.updated_at = now;
    // Also replaces an older error with nothing: after a clean drain last_error ends up empty.
    r.last_error = *drain_error;
    TerminalRecords::clear_process_fields(r);
    // An id that was never established names no conversation to continue, so it is dropped; an
    // established one stays with the archived record.
    if (!r.provider_session_established) r.provider_session_id.reset();
  });
  if (!archived) return fail("terminal not found");
  // Saved before the change is announced, so the event tells of a state that has already been
  // saved.
  if (auto saved = save_terminal_history(runtime); !saved) return saved.error();
  emit_terminal_changed(runtime, *archived);
  return *archived;
}

Result<void> discard_owned(TerminalRuntime& runtime, const TerminalRecord& record) {
  if (record.status != TerminalStatus::unknown) return fail(std::string(kOnlyUnknownDiscarded));
  const bool identity_live =
      record.process_identity &&
      process_identity_state(*record.process_identity, record.run_nonce.value_or("")) !=
          ProcessIdentityState::gone;
  if (has_running_session(runtime, record.id) || identity_live) return fail(std::string(kIdentityStillLive));
  purge_events_of_terminal(runtime, record.id);
  // Removed before the save, so the history written next no longer holds the record.
  runtime.records().remove(record.id);
  return save_terminal_history(runtime);
}

// The same JSON form of a record that an attach puts under "terminal".
JsonText summary_json(const TerminalRecord& record) {
  JsonText out;
  write_terminal_record_json(record, out.json);
  return out;
}

// The terminal id with the optional size a launch takes; a failed read answers the call at once.
struct LaunchArguments {
  std::string terminal_id;
  // A size the call left out stays empty and is handed on like that; no default is filled in here.
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
};

Result<LaunchArguments> read_launch_arguments(const platform::Invocation& call) {
  LaunchArguments args;
  auto id = text_argument(call, "terminalId");
  if (!id) return id.error();
  args.terminal_id = std::move(*id);
  auto rows = optional_u16_argument(call, "rows");
  // The result holds an optional: this tests only whether reading failed, while a missing argument
  // passes as an empty value.
  if (!rows) return rows.error();
  args.rows = *rows;
  auto cols = optional_u16_argument(call, "cols");
  if (!cols) return cols.error();
  args.cols = *cols;
  return args;
}

// `launch` is what sets reopen and start new apart. It is called with the runtime and the
// arguments, both const inside the closure, and returns the record or an error.
template <class Launch>
void run_launch_command(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime, Launch launch) {
  auto args = read_launch_arguments(call);
  if (!args) return call.resolver.reject(args.error().text);
  // The closure takes its own runtime pointer and arguments, so it needs nothing from `call` once
  // that has been moved to the pool.
  run_on_blocking_pool(std::move(call),
                       [runtime = std::move(runtime), args = std::move(*args), launch]() -> Result<JsonText> {
                         auto record = launch(runtime, args);
                         if (!record) return record.error();
                         return summary_json(*record);
                       });
}

}  // namespace

Result<TerminalRecord> reopen_terminal(const std::shared_ptr<TerminalRuntime>& runtime,
                                       const std::string& terminal_id, std::optional<std::uint16_t> rows,
                                       std::optional<std::uint16_t> cols,
                                       const PluginSetupFinder& find_setup) {
  return with_terminal_principal(*runtime, [&](const std::string& principal) -> Result<TerminalRecord> {
    auto record = find_owned_terminal(*runtime, principal, terminal_id);
    if (!record) return record.error();
    // The record is moved because reopen_owned edits it before the launch. This runs inside the
    // guard, so the ownership check and the launch belong to one guarded operation.
    return reopen_owned(runtime, std::move(*record), rows, cols, find_setup);
  });
}

// Takes no setup finder, because start_new_owned refuses setup terminals.
Result<TerminalRecord> start_new_provider_session(const std::shared_ptr<TerminalRuntime>& runtime,
                                                  const std::string& terminal_id,
                                                  std::optional<std::uint16_t> rows,
                                                  std::optional<std::uint16_t> cols) {
  return with_terminal_principal(*runtime, [&](const std::string& principal) -> Result<TerminalRecord> {
    auto record = find_owned_terminal(*runtime, principal, terminal_id);
    if (!record) return record.error();
    return start_new_owned(runtime, std::move(*record), rows, cols);
  });
}

// A plain reference is enough: unlike the launches, nothing called from here takes the shared
// pointer.
Result<TerminalRecord> archive_terminal(TerminalRuntime& runtime, const std::string& terminal_id) {
  return with_terminal_principal(runtime, [&](const std::string& principal) -> Result<TerminalRecord> {
    auto record = find_owned_terminal(runtime, principal, terminal_id);
    if (!record) return record.error();
    return archive_owned(runtime, *record);
  });
}

// Gives back no record, since on success there is none left.
Result<void> discard_unknown_terminal(TerminalRuntime& runtime, const std::string& terminal_id) {
  return with_terminal_principal(runtime, [&](const std::string& principal) -> Result<void> {
    auto record = find_owned_terminal(runtime, principal, terminal_id);
    if (!record) return record.error();
    return discard_owned(runtime, *record);
  });
}

void terminal_reopen(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  run_launch_command(call, std::move(runtime),
                     [](const std::shared_ptr<TerminalRuntime>& runtime, const LaunchArguments& args) {
                       // The catalog lookup is passed in as a function, and reopen_owned calls it
                       // only for a setup terminal.
                       return reopen_terminal(
                           runtime, args.terminal_id, args.rows, args.cols,
                           [](TerminalProvider provider) { return find_plugin_setup(provider); });
                     });
}

void terminal_start_new(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  run_launch_command(call, std::move(runtime),
                     [](const std::shared_ptr<TerminalRuntime>& runtime, const LaunchArguments& args) {
                       return start_new_provider_session(runtime, args.terminal_id, args.rows, args.cols);
                     });
}

// Reads its only argument itself, since an archive takes no size, and answers with the archived
// record.
void terminal_archive(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto terminal_id = text_argument(call, "terminalId");
  if (!terminal_id) return call.resolver.reject(terminal_id.error().text);
  run_on_blocking_pool(std::move(call),
                       [runtime = std::move(runtime), id = std::move(*terminal_id)]() -> Result<JsonText> {
                         auto record = archive_terminal(*runtime, id);
                         if (!record) return record.error();
                         return summary_json(*record);
                       });
}

void terminal_discard_unknown(platform::Invocation& call, std::shared_ptr<TerminalRuntime> runtime) {
  auto terminal_id = text_argument(call, "terminalId");
  if (!terminal_id) return call.resolver.reject(terminal_id.error().text);
  run_on_blocking_pool(std::move(call),
                       [runtime = std::move(runtime), id = std::move(*terminal_id)]() -> Result<JsonText> {
                         if (auto done = discard_unknown_terminal(*runtime, id); !done) return done.error();
                         // With the record gone there is nothing to describe, so success is JSON
                         // null.
                         return json_null();
                       });
}

}  // namespace zentravo::commands
