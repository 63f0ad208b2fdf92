#pragma once
// The one shared object that holds all terminal state of the desktop: the constants of this desktop and
// the owners of the state (records with their kept outputs and saves, live sessions with their tokens,
// the session threads). Each owner keeps its own lock; the order of the locks is the order of their
// ranks (lock_ranks.hpp). App events and the event sink are called with no owner's lock held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/async_mutex.hpp"
#include "common/oneshot.hpp"
#include "platform/app.hpp"
#include "platform/ipc.hpp"
#include "platform/unique_fd.hpp"
#include "terminals/runtime/lock_ranks.hpp"
#include "terminals/runtime/provider_event.hpp"
#include "terminals/runtime/scrollback_ring.hpp"
#include "terminals/runtime/session_threads.hpp"
#include "terminals/runtime/terminal_record.hpp"
#include "terminals/runtime/terminal_records.hpp"
#include "terminals/runtime/terminal_session.hpp"
#include "terminals/runtime/terminal_sessions.hpp"

namespace zentravo::terminals {

enum class TransitionKind { ContextChange, AppRestart, AppQuit };
std::string_view transition_kind_text(TransitionKind kind);
std::optional<TransitionKind> parse_transition_kind(std::string_view text);

struct TransitionReservation {
  std::string token;                 // UUID v4 text
  std::optional<std::string> scope;  // principal key bound when the reservation was made
  bool resume_access = false;
  bool committed = false;
  TransitionKind kind = TransitionKind::ContextChange;
};

struct PrincipalSlot {
  std::optional<std::string> principal_key;
  std::optional<TransitionReservation> reservation;
  bool access_open = false;
};

struct PendingDecision {
  std::string terminal_id;
  std::string scope_id;
  std::string event_kind;
  OneShotSender<ProviderDecision> decision_sender;
  std::uint64_t serial = 0;  // tells a request's own entry from one a re-posted event put there later
};

// Where terminal changes, provider events and captain messages go besides the app events.
class TerminalEventSink {
 public:
  virtual ~TerminalEventSink() = default;
  virtual void publish_terminal_changed(const TerminalRecord& record) = 0;
  virtual void publish_provider_event(const TerminalRecord& record, const ProviderEventEnvelope& event) = 0;
  virtual void publish_captain_message(const TerminalRecord& record, const std::string& message_id,
                                       const std::string& text) = 0;
};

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
  static constexpr std::size_t kProviderEventRingCapacity = 128;
  static constexpr std::size_t kReceivedEventRingCapacity = 4096;
  static constexpr std::chrono::milliseconds kSessionThreadsJoinWait{5000};

  explicit TerminalRuntime(TerminalRuntimeConfig config);

  // Never change after construction.
  const std::shared_ptr<platform::App> app;
  const bool enabled;
  const std::string terminal_device_id;
  const std::string event_endpoint_url;
  const std::filesystem::path history_path;
  const std::filesystem::path journal_folder;
  const std::string supervisor_executable;

  std::mutex principal_lock;
  PrincipalSlot principal;

  std::mutex pending_decisions_lock;
  std::map<std::string, PendingDecision> pending_decisions;  // event id -> decision

  std::mutex open_events_lock;
  std::map<std::string, ProviderEventEnvelope> open_events;

  std::mutex provider_events_lock;
  std::deque<ProviderEventEnvelope> provider_events;  // oldest first, newest 128

  std::mutex received_events_lock;
  std::deque<std::pair<std::string, std::string>> received_events;  // (terminal id, event id), newest 4096

  std::mutex settled_events_lock;
  std::set<std::string> settled_events;

  std::mutex event_sink_lock;
  std::shared_ptr<TerminalEventSink> event_sink;

  AsyncMutex principal_change_lock;
  // Serialises terminal operations (commands, recovery, transitions, an exit's settling) against each
  // other; it guards no state of its own.
  OperationMutex operation_lock{"operation"};

  TerminalRecords& records() { return records_; }
  TerminalSessions& sessions() { return sessions_; }
  SessionThreads& session_threads() { return session_threads_; }

  // Ends the session threads for the desktop's exit, after its sessions were settled: no further thread
  // starts; every session still registered is told the desktop let go (DONE on its lease, which makes its
  // supervisor stop its tree); their last output is awaited; the threads are joined; and the sessions are
  // released with their output kept. Bounded: a thread still blocked after the waits is let go. Call with
  // no lock of the runtime held, never from a session thread; a second call finds nothing left to do.
  void stop();

 private:
  TerminalRecords records_;
  TerminalSessions sessions_;
  SessionThreads session_threads_;
};

// A new reference to the attached sink, taken under its lock; call the sink after this returns.
std::shared_ptr<TerminalEventSink> current_event_sink(TerminalRuntime& runtime);

bool contains_id(const std::set<std::string>& ids, std::string_view id);
std::set<std::string> clone_id_set(TerminalRuntime& runtime);  // copy of the settled-events set
std::optional<TerminalRecord> clone_terminal_record(TerminalRuntime& runtime, const std::string& terminal_id);
ProviderEventEnvelope clone_provider_event(const ProviderEventEnvelope& event);

// The managed runtime, or none.
std::shared_ptr<TerminalRuntime> terminal_runtime_state(const platform::App& app);

// Orders provider events by `occurredAt` compared as bytes; stable, so equal times keep their order.
void sort_provider_events(std::vector<ProviderEventEnvelope>& events);

}  // namespace zentravo::terminals
