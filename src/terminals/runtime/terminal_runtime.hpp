#pragma once
// The one shared object that holds all terminal state of the desktop. Each collection sits behind its
// own lock. Lock order: principal-change lock, then operation lock, then history-write lock, then one
// collection lock at a time (a save takes records, stored outputs and sessions one after another, then
// each session's output lock alone); within a session the output lock before the subscriber lock. App
// events and the event sink are called with no collection lock held.
#include <atomic>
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

#include "platform/app.hpp"
#include "platform/ipc.hpp"
#include "platform/unique_fd.hpp"
#include "terminals/runtime/principal_slot.hpp"
#include "terminals/runtime/provider_event.hpp"
#include "terminals/runtime/provider_question_state.hpp"
#include "terminals/runtime/scrollback_ring.hpp"
#include "terminals/runtime/terminal_event_sink.hpp"
#include "terminals/runtime/terminal_record.hpp"

namespace zentravo::terminals {

std::string_view transition_kind_text(TransitionKind kind);
std::optional<TransitionKind> parse_transition_kind(std::string_view text);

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
  explicit TerminalRuntime(TerminalRuntimeConfig config);

  // Never change after construction.
  const std::shared_ptr<platform::App> app;
  const bool enabled;
  const std::string terminal_device_id;
  const std::string event_endpoint_url;
  const std::filesystem::path history_path;
  const std::filesystem::path journal_folder;
  const std::string supervisor_executable;

  std::mutex records_lock;
  std::map<std::string, TerminalRecord> records;

  std::mutex sessions_lock;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions;

  std::mutex stored_outputs_lock;
  std::map<std::string, OutputState> stored_outputs;

  std::mutex event_tokens_lock;
  std::map<std::string, std::string> event_tokens;  // terminal id -> bearer token

  std::mutex operation_lock;
  std::mutex history_write_lock;

  // Which account the terminals act for, with the principal-change lock beside it.
  PrincipalSlot& principal() { return principal_; }
  ProviderQuestions& questions() { return questions_; }
  EventSinkSlot& event_sink() { return event_sink_; }

 private:
  PrincipalSlot principal_;
  ProviderQuestions questions_;
  EventSinkSlot event_sink_;
};

// A new reference to the attached sink; call the sink after this returns.
std::shared_ptr<TerminalEventSink> current_event_sink(TerminalRuntime& runtime);

bool contains_id(const std::set<std::string>& ids, std::string_view id);
std::optional<TerminalRecord> clone_terminal_record(TerminalRuntime& runtime, const std::string& terminal_id);

// The managed runtime, or none.
std::shared_ptr<TerminalRuntime> terminal_runtime_state(const platform::App& app);

}  // namespace zentravo::terminals
