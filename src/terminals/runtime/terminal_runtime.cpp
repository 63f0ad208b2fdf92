/*
 * Turns transition kinds into text and back, builds the runtime from its configuration, and shuts
 * it down. Shutdown works on one snapshot of the live sessions: it lets their supervisors go,
 * waits for their output, joins the session threads, and only then takes the sessions out of the
 * registry. The free functions at the end are short reads over the runtime's owners.
 */
#include "terminals/runtime/terminal_runtime.hpp"

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "common/result.hpp"
#include "terminals/runtime/sessions/session_exit.hpp"

namespace zentravo::terminals {

std::string_view transition_kind_text(TransitionKind kind) {
  switch (kind) {
    case TransitionKind::context_change:
      return "context_change";
    case TransitionKind::app_restart:
      return "app_restart";
    case TransitionKind::app_quit:
      return "app_quit";
  }
  return "context_change";
}

std::optional<TransitionKind> parse_transition_kind(std::string_view text) {
  // Comparing against transition_kind_text keeps both directions in step: "app_quit" matches on
  // the third try. A new kind must be added to this list as well as to the switch.
  for (auto kind : {TransitionKind::context_change, TransitionKind::app_restart, TransitionKind::app_quit}) {
    if (transition_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

// records_ reads the members history_path and journal_folder, since the paths in `config` are
// already moved out. This works because both members are declared before records_.
TerminalRuntime::TerminalRuntime(TerminalRuntimeConfig config)
    : app(std::move(config.app)),
      enabled(config.enabled),
      terminal_device_id(std::move(config.terminal_device_id)),
      event_endpoint_url(std::move(config.event_endpoint_url)),
      history_path(std::move(config.history_path)),
      journal_folder(std::move(config.journal_folder)),
      supervisor_executable(std::move(config.supervisor_executable)),
      records_(history_path, journal_folder, std::move(config.records), std::move(config.stored_outputs)) {}

void TerminalRuntime::stop() {
  session_threads_.close();
  const SessionList live = sessions_.all();
  for (const auto& [id, session] : live) release_supervisor_lease(*session);
  // One deadline covers all sessions, so the wait does not grow with their number. A session
  // reached 20 ms too late gets -20, raised to 0.
  const auto deadline = std::chrono::steady_clock::now() + kOutputDrainWait;
  for (const auto& [id, session] : live) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ignore_result(session->wait_drained(std::max(left, std::chrono::milliseconds(0))),
                  "stopping waits no longer than the deadline; a thread that outlasts it is reported below");
  }
  // An exit watcher settles its session under the operation lock, which the caller does not hold.
  if (const std::size_t left = session_threads_.join_all(kSessionThreadsJoinWait); left != 0) {
    log_problem("desktop terminals", std::to_string(left) + " session thread(s) did not end in time");
  }
  std::set<std::string> ids;
  for (const auto& [id, session] : live) ids.insert(id);
  ignore_result(records_.take_sessions(sessions_, ids),
                "the taken sessions are those in `live`, already drained");
}

std::shared_ptr<TerminalEventSink> current_event_sink(TerminalRuntime& runtime) {
  return runtime.event_sink().current();
}

bool contains_id(const std::set<std::string>& ids, std::string_view id) {
  return ids.find(std::string(id)) != ids.end();
}

std::optional<TerminalRecord> clone_terminal_record(TerminalRuntime& runtime,
                                                    const std::string& terminal_id) {
  return runtime.records().find(terminal_id);
}

}  // namespace zentravo::terminals
