#pragma once
// Scrollback journals: "{terminal id}.journal" in the journal folder. The output pump appends every
// chunk as a frame, flushed to stable storage before the chunk reaches the ring, so output written
// between two saves of the history survives a crash of the desktop. A successful history save covers
// the journals' frames and clears them; start-up folds what is left into the stored outputs.
//
// File layout, numbers little-endian: the 8-byte magic "ZTOUT01\n", then frames back to back, each an
// 8-byte output sequence, a 4-byte length n and the chunk's n bytes.
//
// Thread affinity: any thread; blocking. Appends and clears run under the runtime's history-write lock,
// which keeps a save from deleting a journal between a chunk's frame and its arrival in the ring.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/os/unique_fd.hpp"
#include "terminals/runtime/records/terminal_record.hpp"
#include "terminals/runtime/scrollback/scrollback_ring.hpp"

namespace zentravo::terminals {

inline constexpr std::string_view kJournalMagic{"ZTOUT01\n", 8};
inline constexpr std::size_t kJournalFrameHeaderSize = 12;
inline constexpr std::uint32_t kMaxJournalFrameBytes = 1024 * 1024;
inline constexpr std::uint64_t kJournalRecoveryLimit = 16 * 1024 * 1024;
// The longest chunk the output pump writes (one read of the terminal). Readers accept frames up to
// kMaxJournalFrameBytes; this bounds what a crash can leave torn at the end of a journal.
inline constexpr std::uint32_t kLongestJournalChunk = 8192;

// "{folder}/{terminal id}.journal" for an id of 1 to 200 ASCII letters, digits, "_" and "-"; any other id
// fails with "terminal ID was not safe for scrollback persistence".
Result<std::filesystem::path> scrollback_journal_path(const std::filesystem::path& folder,
                                                      std::string_view terminal_id);

// Appends one frame per chunk, in order, the first receiving output sequence `first_sequence` and each
// further one the next (held at 2^64 - 1 like the ring's), and flushes them to stable storage together:
// one open, one write, one flush and one close for the batch. Returns the journal's length afterwards. The
// file and its magic are created by the first frame. A failure leaves the journal as it was before the
// call: a half-written frame followed by the next one would read back as garbage.
//
// The caller holds the history-write lock and appends the chunks to the ring before releasing it. A
// failed append leaves the ring ahead of the journal, so the next frame would leave a hole that start-up
// refuses as a sequence gap: after a failure the caller saves the history, which takes the chunks from
// the ring and clears the journal, before it writes another frame.
Result<std::uint64_t> append_journal_frames(const std::filesystem::path& folder, std::string_view terminal_id,
                                            std::uint64_t first_sequence,
                                            std::span<const std::string_view> chunks);
// The journal's length in bytes: 0 when it is missing, not a regular file or cannot be examined (an
// append then fails on its own).
std::uint64_t scrollback_journal_size(const std::filesystem::path& folder, std::string_view terminal_id);

// The batch of one.
Result<std::uint64_t> append_journal_frame(const std::filesystem::path& folder, std::string_view terminal_id,
                                           std::uint64_t sequence, std::string_view chunk);

// Start-up repair: for every record, folds the frames of its journal that come after its stored output
// into `stored_outputs`, and cuts off a header or a tail torn by a crash. Stops at the first failure;
// repairs already made stay made. Journals of ids without a record are neither read nor removed.
//
// Bytes after the last whole frame that a crash cannot have left (see kLongestJournalChunk) are damage:
// the journal is first copied whole to "{journal}.corrupt-{unix millis}" beside it, the copy is reported
// to `errors` as "[desktop terminals] terminal scrollback journal for {id} was damaged after {n} whole
// frames; ..." with the copy's path, and then the journal is cut back to its whole frames, which are kept.
Result<void> load_scrollback_journals(const std::filesystem::path& folder,
                                      const std::map<std::string, TerminalRecord>& records,
                                      std::map<std::string, OutputState>& stored_outputs,
                                      std::ostream& errors);
Result<void> load_scrollback_journals(const std::filesystem::path& folder,
                                      const std::map<std::string, TerminalRecord>& records,
                                      std::map<std::string, OutputState>& stored_outputs);  // to the log

// The same repair for the desktop's start, which no journal may block: a journal that the repair cannot
// use (not a regular file, over the recovery limit, malformed, an oversized frame, a sequence gap, a
// failed read or cut) is renamed whole to "{journal}.corrupt-{unix millis}" and reported to `errors` as
// "[desktop terminals] scrollback journal of terminal {id} was set aside as {path}: {the repair's
// error}", and its terminal keeps the stored output it has. Only an id that cannot name a journal fails.
Result<void> recover_scrollback_journals(const std::filesystem::path& folder,
                                         const std::map<std::string, TerminalRecord>& records,
                                         std::map<std::string, OutputState>& stored_outputs,
                                         std::ostream& errors);
Result<void> recover_scrollback_journals(const std::filesystem::path& folder,
                                         const std::map<std::string, TerminalRecord>& records,
                                         std::map<std::string, OutputState>& stored_outputs);  // to the log

// An existing journal opened for writing, never created. Fails with
// "could not repair terminal scrollback journal: {e}".
Result<platform::UniqueFd> open_journal_for_repair(const std::filesystem::path& path);

// After a successful history save: removes the journals of `terminal_ids`, whose frames the saved file
// now holds. Unsafe ids and missing journals are passed over silently; any other failure writes
// "[desktop terminals] could not clear committed scrollback journal: {e}" and a line feed to `errors` and
// the loop goes on. Call it under the history-write lock that the save held.
void clear_committed_scrollback_journals(const std::filesystem::path& folder,
                                         const std::vector<std::string>& terminal_ids, std::ostream& errors);
void clear_committed_scrollback_journals(const std::filesystem::path& folder,
                                         const std::vector<std::string>& terminal_ids);  // to the log

}  // namespace zentravo::terminals
