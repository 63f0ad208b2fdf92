#pragma once
// The one shared object that holds all terminal state of the desktop: the constants of this desktop and
// the owners of the state (records with their kept outputs and saves, live sessions with their tokens,
// the session threads). Each owner keeps its own lock; the order of the locks is the order of their
// ranks (lock_ranks.hpp). App events and the event sink are called with no owner's lock held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/desktop/app.hpp"
#include "platform/desktop/ipc.hpp"
#include "platform/os/unique_fd.hpp"
#include "terminals/runtime/lock_ranks.hpp"
#include "terminals/runtime/principal_slot.hpp"
#include "terminals/runtime/questions/provider_event.hpp"
#include "terminals/runtime/questions/provider_question_state.hpp"
#include "terminals/runtime/questions/terminal_event_sink.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/records/terminal_record_store.hpp"
#include "terminals/runtime/scrollback/scrollback_ring.hpp"
#include "terminals/runtime/sessions/live_sessions.hpp"
#include "terminals/runtime/sessions/session_threads.hpp"
#include "terminals/runtime/sessions/terminal_session.hpp"

namespace zentravo::terminals {

std::string_view transition_kind_text(TransitionKind kind);
std::optional<TransitionKind> parse_transition_kind(std::string_view text);

struct TerminalRuntimeConfig {
  std::shared_ptr<platform::App> app;
  bool enabled = false;
  std::string terminal_device_id;
  std::string event_endpoint_url;
  std::filesystem::path history_path;
  std::filesystem::path journal_folder;
  std::map<std::string, TerminalRecord> records;
  std::map<std::string, OutputState> stored_outputs;
  // The executable started in supervisor mode for each session; empty means this executable. Tests name
  // the desktop executable here, since a test binary has no supervisor mode.
  std::string supervisor_executable;
};

class TerminalRuntime {
 public:
  static constexpr std::chrono::milliseconds kSessionThreadsJoinWait{5000};

  explicit TerminalRuntime(TerminalRuntimeConfig config);

  // Never change after construction. The desktop's states keep this runtime and are released before the
  // App, so the runtime only refers to the App: a strong pointer back would keep the App alive past the
  // desktop's exit.
  const std::weak_ptr<platform::App> app;
  const bool enabled;
  const std::string terminal_device_id;
  const std::string event_endpoint_url;
  const std::filesystem::path history_path;
  const std::filesystem::path journal_folder;
  const std::string supervisor_executable;

  // One terminal operation (a command, recovery, a transition, an exit's settling, a hook's event) at a
  // time: the returned lock holds the operation lock until it is released or goes. The lock guards no
  // state of its own, and is taken before any owner's lock. Blocks.
  [[nodiscard]] std::unique_lock<OperationMutex> begin_operation() {
    return std::unique_lock(operation_lock_);
  }
  // The same without waiting: the returned lock owns nothing while another operation runs.
  [[nodiscard]] std::unique_lock<OperationMutex> try_begin_operation() {
    return std::unique_lock(operation_lock_, std::try_to_lock);
  }

  // Which account the terminals act for, with the principal-change lock beside it.
  PrincipalSlot& principal() { return principal_; }
  ProviderQuestions& questions() { return questions_; }
  EventSinkSlot& event_sink() { return event_sink_; }
  TerminalRecords& records() { return records_; }
  LiveSessions& sessions() { return sessions_; }
  SessionThreads& session_threads() { return session_threads_; }

  // Ends the session threads for the desktop's exit, after its sessions were settled: no further thread
  // starts; every session still registered is told the desktop let go (DONE on its lease, which makes its
  // supervisor stop its tree); their last output is awaited; the threads are joined; and the sessions are
  // released with their output kept. Bounded: a thread still blocked after the waits is let go. Call with
  // no lock of the runtime held, never from a session thread; a second call finds nothing left to do.
  void stop();

 private:
  OperationMutex operation_lock_{"operation"};
  PrincipalSlot principal_;
  ProviderQuestions questions_;
  EventSinkSlot event_sink_;
  TerminalRecords records_;
  LiveSessions sessions_;
  SessionThreads session_threads_;
};

// A new reference to the attached sink; call the sink after this returns.
std::shared_ptr<TerminalEventSink> current_event_sink(TerminalRuntime& runtime);

bool contains_id(const std::set<std::string>& ids, std::string_view id);
std::optional<TerminalRecord> clone_terminal_record(TerminalRuntime& runtime, const std::string& terminal_id);

}  // namespace zentravo::terminals
