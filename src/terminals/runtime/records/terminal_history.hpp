#pragma once
// terminals.json: every terminal record and the stored scrollback of every terminal that has output.
// The file is rewritten whole by each save, through terminals.json.tmp and one rename, so it always
// holds either the previous document or the new one; it is read once per start and never written by
// that read, so a file that fails a check stays exactly as it was for the user to inspect.
//
// Thread affinity: any thread; blocking.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/scrollback/scrollback_ring.hpp"

namespace zentravo::terminals {

class TerminalRuntime;

// The decoded scrollback of one stored output never exceeds this many bytes.
inline constexpr std::size_t kStoredScrollbackLimit = 1024 * 1024;

struct TerminalHistory {
  std::map<std::string, TerminalRecord> records;  // id -> record
  std::map<std::string, OutputState> outputs;     // terminal id -> ring and sequence
};

// One terminal's output as a save found it.
struct SavedOutput {
  // Shared, never changed: a kept output is written from the records' own ring, with no copy.
  std::shared_ptr<const ScrollbackRing> ring;
  std::uint64_t sequence = 0;
  // Taken from a session in the sessions map: the pump appends to the journal and the ring under the
  // history-write lock the save holds, so this ring holds every frame of the journal.
  bool from_live_session = false;
};

// What one save writes: the records, oldest createdAt first, and the outputs of terminals among them.
struct HistoryDocument {
  std::vector<TerminalRecord> records;
  std::map<std::string, SavedOutput> outputs;
};

// Writes the document to `history_path` and deletes the scrollback journals the new file covers. The
// caller holds the history-write lock.
Result<void> write_terminal_history(const std::filesystem::path& history_path,
                                    const std::filesystem::path& journal_folder, HistoryDocument document);

// Writes the runtime's present records, stored outputs and live sessions' rings (see TerminalRecords);
// the caller holds no lock of the runtime but, at most, the operation lock.
Result<void> save_terminal_history(TerminalRuntime& runtime);

// Reads and checks the history. A missing file is an empty history.
Result<TerminalHistory> load_terminal_history(const std::filesystem::path& history_path);

}  // namespace zentravo::terminals
