#include "terminals/runtime/terminal_guards.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::terminals {

Result<void> ensure_terminals_enabled(bool enabled) {
  if (!enabled) {
    return fail(
        "desktop terminals are disabled for this build; enable the internal terminal prototype explicitly");
  }
  return {};
}

Result<std::string> require_terminal_principal(TerminalRuntime& runtime) {
  std::lock_guard guard(runtime.principal_lock);
  if (!runtime.principal.access_open) return fail("terminal access is paused during the account transition");
  if (!runtime.principal.principal_key) return fail("no authenticated terminal principal is bound");
  return *runtime.principal.principal_key;
}

bool terminal_belongs_to(const TerminalRecord& record, std::string_view owner_key,
                         std::string_view terminal_device_id) {
  if (owner_key.empty() || terminal_device_id.empty()) return false;
  return record.scope_id == owner_key && record.device_id == terminal_device_id;
}

Result<TerminalRecord> find_owned_terminal(TerminalRuntime& runtime, std::string_view owner_key,
                                           const std::string& terminal_id) {
  auto owner = validate_identifier(owner_key, "terminal owner", 512);
  if (!owner) return owner.error();
  auto record = runtime.records().find(terminal_id);
  if (!record || !terminal_belongs_to(*record, *owner, runtime.terminal_device_id)) {
    return fail("terminal not found");
  }
  return std::move(*record);
}

Result<std::shared_ptr<TerminalSession>> require_running_session(TerminalRuntime& runtime,
                                                                 const std::string& terminal_id) {
  auto session = runtime.sessions().find(terminal_id);
  if (!session) return fail("terminal is not running");
  return session;
}

bool has_running_session(TerminalRuntime& runtime, const std::string& terminal_id) {
  return runtime.sessions().contains(terminal_id);
}

Result<void> refuse_stale_terminal(TerminalRuntime& runtime, const TerminalRecord& record) {
  if (has_running_session(runtime, record.id)) return {};
  if (record.status == TerminalStatus::unknown) {
    return fail(
        "Zentravo cannot prove how this stale terminal stopped; use the explicit discard-and-start-new "
        "recovery");
  }
  if (record.process_identity &&
      process_identity_state(*record.process_identity) != ProcessIdentityState::gone) {
    return fail(
        "the previous terminal process tree is still stopping; retry after its crash watchdog finishes");
  }
  return {};
}

ProcessIdentityState process_identity_state(const ProcessIdentity& identity) {
  if (process_group_liveness(identity.process_group_id) == ProcessLiveness::gone) {
    return ProcessIdentityState::gone;
  }
  return process_identity_matches(identity) ? ProcessIdentityState::alive : ProcessIdentityState::reused;
}

bool is_terminal_blocking(const TerminalRecord& record, const std::set<std::string>& live_terminal_ids) {
  if (contains_id(live_terminal_ids, record.id)) return true;
  if (record.process_identity) {
    return process_identity_state(*record.process_identity) != ProcessIdentityState::gone;
  }
  if (record.process_id || record.run_nonce) return true;
  return record.status == TerminalStatus::starting || record.status == TerminalStatus::running ||
         record.status == TerminalStatus::unknown;
}

bool is_stale_record(const std::set<std::string>& live_terminal_ids, const TerminalRecord& record) {
  switch (record.status) {
    case TerminalStatus::stopped:
    case TerminalStatus::exited:
    case TerminalStatus::archived:
      return false;
    case TerminalStatus::failed:
      if (!record.process_identity && !record.process_id && !record.run_nonce) return false;
      break;
    case TerminalStatus::starting:
    case TerminalStatus::running:
    case TerminalStatus::unknown:
      break;
  }
  return !contains_id(live_terminal_ids, record.id);
}

void purge_events_of_terminals(TerminalRuntime& runtime, const std::set<std::string>& terminal_ids) {
  // Dropping a decision's sender wakes the hook request that waits on it; that happens after the lock
  // is released, so whatever the wake-up runs cannot meet the pending-decisions lock held here.
  std::vector<PendingDecision> ended;
  {
    std::lock_guard guard(runtime.pending_decisions_lock);
    for (auto it = runtime.pending_decisions.begin(); it != runtime.pending_decisions.end();) {
      if (contains_id(terminal_ids, it->second.terminal_id)) {
        ended.push_back(std::move(it->second));
        it = runtime.pending_decisions.erase(it);
      } else {
        ++it;
      }
    }
  }
  ended.clear();

  {
    std::lock_guard guard(runtime.open_events_lock);
    std::erase_if(runtime.open_events,
                  [&](const auto& entry) { return contains_id(terminal_ids, entry.second.terminal.id); });
  }

  std::vector<std::string> hidden;
  {
    std::lock_guard guard(runtime.provider_events_lock);
    for (const auto& event : runtime.provider_events) {
      if (contains_id(terminal_ids, event.terminal.id)) hidden.push_back(event.id);
    }
  }
  if (hidden.empty()) return;
  std::lock_guard guard(runtime.settled_events_lock);
  runtime.settled_events.insert(hidden.begin(), hidden.end());
}

void purge_events_of_terminal(TerminalRuntime& runtime, const std::string& terminal_id) {
  purge_events_of_terminals(runtime, std::set<std::string>{terminal_id});
}

}  // namespace zentravo::terminals
