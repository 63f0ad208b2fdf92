#pragma once
// terminals.json: every terminal record and the stored scrollback of every terminal that has output.
// The file is rewritten whole by each save, through terminals.json.tmp and one rename, so it always
// holds either the previous document or the new one; it is read once per start and never written by
// that read, so a file that fails a check stays exactly as it was for the user to inspect.
//
// Thread affinity: any thread; blocking.
#include <filesystem>
#include <map>
#include <string>

#include "common/result.hpp"
#include "terminals/runtime/terminal_record.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals {

// The decoded scrollback of one stored output never exceeds this many bytes.
inline constexpr std::size_t kStoredScrollbackLimit = 1024 * 1024;

struct TerminalHistory {
  std::map<std::string, TerminalRecord> records;  // id -> record
  std::map<std::string, OutputState> outputs;     // terminal id -> ring and sequence
};

// Writes the runtime's present records, stored outputs and live sessions' rings to `history_path`, and
// deletes the scrollback journals the new file covers. Takes the history-write lock, then the records,
// stored-outputs and sessions locks one at a time, then each session's output lock alone: the caller
// must hold none of them.
Result<void> save_terminal_history(TerminalRuntime& runtime);

// Reads and checks the history. A missing file is an empty history.
Result<TerminalHistory> load_terminal_history(const std::filesystem::path& history_path);

}  // namespace zentravo::terminals
