#include "terminals/runtime/session_launch.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "platform/process.hpp"
#include "terminals/runtime/output_pump.hpp"
#include "terminals/runtime/provider_detection.hpp"
#include "terminals/runtime/session_exit.hpp"
#include "terminals/runtime/stored_output.hpp"
#include "terminals/runtime/terminal_events.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/supervisor/supervisor_lease.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {
namespace {

constexpr std::uint16_t kMinTerminalSide = 2;
constexpr std::uint16_t kMaxTerminalSide = 500;

std::uint16_t clamp_side(std::optional<std::uint16_t> value, std::uint16_t fallback) {
  return std::clamp<std::uint16_t>(value.value_or(fallback), kMinTerminalSide, kMaxTerminalSide);
}

std::size_t live_session_count(TerminalRuntime& runtime) {
  std::lock_guard guard(runtime.sessions_lock);
  return runtime.sessions.size();
}

// Whatever a failure of the kill or the wait says, the record that follows says more.
void kill_and_reap(const platform::ChildProcess& child) {
  (void)child.kill();
  (void)child.wait();
}

// Commits the record as "unknown" with `explanation` in lastError and returns `error`; the commit's own
// failure is ignored.
Error leave_unknown(TerminalRuntime& runtime, TerminalRecord& record, std::string explanation,
                    std::string error) {
  record.status = TerminalStatus::unknown;
  record.updated_at = now_unix_millis();
  record.last_error = std::move(explanation);
  (void)commit_terminal_record(runtime, record);
  return fail(std::move(error));
}

void set_process_fields(TerminalRecord& record, std::uint32_t pid, const ProcessIdentity& identity,
                        const std::string& run_nonce) {
  record.process_id = pid;
  record.process_identity = identity;
  record.run_nonce = run_nonce;
}

// Takes a registered session back out after its supervisor was proven gone before it could run: the
// lease's goodbye, the last output, the kept output, and the session and its token unregistered (only
// when they are still this launch's own).
void unregister_stopped_session(TerminalRuntime& runtime, const std::string& terminal_id,
                                const std::shared_ptr<TerminalSession>& session,
                                const std::string& events_token) {
  release_supervisor_lease(*session);
  (void)await_output_drain(*session);
  store_session_output(runtime, terminal_id, *session);
  {
    std::lock_guard guard(runtime.sessions_lock);
    auto it = runtime.sessions.find(terminal_id);
    if (it != runtime.sessions.end() && it->second == session) runtime.sessions.erase(it);
  }
  std::lock_guard guard(runtime.event_tokens_lock);
  auto it = runtime.event_tokens.find(terminal_id);
  if (it != runtime.event_tokens.end() && it->second == events_token) runtime.event_tokens.erase(it);
}

}  // namespace

platform::PtySize clamp_terminal_size(std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols) {
  return platform::PtySize{clamp_side(rows, kDefaultTerminalRows), clamp_side(cols, kDefaultTerminalCols)};
}

Error fail_terminal_launch(TerminalRuntime& runtime, TerminalRecord record, std::string text, bool resume) {
  record.status = TerminalStatus::failed;
  if (!resume) {
    record.provider_session_id.reset();
    record.provider_session_established = false;
  }
  record.process_id.reset();
  record.process_identity.reset();
  record.run_nonce.reset();
  record.stop_reason.reset();
  record.last_error = text;
  record.updated_at = now_unix_millis();
  (void)commit_terminal_record(runtime, record);
  return fail(std::move(text));
}

Result<TerminalRecord> launch_terminal_session(const std::shared_ptr<TerminalRuntime>& runtime_handle,
                                               TerminalRecord record, std::optional<std::uint16_t> rows,
                                               std::optional<std::uint16_t> cols, bool resume,
                                               const std::optional<PluginSetupCommand>& setup) {
  TerminalRuntime& runtime = *runtime_handle;
  auto failed = [&](std::string text) {
    return fail_terminal_launch(runtime, record, std::move(text), resume);
  };

  // 1. The limit is read once: commands are serialised by the operation lock.
  if (live_session_count(runtime) >= kMaxRunningTerminals) {
    return failed("at most " + std::to_string(kMaxRunningTerminals) + " terminals can run at once");
  }

  // 2-4. The program and its arguments.
  const std::string search_path = provider_search_path();
  const bool shell_setup = setup && setup->run_as_shell_command;
  if (!shell_setup && record.provider != TerminalProvider::shell && record.provider_session_id &&
      !validate_provider_session_id(record.provider, *record.provider_session_id)) {
    return failed("the saved provider session ID was invalid; start a new session instead");
  }
  const ProviderCommand command = provider_command(record, resume, setup);
  if (!find_executable_on_path(command.program, search_path)) {
    return failed(command.label + " is not installed or is not on the desktop PATH");
  }

  // 5. The pseudo terminal.
  auto pty = platform::Pty::open(clamp_terminal_size(rows, cols));
  if (!pty) return failed("could not create a pseudo-terminal: " + pty.error().text);

  // 6. The values of this launch, in this order.
  const std::string events_token = new_uuid_v4();
  const std::string launch_id = new_uuid_v4();
  const std::string run_nonce = new_uuid_v4();

  // 7. The contract.
  const SupervisorLaunch launch = build_supervisor_launch(record, run_nonce, command);
  if (auto valid = validate_supervisor_launch(launch); !valid) return failed(valid.error().text);
  if (write_supervisor_launch_json(launch).size() > kMaxLaunchBytes) {
    return failed("terminal launch exceeded its supervisor limit");
  }

  // 8. The lease listener; it closes on every path out of here.
  auto listener = bind_supervisor_listener(record.id, run_nonce);
  if (!listener) return failed(listener.error().text);
  std::string executable = runtime.supervisor_executable;
  if (executable.empty()) {
    auto self = platform::current_executable_path();
    if (!self) return failed("could not locate the terminal supervisor: " + self.error().text);
    executable = std::move(*self);
  }

  // 9. The supervisor's command line and the agent's environment.
  SupervisorCommandInputs inputs;
  inputs.executable = executable;
  inputs.lease_address = listener->address;
  inputs.launch_argument = encode_launch_argument(launch);
  inputs.run_nonce = run_nonce;
  inputs.events_url = runtime.event_endpoint_url;
  inputs.events_token = events_token;
  inputs.search_path = search_path;
  const platform::PtyCommand supervisor_command =
      build_supervisor_command(record, inputs, current_environment());

  // 10. The master's reader and writer.
  auto reader = pty->clone_reader();
  if (!reader) return failed("could not open terminal output: " + reader.error().text);
  auto writer = pty->take_writer();
  if (!writer) return failed("could not open terminal input: " + writer.error().text);

  // 11. The supervisor; spawning releases this process's copy of the terminal's child side.
  auto spawned = pty->spawn(supervisor_command);
  if (!spawned) return failed("could not start " + command.label + ": " + spawned.error().text);
  const platform::ChildProcess child = *spawned;

  // 12. Without a pid nothing can be proven about it.
  const auto pid = child.pid();
  if (!pid) {
    kill_and_reap(child);
    const std::string text = "the terminal supervisor did not expose a verifiable process identity";
    return leave_unknown(runtime, record,
                         text + ". Discard this stale record only after checking the machine.", text);
  }

  // 13. Its identity.
  auto identity = wait_for_process_identity(*pid);
  if (!identity) {
    kill_and_reap(child);
    record.process_id = *pid;
    record.run_nonce = run_nonce;
    return leave_unknown(
        runtime, record,
        identity.error().text +
            ". The guarded launcher was stopped, but its process group could not be identified; "
            "discard this stale record only after checking the machine.",
        identity.error().text);
  }

  // 14. It must lead its own group, or its tree cannot be told apart from ours.
  if (identity->process_group_id != *pid) {
    kill_and_reap(child);
    set_process_fields(record, *pid, *identity, run_nonce);
    const std::string text = "the terminal supervisor did not start in its own process group";
    return leave_unknown(runtime, record, text, text);
  }

  // 15. The lease.
  auto lease = accept_supervisor_lease(*listener);
  if (!lease) {
    if (stop_verified_process_tree(*identity)) {
      (void)child.wait();
      return failed(lease.error().text);
    }
    set_process_fields(record, *pid, *identity, run_nonce);
    return leave_unknown(
        runtime, record,
        lease.error().text + ". Zentravo could not confirm the exact spawned process group stopped.",
        lease.error().text);
  }

  // 16. First commit: "starting".
  record.status = TerminalStatus::starting;
  record.launch_guard_version = 1;
  record.updated_at = now_unix_millis();
  set_process_fields(record, *pid, *identity, run_nonce);
  if (auto committed = commit_terminal_record(runtime, record); !committed) {
    lease->reset();
    if (stop_verified_process_tree(*identity)) {
      (void)child.wait();
      return failed(committed.error().text);
    }
    return leave_unknown(
        runtime, record,
        committed.error().text + ". Zentravo could not confirm the guarded launcher stopped.",
        committed.error().text);
  }

  // 17. The output so far: a copy of the stored entry, which stays in the map.
  OutputState output;
  {
    std::lock_guard guard(runtime.stored_outputs_lock);
    if (auto it = runtime.stored_outputs.find(record.id); it != runtime.stored_outputs.end()) {
      output.ring = clone_scrollback_ring(it->second.ring);
      output.output_sequence = it->second.output_sequence;
    }
  }

  // 18. The session, registered under the terminal id, and its events token.
  auto session = std::make_shared<TerminalSession>();
  session->supervisor_lease = std::move(*lease);
  session->launch_id = launch_id;
  session->process_identity = *identity;
  session->pty_master = pty->take_master();
  session->input_writer = std::move(*writer);
  session->output = std::move(output);
  std::shared_ptr<TerminalSession> replaced;
  {
    std::lock_guard guard(runtime.sessions_lock);
    auto& slot = runtime.sessions[record.id];
    replaced = std::exchange(slot, session);
  }
  replaced.reset();
  {
    std::lock_guard guard(runtime.event_tokens_lock);
    runtime.event_tokens.insert_or_assign(record.id, events_token);
  }

  // 19. The running record, committed after START.
  record.status = TerminalStatus::running;
  record.stop_reason.reset();
  record.updated_at = now_unix_millis();
  record.archived_at.reset();
  record.exit_code.reset();
  record.last_error.reset();

  // The session's supervisor is running but has not started the agent: without both threads nobody would
  // see its output end or its exit, so a thread that cannot start fails the launch like an unsent START.
  auto abandon = [&](const std::string& e) -> Error {
    auto stopped = await_session_exit(*session);
    if (stopped) {
      unregister_stopped_session(runtime, record.id, session, events_token);
      return failed(e);
    }
    return leave_unknown(
        runtime, record,
        e + ". Zentravo could not confirm the guarded launcher stopped: " + stopped.error().text, e);
  };

  // 20. The output pump and the exit watcher start before START, so that the supervisor's early output
  // and early exit are seen.
  try {
    std::thread(run_terminal_output_pump,
                OutputPumpState{record.id, session, std::move(*reader), runtime_handle})
        .detach();
  } catch (const std::system_error& e) {
    mark_output_drained(*session);
    auto outcome = abandon(std::string("could not start the terminal output pump: ") + e.what());
    (void)child.try_wait();  // no watcher reaps it: a stopped supervisor is reaped here
    return outcome;
  }
  try {
    std::thread(watch_terminal_exit, ExitWatcherState{record.id, launch_id, child, session, runtime_handle})
        .detach();
  } catch (const std::system_error& e) {
    auto outcome = abandon(std::string("could not start the terminal exit watcher: ") + e.what());
    (void)child.try_wait();
    return outcome;
  }

  // 21. START.
  Result<void> authorized = fail("");
  {
    std::lock_guard guard(session->lease_lock);
    authorized = authorize_provider_launch(session->supervisor_lease.get(), run_nonce);
  }
  if (!authorized) return abandon(authorized.error().text);

  // 22. Second commit: "running".
  if (auto committed = commit_terminal_record(runtime, record); !committed) {
    const std::string& e = committed.error().text;
    auto stopped = await_session_exit(*session);
    if (stopped) {
      unregister_stopped_session(runtime, record.id, session, events_token);
      return failed(e);
    }
    std::string text =
        e + "; the exact spawned process tree also could not be stopped: " + stopped.error().text;
    std::lock_guard guard(runtime.records_lock);
    if (TerminalRecord* stored = find_terminal_record(runtime.records, record.id)) stored->last_error = text;
    return fail(std::move(text));
  }

  // 23. A reviewed setup command is typed into the running agent.
  if (setup && !setup->run_as_shell_command) {
    std::lock_guard guard(session->input_lock);
    if (auto typed = platform::write_pty(session->input_writer.get(), setup->text + "\r"); !typed) {
      return fail("could not start the reviewed plugin setup: " + typed.error().text);
    }
  }

  // 24. The listener closes as it goes out of scope.
  release_supervisor_listener(*listener);
  return record;
}

}  // namespace zentravo::terminals
