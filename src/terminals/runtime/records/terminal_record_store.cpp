/*
 * Keeps records and kept outputs in two maps keyed by terminal id, and joins them with the live
 * sessions into one history document on save. `save` and `take_sessions` take the history-write
 * lock first and `lock_` inside it; the other methods here take at most `lock_`. A stored ring is
 * immutable: callers get a clone of it, while a save shares the pointer.
 */
#include "terminals/runtime/records/terminal_record_store.hpp"

#include <algorithm>
#include <utility>

#include "terminals/runtime/records/terminal_history.hpp"

namespace zentravo::terminals {

// The move empties only the ring; the sequence is a separate member and is still intact when read
// after it.
TerminalRecords::KeptOutput TerminalRecords::keep(OutputState output) {
  return KeptOutput{std::make_shared<const ScrollbackRing>(std::move(output.ring)), output.output_sequence};
}

TerminalRecords::TerminalRecords(std::filesystem::path history_path, std::filesystem::path journal_folder,
                                 std::map<std::string, TerminalRecord> records,
                                 std::map<std::string, OutputState> outputs)
    : history_path_(std::move(history_path)),
      journal_folder_(std::move(journal_folder)),
      records_(std::move(records)) {
  // No lock is needed here, since no other thread can reach the object during construction.
  for (auto& [id, output] : outputs) outputs_.emplace(id, keep(std::move(output)));
}

std::optional<TerminalRecord> TerminalRecords::find(const std::string& terminal_id) const {
  std::lock_guard guard(lock_);
  auto it = records_.find(terminal_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<TerminalRecord> TerminalRecords::all() const {
  std::lock_guard guard(lock_);
  std::vector<TerminalRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, record] : records_) out.push_back(record);
  return out;
}

std::size_t TerminalRecords::count() const {
  std::lock_guard guard(lock_);
  return records_.size();
}

std::size_t TerminalRecords::count(const std::string& terminal_id) const {
  std::lock_guard guard(lock_);
  return records_.count(terminal_id);
}

TerminalRecord TerminalRecords::at(const std::string& terminal_id) const {
  std::lock_guard guard(lock_);
  return records_.at(terminal_id);
}

void TerminalRecords::put(const TerminalRecord& record) {
  std::lock_guard guard(lock_);
  // The key is the record's own id, which `save` relies on when it matches outputs to records.
  records_.insert_or_assign(record.id, record);
}

void TerminalRecords::remove(const std::string& terminal_id) {
  std::lock_guard guard(lock_);
  records_.erase(terminal_id);
  outputs_.erase(terminal_id);
}

std::optional<TerminalRecord> TerminalRecords::update(const std::string& terminal_id,
                                                      const std::function<void(TerminalRecord&)>& change) {
  std::lock_guard guard(lock_);
  auto it = records_.find(terminal_id);
  if (it == records_.end()) return std::nullopt;
  // Runs with `lock_` held, so other readers wait for it. It must leave `id` alone, because the
  // map key would not follow.
  change(it->second);
  return it->second;
}

std::vector<TerminalRecord> TerminalRecords::update_each(const std::vector<std::string>& terminal_ids,
                                                         const std::function<bool(TerminalRecord&)>& change) {
  std::vector<TerminalRecord> changed;
  std::lock_guard guard(lock_);
  for (const std::string& id : terminal_ids) {
    auto it = records_.find(id);
    if (it == records_.end()) continue;
    // The return value only decides what is reported: an edit made by a `change` that returns
    // false still stays. An id listed twice is changed twice.
    if (change(it->second)) changed.push_back(it->second);
  }
  return changed;
}

void TerminalRecords::store_output(const std::string& terminal_id, OutputState output) {
  // The ring is wrapped before locking to keep the hold short. A save that still shares the
  // replaced ring keeps it alive through its own pointer.
  KeptOutput kept = keep(std::move(output));
  std::lock_guard guard(lock_);
  outputs_.insert_or_assign(terminal_id, std::move(kept));
}

std::optional<OutputState> TerminalRecords::stored_output(const std::string& terminal_id) const {
  std::lock_guard guard(lock_);
  auto it = outputs_.find(terminal_id);
  if (it == outputs_.end()) return std::nullopt;
  return OutputState{clone_scrollback_ring(*it->second.ring), it->second.output_sequence};
}

Result<void> TerminalRecords::save(const LiveSessions& sessions) {
  std::lock_guard history(history_write_lock_);

  HistoryDocument document;
  {
    // This scope ends before the sorting, the session copies and the file write, so readers of the
    // records never wait on the disk.
    std::lock_guard guard(lock_);
    document.records.reserve(records_.size());
    for (const auto& [id, record] : records_) document.records.push_back(record);
    // Only outputs that will be written are copied: one without a record does not survive the save.
    for (const auto& [id, state] : outputs_) {
      if (records_.count(id) != 0) {
        document.outputs[id] = SavedOutput{state.ring, state.output_sequence, false};
      }
    }
  }
  // Records arrive in id order and the sort is stable, so equal times stay in id order: a at 20, b
  // at 10 and c at 10 come out as b, c, a.
  std::stable_sort(
      document.records.begin(), document.records.end(),
      [](const TerminalRecord& a, const TerminalRecord& b) { return a.created_at < b.created_at; });
  std::set<std::string> owned;
  for (const TerminalRecord& record : document.records) owned.insert(record.id);

  for (const auto& [id, session] : sessions.all()) {
    // Checked against the copied records rather than `records_`, which may have changed since the
    // lock was released; the document thus stays consistent in itself.
    if (owned.count(id) == 0) continue;
    OutputState live = session->output_copy();
    // Replaces any kept output copied above for the same id, as the running session's ring is the
    // current one.
    document.outputs[id] =
        SavedOutput{std::make_shared<const ScrollbackRing>(std::move(live.ring)), live.output_sequence, true};
  }
  return write_terminal_history(history_path_, journal_folder_, std::move(document));
}

SessionList TerminalRecords::take_sessions(LiveSessions& sessions,
                                           const std::set<std::string>& terminal_ids) {
  // A save sees either the session still in the map or its output already stored, never the moment
  // between.
  std::lock_guard history(history_write_lock_);
  SessionList taken = sessions.take(terminal_ids);
  for (const auto& [id, session] : taken) store_output(id, session->output_copy());
  return taken;
}

void TerminalRecords::move_status(TerminalRecord& record, TerminalStatus status) {
  record.status = status;
}

// Takes no lock, so a stored record has to be passed from within `update` or `update_each`. Exit
// code, stop reason and status are left as they were.
void TerminalRecords::clear_process_fields(TerminalRecord& record) {
  record.process_id.reset();
  record.process_identity.reset();
  record.run_nonce.reset();
}

}  // namespace zentravo::terminals
