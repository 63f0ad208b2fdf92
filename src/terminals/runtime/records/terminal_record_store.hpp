#pragma once
// Every terminal record and the kept output of every terminal that is not running, and the saves that
// make them durable in terminals.json.
//
// Records and outputs sit behind one lock; methods return copies, and a change runs as a function
// applied under the lock, so no caller ever holds a reference into the maps. A save holds the
// history-write lock from its first copy until the journals it covers are cleared; the output pump
// appends a chunk's journal frame and ring under the same lock, so a save never sees a frame that the
// ring it copies lacks.
//
// Thread affinity: any thread. `save` blocks on the file system.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "terminals/runtime/lock_ranks.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/scrollback/scrollback_ring.hpp"
#include "terminals/runtime/sessions/live_sessions.hpp"

namespace zentravo::terminals {

class TerminalRecords {
 public:
  TerminalRecords(std::filesystem::path history_path, std::filesystem::path journal_folder,
                  std::map<std::string, TerminalRecord> records, std::map<std::string, OutputState> outputs);

  std::optional<TerminalRecord> find(const std::string& terminal_id) const;
  std::vector<TerminalRecord> all() const;  // in id order
  std::size_t count() const;
  std::size_t count(const std::string& terminal_id) const;
  // The record; a missing one is a caller's mistake and throws std::out_of_range.
  TerminalRecord at(const std::string& terminal_id) const;

  // Puts the record in, replacing one with its id.
  void put(const TerminalRecord& record);
  // Drops the record and its kept output together, so no save writes one without the other.
  void remove(const std::string& terminal_id);
  // Applies `change` to the record under the lock; the record as it is afterwards, or nothing when
  // there is no such record.
  std::optional<TerminalRecord> update(const std::string& terminal_id,
                                       const std::function<void(TerminalRecord&)>& change);
  // Applies `change` to each of these records within one hold; copies of those it reports changed, in
  // the order given. Ids without a record are passed over.
  std::vector<TerminalRecord> update_each(const std::vector<std::string>& terminal_ids,
                                          const std::function<bool(TerminalRecord&)>& change);

  // A terminal's kept output, replacing an earlier one.
  void store_output(const std::string& terminal_id, OutputState output);
  std::optional<OutputState> stored_output(const std::string& terminal_id) const;

  // Writes every record, the kept outputs and the live sessions' rings, then clears the journals the
  // file now covers. A journal whose frames are newer than what the file holds for its terminal is
  // kept: its terminal's session is out of the map while its pump still writes.
  Result<void> save(const LiveSessions& sessions);

  // Takes these terminals' sessions out of the map and keeps each one's output as it is at that moment,
  // both under the history-write lock: a save that runs while the sessions are out of the map then
  // writes their newest output, never the older copy kept when they were launched.
  SessionList take_sessions(LiveSessions& sessions, const std::set<std::string>& terminal_ids);

  // What the output pump holds while it writes a journal frame and the ring.
  std::unique_lock<HistoryWriteMutex> hold_history_write() { return std::unique_lock(history_write_lock_); }

  // Whether no thread holds the records' lock right now, for tests that check a call-out runs unlocked.
  bool unlocked_for_test() const {
    std::unique_lock guard(lock_, std::try_to_lock);
    return guard.owns_lock();
  }

  // The one place a record's status moves.
  static void move_status(TerminalRecord& record, TerminalStatus status);
  // The one place a record lets go of the process it ran: pid, identity and run nonce.
  static void clear_process_fields(TerminalRecord& record);

 private:
  const std::filesystem::path history_path_;
  const std::filesystem::path journal_folder_;

  HistoryWriteMutex history_write_lock_{"history write"};

  mutable OwnerMutex lock_{"records"};
  std::map<std::string, TerminalRecord> records_;
  // A kept output never changes once stored (a new one replaces it whole), so a save shares its ring
  // instead of copying a megabyte under the lock.
  struct KeptOutput {
    std::shared_ptr<const ScrollbackRing> ring;
    std::uint64_t output_sequence = 0;
  };
  static KeptOutput keep(OutputState output);
  std::map<std::string, KeptOutput> outputs_;  // terminal id -> ring and sequence
};

}  // namespace zentravo::terminals
