/*
 * Starts one terminal record as a supervised process in a pseudo-terminal and settles the record
 * whichever way the attempt goes. A short-lived launch object carries the record, the drawn
 * identifiers and the pid from step to step, and its run function fixes the order: checks,
 * terminal and contract, spawn, identity, lease, the first commit, registration, threads, START,
 * the second commit. Failures before the spawn only mark the record failed, since no process
 * exists yet. After the spawn, a failing step up to the second commit first tries to stop the
 * supervisor, and the result of that stop decides what the record says. The caller must hold the
 * operation lock throughout, which also keeps the exit watcher from settling the record while the
 * launch is still working on it.
 */
#include "terminals/runtime/sessions/session_launch.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/uuid.hpp"
#include "platform/os/process.hpp"
#include "terminals/runtime/provider_detection.hpp"
#include "terminals/runtime/records/record_changes.hpp"
#include "terminals/runtime/records/stored_output.hpp"
#include "terminals/runtime/sessions/output_pump.hpp"
#include "terminals/runtime/sessions/session_exit.hpp"
#include "terminals/runtime/terminal_guards.hpp"
#include "terminals/supervisor/supervisor_lease.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {
namespace {

constexpr std::uint16_t kMinTerminalSide = 2;
constexpr std::uint16_t kMaxTerminalSide = 500;

// Only an absent value takes the fallback. A given 0 is still a value, so it is raised to 2 and
// does not become the default.
std::uint16_t clamp_side(std::optional<std::uint16_t> value, std::uint16_t fallback) {
  return std::clamp<std::uint16_t>(value.value_or(fallback), kMinTerminalSide, kMaxTerminalSide);
}

// Works on the child handle alone, for a supervisor whose identity is missing or whose group is
// not its own, where the verified tree stop has nothing to go by. The kill must come first: the
// wait would otherwise last as long as the supervisor chose to run.
void kill_and_reap(const platform::ChildProcess& child) {
  ignore_result(child.kill(), "whatever a failed kill says, the record that follows says more");
  ignore_result(child.wait(), "whatever a failed wait says, the record that follows says more");
}

// Commits the record as "unknown" with `explanation` in lastError and returns `error`; the commit's own
// failure is ignored.
Error leave_unknown(TerminalRuntime& runtime, TerminalRecord& record, std::string explanation,
                    std::string error) {
  TerminalRecords::move_status(record, TerminalStatus::unknown);
  record.updated_at = now_unix_millis();
  record.last_error = std::move(explanation);
  ignore_result(commit_terminal_record(runtime, record), "the error returned is the one the caller reports");
  return fail(std::move(error));
}

// The three belong together: the identity and the nonce are what a verified tree stop asks for, so
// a record that may describe a process still running has to carry both beside the pid.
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
  // The caller must have stopped the tree already. The drain wait comes before the revocation so
  // that late output still counts, and the revocation comes before the store so that nothing is
  // added after the kept copy is made. Withdrawing comes last, while the map still holds the
  // session. The drain wait can hold the launch for up to 5 s.
  release_supervisor_lease(*session);
  ignore_result(await_output_drain(*session), "what output arrived in time is what the record keeps");
  revoke_session_output(*session);
  store_session_output(runtime, terminal_id, *session);
  runtime.sessions().withdraw_launch(terminal_id, *session, events_token);
}

}  // namespace

// For example, 1000 rows with absent columns gives 500 rows and 120 columns.
platform::PtySize clamp_terminal_size(std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols) {
  return platform::PtySize{clamp_side(rows, kDefaultTerminalRows), clamp_side(cols, kDefaultTerminalCols)};
}

// Works on its own copy of the record, so the caller's copy keeps the status it had. A fresh
// launch that failed leaves no provider session behind to be continued, while a failed resume
// keeps the ID so that it can be tried again.
Error fail_terminal_launch(TerminalRuntime& runtime, TerminalRecord record, std::string text, Resume resume) {
  TerminalRecords::move_status(record, TerminalStatus::failed);
  if (resume == Resume::no) {
    record.provider_session_id.reset();
    record.provider_session_established = false;
  }
  TerminalRecords::clear_process_fields(record);
  record.stop_reason.reset();
  // Copied, not moved, because the same text is moved into the returned error at the end.
  record.last_error = text;
  record.updated_at = now_unix_millis();
  ignore_result(commit_terminal_record(runtime, record), "the error returned is the one the caller reports");
  return fail(std::move(text));
}

namespace {

// One launch of one record. Each step either passes on what the next needs or settles the record as its
// failure demands and returns the error the caller answers with.
class SessionLaunch {
 public:
  // Keeps references to the caller's runtime handle and setup command instead of copies, so the
  // object must not outlive the call that made it. The session threads get their own copies of the
  // handle.
  SessionLaunch(const std::shared_ptr<TerminalRuntime>& runtime, TerminalRecord record, Resume resume,
                const std::optional<PluginSetupCommand>& setup)
      : runtime_handle_(runtime),
        runtime_(*runtime),
        record_(std::move(record)),
        resume_(resume),
        setup_(setup) {}

  Result<TerminalRecord> run(std::optional<std::uint16_t> rows, std::optional<std::uint16_t> cols);

 private:
  // Hands over a copy of the record, so the one held here is left unchanged, unlike the "unknown"
  // path below, which changes it in place.
  Error failed(std::string text) { return fail_terminal_launch(runtime_, record_, std::move(text), resume_); }
  Error leave_unknown(std::string explanation, std::string error) {
    // The namespace has to be spelled out: this member hides the free function of the same name,
    // and an unqualified call would find only the member.
    return terminals::leave_unknown(runtime_, record_, std::move(explanation), std::move(error));
  }

  Result<void> check_running_limit();
  Result<ProviderCommand> resolve_provider_command();
  Result<SupervisorLaunch> draw_up_contract(const ProviderCommand& command);
  Result<std::string> locate_supervisor();
  platform::PtyCommand supervisor_command_line(const std::string& executable,
                                               const SupervisorListener& listener,
                                               const SupervisorLaunch& launch);
  Result<ProcessIdentity> prove_identity(const platform::ChildProcess& child);
  Result<platform::UniqueFd> accept_lease_or_stop(SupervisorListener& listener,
                                                  const platform::ChildProcess& child,
                                                  const ProcessIdentity& identity);
  Result<void> commit_starting(platform::UniqueFd& lease, const platform::ChildProcess& child,
                               const ProcessIdentity& identity);
  std::shared_ptr<TerminalSession> register_session(platform::UniqueFd lease, const ProcessIdentity& identity,
                                                    platform::Pty& pty, platform::UniqueFd writer);
  void mark_record_running();
  Error abandon(const std::shared_ptr<TerminalSession>& session, const std::string& error);
  Result<void> start_session_threads(const std::shared_ptr<TerminalSession>& session,
                                     platform::UniqueFd reader, const platform::ChildProcess& child);
  Result<void> send_start(const std::shared_ptr<TerminalSession>& session);
  Result<void> commit_running(const std::shared_ptr<TerminalSession>& session);
  Result<void> type_setup_command(TerminalSession& session);

  // The handle is kept beside the plain reference because the threads need shared ownership of the
  // runtime, as they can outlast the launch.
  const std::shared_ptr<TerminalRuntime>& runtime_handle_;
  TerminalRuntime& runtime_;
  TerminalRecord record_;
  const Resume resume_;
  const std::optional<PluginSetupCommand>& setup_;

  // Filled while the provider command is resolved and later handed to the supervisor, so the agent
  // is looked up on the same path that the supervisor is given.
  std::string search_path_;
  // This launch's values, drawn in this order.
  std::string events_token_;
  std::string launch_id_;
  // Ties the pieces of one launch together: it goes into the contract, the listener, the command
  // line, the record, the tree stops and the START message, so all of them must see the same
  // value.
  std::string run_nonce_;
  // Stays 0 until the identity step has read it from the child; the steps that store it run after
  // that.
  std::uint32_t pid_ = 0;
};

// The limit is read once: commands are serialised by the operation lock.
Result<void> SessionLaunch::check_running_limit() {
  // The new session is not registered yet, so the comparison includes equality: with 23 registered
  // this launch becomes the 24th, and with 24 it is refused.
  if (runtime_.sessions().count() >= kMaxRunningTerminals) {
    return failed("at most " + std::to_string(kMaxRunningTerminals) + " terminals can run at once");
  }
  return {};
}

Result<ProviderCommand> SessionLaunch::resolve_provider_command() {
  search_path_ = provider_search_path();
  const bool shell_setup = setup_ && setup_->run_as_shell_command;
  // A setup that runs as a shell command takes the agent's place, and a plain shell has no
  // provider session, so a bad saved ID matters to neither. For the others it is checked before
  // anything is created.
  if (!shell_setup && record_.provider != TerminalProvider::shell && record_.provider_session_id &&
      !validate_provider_session_id(record_.provider, *record_.provider_session_id)) {
    return failed("the saved provider session ID was invalid; start a new session instead");
  }
  ProviderCommand command = provider_command(record_, resume_, setup_);
  // The process spawned later is the supervisor, not the agent, so a missing agent would not show
  // up as a failed spawn. Looking for it here gives the user a clear reason before any process
  // exists.
  if (!find_executable_on_path(command.program, search_path_)) {
    return failed(command.label + " is not installed or is not on the desktop PATH");
  }
  return command;
}

Result<SupervisorLaunch> SessionLaunch::draw_up_contract(const ProviderCommand& command) {
  SupervisorLaunch launch = build_supervisor_launch(record_, run_nonce_, command);
  if (auto valid = validate_supervisor_launch(launch); !valid) return failed(valid.error().text);
  // Measures the JSON text, before it is encoded as an argument. A contract of exactly the limit
  // still passes.
  if (write_supervisor_launch_json(launch).size() > kMaxLaunchBytes) {
    return failed("terminal launch exceeded its supervisor limit");
  }
  return launch;
}

Result<std::string> SessionLaunch::locate_supervisor() {
  // A configured path wins; an empty one means this process's own executable, started again as the
  // supervisor.
  if (!runtime_.supervisor_executable.empty()) return runtime_.supervisor_executable;
  auto self = platform::current_executable_path();
  if (!self) return failed("could not locate the terminal supervisor: " + self.error().text);
  return std::move(*self);
}

platform::PtyCommand SessionLaunch::supervisor_command_line(const std::string& executable,
                                                            const SupervisorListener& listener,
                                                            const SupervisorLaunch& launch) {
  SupervisorCommandInputs inputs;
  inputs.executable = executable;
  inputs.lease_address = listener.address;
  // Only the descriptor's number is passed on and the listener still owns it, so the listener must
  // keep that end open until the spawn has happened.
  inputs.lease_socket = listener.supervisor_end.get();
  inputs.launch_argument = encode_launch_argument(launch);
  inputs.run_nonce = run_nonce_;
  inputs.events_url = runtime_.event_endpoint_url;
  inputs.events_token = events_token_;
  inputs.search_path = search_path_;
  return build_supervisor_command(record_, inputs, current_environment());
}

// Without a pid nothing can be proven about the supervisor, and it must lead its own group, or its tree
// cannot be told apart from ours.
Result<ProcessIdentity> SessionLaunch::prove_identity(const platform::ChildProcess& child) {
  const auto pid = child.pid();
  if (!pid) {
    kill_and_reap(child);
    const std::string text = "the terminal supervisor did not expose a verifiable process identity";
    return leave_unknown(text + ". Discard this stale record only after checking the machine.", text);
  }
  // Kept before the identity is looked up, so that the failure just below can still store the pid.
  pid_ = *pid;
  auto identity = wait_for_process_identity(pid_);
  if (!identity) {
    kill_and_reap(child);
    // No identity was obtained, so only the pid and the nonce are stored, as leads for whoever
    // checks the machine by hand.
    record_.process_id = pid_;
    record_.run_nonce = run_nonce_;
    return leave_unknown(
        identity.error().text +
            ". The guarded launcher was stopped, but its process group could not be identified; "
            "discard this stale record only after checking the machine.",
        identity.error().text);
  }
  // A group leader's group ID equals its pid: pid 4100 in group 4100 passes, while pid 4100 in
  // group 3900 has stayed in another process's group. Stopping by group would then reach processes
  // that are not the supervisor's, so only the child itself is killed.
  if (identity->process_group_id != pid_) {
    kill_and_reap(child);
    set_process_fields(record_, pid_, *identity, run_nonce_);
    const std::string text = "the terminal supervisor did not start in its own process group";
    return leave_unknown(text, text);
  }
  return std::move(*identity);
}

Result<platform::UniqueFd> SessionLaunch::accept_lease_or_stop(SupervisorListener& listener,
                                                               const platform::ChildProcess& child,
                                                               const ProcessIdentity& identity) {
  // The supervisor is already running but holds no START, so without a lease it is of no use and
  // has to be stopped.
  auto lease = accept_supervisor_lease(listener);
  if (lease) return std::move(*lease);
  // Only a confirmed stop allows "failed", which clears the process fields. Otherwise the fields
  // are stored with "unknown", so the record still names what may be running. Waiting on the child
  // without a limit is fine in the first case, as the tree is already known to be gone.
  if (stop_verified_process_tree(identity, run_nonce_)) {
    ignore_result(child.wait(), "the stopped supervisor is only reaped; the lease's failure is reported");
    return failed(lease.error().text);
  }
  set_process_fields(record_, pid_, identity, run_nonce_);
  return leave_unknown(
      lease.error().text + ". Zentravo could not confirm the exact spawned process group stopped.",
      lease.error().text);
}

Result<void> SessionLaunch::commit_starting(platform::UniqueFd& lease, const platform::ChildProcess& child,
                                            const ProcessIdentity& identity) {
  // Committed before START is sent, so by the time an agent can exist the stored record already
  // carries the pid, identity and nonce of the tree it will run in.
  TerminalRecords::move_status(record_, TerminalStatus::starting);
  record_.launch_guard_version = 1;
  record_.updated_at = now_unix_millis();
  set_process_fields(record_, pid_, identity, run_nonce_);
  auto committed = commit_terminal_record(runtime_, record_);
  if (committed) return {};
  // Closes the desktop's end of the lease in the caller's variable before the tree is stopped; the
  // caller returns on this error and does not use it again.
  lease.reset();
  if (stop_verified_process_tree(identity, run_nonce_)) {
    ignore_result(child.wait(), "the stopped supervisor is only reaped; the lease's failure is reported");
    return failed(committed.error().text);
  }
  // The process fields were set above before the commit was tried, so they need not be set again
  // here as they are when the lease fails.
  return leave_unknown(committed.error().text + ". Zentravo could not confirm the guarded launcher stopped.",
                       committed.error().text);
}

// The session starts from a copy of the terminal's kept output, which stays kept; it is registered under
// the terminal id together with its events token.
std::shared_ptr<TerminalSession> SessionLaunch::register_session(platform::UniqueFd lease,
                                                                 const ProcessIdentity& identity,
                                                                 platform::Pty& pty,
                                                                 platform::UniqueFd writer) {
  // Stays empty when the terminal has no kept output, as on a first launch.
  OutputState output;
  if (auto kept = runtime_.records().stored_output(record_.id)) output = std::move(*kept);
  // Ownership moves here: from now on the session holds the lease, the terminal's master side and
  // the writer. The reader is not among them; it goes to the output pump.
  auto session = std::make_shared<TerminalSession>(launch_id_, identity, run_nonce_, std::move(lease),
                                                   pty.take_master(), std::move(writer), std::move(output));
  auto replaced = runtime_.sessions().register_launch(record_.id, session, events_token_);
  // An earlier session under the same terminal ID may still have a pump or other holders. Revoking
  // its output keeps it from mixing into the new session's.
  if (replaced) revoke_session_output(*replaced);
  replaced.reset();
  return session;
}

// Changes the record in memory only; the commit follows after START. What an earlier run left
// behind, such as its exit code, error or archive time, is cleared so that it cannot be read as
// belonging to this one.
void SessionLaunch::mark_record_running() {
  TerminalRecords::move_status(record_, TerminalStatus::running);
  record_.stop_reason.reset();
  record_.updated_at = now_unix_millis();
  record_.archived_at.reset();
  record_.exit_code.reset();
  record_.last_error.reset();
}

// The supervisor is running but has not started the agent: it is stopped, and the launch fails.
Error SessionLaunch::abandon(const std::shared_ptr<TerminalSession>& session, const std::string& error) {
  // Success here means the tree is gone, even if the exited flag was not raised in time. If the
  // stop fails, the session stays registered and the record becomes "unknown", so the process is
  // not forgotten.
  auto stopped = await_session_exit(*session);
  if (stopped) {
    unregister_stopped_session(runtime_, record_.id, session, events_token_);
    return failed(error);
  }
  return leave_unknown(
      error + ". Zentravo could not confirm the guarded launcher stopped: " + stopped.error().text, error);
}

// The output pump and the exit watcher start before START, so that the supervisor's early output and
// early exit are seen. Without both nobody would see its output end or its exit, so a thread that
// cannot start fails the launch like an unsent START.
Result<void> SessionLaunch::start_session_threads(const std::shared_ptr<TerminalSession>& session,
                                                  platform::UniqueFd reader,
                                                  const platform::ChildProcess& child) {
  SessionThreads& threads = runtime_.session_threads();
  try {
    // The pump's state owns the reader descriptor and can only be moved, but a std::function needs
    // a callable that can be copied. The shared pointer makes the lambda copyable, and the body
    // then moves the state out once.
    threads.start([pump = std::make_shared<OutputPumpState>(
                       OutputPumpState{record_.id, session, std::move(reader), runtime_handle_})]() mutable {
      run_terminal_output_pump(std::move(*pump));
    });
  } catch (const std::system_error& e) {
    // No pump will ever raise this flag, so it is raised here; otherwise taking the session back
    // out would sit through the full 5 s drain wait. The exited flag has no watcher to raise it
    // either, so that wait simply runs out after 2 s.
    mark_output_drained(*session);
    auto outcome = abandon(session, std::string("could not start the terminal output pump: ") + e.what());
    // Does not block, because the stop may have failed and a supervisor that is still alive would
    // hold a plain wait indefinitely.
    ignore_result(child.try_wait(), "no watcher reaps it: a stopped supervisor is reaped here");
    return outcome;
  }
  try {
    // The watcher gets its own copies of the child handle, the session and the runtime. If the
    // supervisor dies during the launch, the watcher can raise the exited flag at once but must
    // wait for the operation lock before it touches the record. If the launch has withdrawn the
    // session by then, the watcher finds it no longer in the map and leaves the record alone.
    threads.start(
        [watcher = ExitWatcherState{record_.id, launch_id_, child, session, runtime_handle_}]() mutable {
          watch_terminal_exit(std::move(watcher));
        });
  } catch (const std::system_error& e) {
    auto outcome = abandon(session, std::string("could not start the terminal exit watcher: ") + e.what());
    ignore_result(child.try_wait(), "no watcher reaps it: a stopped supervisor is reaped here");
    return outcome;
  }
  return {};
}

Result<void> SessionLaunch::send_start(const std::shared_ptr<TerminalSession>& session) {
  // The session owns the lease by now, so the descriptor is borrowed through it for the length of
  // the call.
  auto authorized =
      session->with_lease([&](int lease) { return authorize_provider_launch(lease, run_nonce_); });
  if (!authorized) return abandon(session, authorized.error().text);
  return {};
}

// When the "running" commit fails and the tree cannot be stopped either, only the kept record's
// lastError says so: the record stays as the "starting" commit left it.
Result<void> SessionLaunch::commit_running(const std::shared_ptr<TerminalSession>& session) {
  auto committed = commit_terminal_record(runtime_, record_);
  if (committed) return {};
  const std::string& e = committed.error().text;
  // START has already been sent, so the agent may be running; stopping the whole tree takes it
  // down together with the supervisor.
  auto stopped = await_session_exit(*session);
  if (stopped) {
    unregister_stopped_session(runtime_, record_.id, session, events_token_);
    return failed(e);
  }
  std::string text =
      e + "; the exact spawned process tree also could not be stopped: " + stopped.error().text;
  // Changes one field of the stored record instead of committing the one held here, whose fields
  // already say "running".
  ignore_result(
      runtime_.records().update(record_.id, [&](TerminalRecord& stored) { stored.last_error = text; }),
      "the same text is returned to the caller, which reports it");
  return fail(std::move(text));
}

// A reviewed setup command that is not the agent itself is typed into the running agent.
Result<void> SessionLaunch::type_setup_command(TerminalSession& session) {
  // A setup that runs as a shell command was already built into the provider command, so typing it
  // as well would run it twice.
  if (!setup_ || setup_->run_as_shell_command) return {};
  // The carriage return stands for the Enter key: the text "abc" is sent as the four bytes a, b, c
  // and CR.
  if (auto typed = session.write_input(setup_->text + "\r"); !typed) {
    // Returns the error without settling the record: the agent is up, so the record stays
    // "running" and the session stays registered and usable.
    return fail("could not start the reviewed plugin setup: " + typed.error().text);
  }
  return {};
}

Result<TerminalRecord> SessionLaunch::run(std::optional<std::uint16_t> rows,
                                          std::optional<std::uint16_t> cols) {
  if (auto allowed = check_running_limit(); !allowed) return allowed.error();
  auto command = resolve_provider_command();
  if (!command) return command.error();

  auto pty = platform::Pty::open(clamp_terminal_size(rows, cols));
  if (!pty) return failed("could not create a pseudo-terminal: " + pty.error().text);

  // Drawn before the contract, which already contains the nonce.
  events_token_ = new_uuid_v4();
  launch_id_ = new_uuid_v4();
  run_nonce_ = new_uuid_v4();

  auto contract = draw_up_contract(*command);
  if (!contract) return contract.error();
  // Both ends of the lease close on every path out of here, unless the session took the desktop's.
  auto listener = open_supervisor_listener(record_.id, run_nonce_);
  if (!listener) return failed(listener.error().text);
  auto executable = locate_supervisor();
  if (!executable) return executable.error();
  const platform::PtyCommand supervisor_command = supervisor_command_line(*executable, *listener, *contract);

  // Both ends are taken before the spawn, so that a failure here has no process to stop and can
  // simply mark the record failed.
  auto reader = pty->clone_reader();
  if (!reader) return failed("could not open terminal output: " + reader.error().text);
  auto writer = pty->take_writer();
  if (!writer) return failed("could not open terminal input: " + writer.error().text);

  // Spawning releases this process's copy of the terminal's child side, and the supervisor's end of the
  // lease goes with it, so that a supervisor that dies is the lease's end of the stream.
  auto spawned = pty->spawn(supervisor_command);
  // Runs before the spawn's result is looked at, so the supervisor's end is given up on the
  // failure path too.
  hand_over_supervisor_end(*listener);
  if (!spawned) return failed("could not start " + command->label + ": " + spawned.error().text);
  const platform::ChildProcess child = *spawned;

  // From here a process exists, so returning without stopping it or recording it would lose track
  // of it. Each step up to the "running" commit does one or the other before it passes its error
  // back.
  auto identity = prove_identity(child);
  if (!identity) return identity.error();
  auto lease = accept_lease_or_stop(*listener, child, *identity);
  if (!lease) return lease.error();
  if (auto starting = commit_starting(*lease, child, *identity); !starting) return starting.error();

  // The lease, the writer and the terminal's master side leave this function's hands here, so
  // later failures have to be undone through the session.
  auto session = register_session(std::move(*lease), *identity, *pty, std::move(*writer));
  // The running fields are set before the threads start: a failure from here commits them with it.
  mark_record_running();
  if (auto started = start_session_threads(session, std::move(*reader), child); !started)
    return started.error();
  if (auto sent = send_start(session); !sent) return sent.error();
  if (auto running = commit_running(session); !running) return running.error();
  if (auto typed = type_setup_command(*session); !typed) return typed.error();

  release_supervisor_listener(*listener);
  return record_;
}

}  // namespace

Result<TerminalRecord> launch_terminal_session(const std::shared_ptr<TerminalRuntime>& runtime,
                                               TerminalRecord record, std::optional<std::uint16_t> rows,
                                               std::optional<std::uint16_t> cols, Resume resume,
                                               const std::optional<PluginSetupCommand>& setup) {
  // The launch object is a temporary that lives until this statement ends, which is long enough
  // for the references it keeps to the arguments.
  return SessionLaunch(runtime, std::move(record), resume, setup).run(rows, cols);
}

}  // namespace zentravo::terminals
