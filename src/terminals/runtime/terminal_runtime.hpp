#pragma once
// The one shared object that holds all terminal state of the desktop. Each collection sits behind its
// own lock. Lock order: principal-change lock, then operation lock, then history-write lock, then one
// collection lock at a time (a save takes records, stored outputs and sessions one after another, then
// each session's output lock alone); within a session the output lock before the subscriber lock. App
// events and the event sink are called with no collection lock held.
#include <atomic>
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
#include "terminals/runtime/provider_event.hpp"
#include "terminals/runtime/scrollback_ring.hpp"
#include "terminals/runtime/terminal_record.hpp"

namespace zentravo::terminals {

enum class TransitionKind { ContextChange, AppRestart, AppQuit };
std::string_view transition_kind_text(TransitionKind kind);
std::optional<TransitionKind> parse_transition_kind(std::string_view text);

struct TransitionReservation {
  std::string token;                // UUID v4 text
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

// One live session. Shared by the sessions map, its output pump and exit watcher, and any operation
// that fetched it; released with the last reference.
struct TerminalSession {
  std::mutex lease_lock;
  platform::UniqueFd supervisor_lease;  // closing it tells the supervisor the desktop let go

  std::string launch_id;
  ProcessIdentity process_identity;

  std::mutex pty_lock;
  platform::UniqueFd pty_master;  // resize

  std::mutex input_lock;
  platform::UniqueFd input_writer;

  std::mutex output_lock;
  OutputState output;

  std::mutex subscriber_lock;
  std::map<std::string, platform::Channel> subscribers;  // subscription id -> attach channel

  std::mutex flags_lock;
  std::condition_variable flags_changed;
  bool exited = false;
  bool drained = false;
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

  std::mutex records_lock;
  std::map<std::string, TerminalRecord> records;

  std::mutex sessions_lock;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions;

  std::mutex stored_outputs_lock;
  std::map<std::string, OutputState> stored_outputs;

  std::mutex event_tokens_lock;
  std::map<std::string, std::string> event_tokens;  // terminal id -> bearer token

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
  std::mutex operation_lock;
  std::mutex history_write_lock;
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
