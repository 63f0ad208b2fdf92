#include "terminals/runtime/scrollback/scrollback_journal.hpp"

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "platform/os/atomic_file.hpp"
#include "terminals/runtime/scrollback/journal_file.hpp"

namespace zentravo::terminals {
namespace {

constexpr std::size_t kMaxSafeIdBytes = 200;
constexpr std::string_view kLogName = "desktop terminals";

// Where a repair reports what it did: the log, or a caller's stream, in the log's own lines.
using Reports = std::function<void(std::string_view text)>;

Reports to_log() {
  return [](std::string_view text) { log_problem(kLogName, text); };
}

Reports to_stream(std::ostream& errors) {
  return [&errors](std::string_view text) { errors << problem_text(kLogName, text) << '\n' << std::flush; };
}

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSafeIdBytes) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string with_os_error(std::string_view prefix, journal_file::SysError e) {
  return std::string(prefix) + os_error_text(e.number);
}

std::string not_regular_text(std::string_view id) {
  return "terminal scrollback journal for " + std::string(id) + " was not a regular file";
}

std::string journal_text(std::string_view id, std::string_view what) {
  return "terminal scrollback journal for " + std::string(id) + " " + std::string(what);
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get_le(std::string_view bytes, std::size_t offset, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// A directory, FIFO, socket or device opened for appending either fails (EISDIR, ENXIO, ELOOP for a link)
// or would take the bytes somewhere other than a journal; both are named for what they are.
std::string open_failure_text(const std::filesystem::path& path, std::string_view id,
                              journal_file::SysError e) {
  if (e.number == ELOOP || e.number == EISDIR || e.number == ENXIO) {
    if (auto info = journal_file::link_status(path); info && info->kind != journal_file::FileKind::regular) {
      return "could not open terminal scrollback journal: " + not_regular_text(id);
    }
  }
  return with_os_error("could not open terminal scrollback journal: ", e);
}

Result<void> cut_journal(const std::filesystem::path& path, std::uint64_t length) {
  auto file = open_journal_for_repair(path);
  if (!file) return file.error();
  if (auto cut = journal_file::set_length(file->get(), length); !cut) {
    return fail(with_os_error("could not repair terminal scrollback journal: ", cut.error()));
  }
  if (auto flushed = journal_file::flush(file->get()); !flushed) {
    return fail(with_os_error("could not repair terminal scrollback journal: ", flushed.error()));
  }
  return {};
}

// A crash tears at most what was being written: whole frames of a batch reach the disk before the
// next, and no frame holds more than one read of the pump. So a tail that announces a longer chunk than
// that was not left by a crash: a length field that lost a bit, say, makes a frame claim to run past the
// end of the file and hides every frame after it. (A tail of a whole header or more that announces at
// most one read is itself shorter than the longest frame.)
bool torn_by_a_crash(std::string_view tail) {
  return tail.size() < kJournalFrameHeaderSize || get_le(tail, 8, 4) <= kLongestJournalChunk;
}

// "{journal}.corrupt-{unix millis}", with "-2", "-3", ... while that name is taken. A live journal's
// name has no full stop before ".journal", so no journal ever takes it.
Result<std::filesystem::path> set_aside_path(const std::filesystem::path& journal) {
  const std::string base = journal.string() + ".corrupt-" + std::to_string(now_unix_millis());
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path candidate = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    auto taken = journal_file::link_status(candidate);
    if (!taken && taken.error().number == ENOENT) return candidate;
    if (!taken) return fail(os_error_text(taken.error().number));
  }
}

// The damaged journal's bytes, whole, in a file of their own beside it, on stable storage before the
// journal is cut: what the cut drops may still be read out of the copy by hand.
Result<std::filesystem::path> keep_copy(const std::filesystem::path& journal, std::string_view bytes) {
  auto copy = set_aside_path(journal);
  if (!copy) return fail("could not repair terminal scrollback journal: " + copy.error().text);
  if (auto written = platform::write_file_atomically(*copy, bytes); !written) {
    return fail("could not repair terminal scrollback journal: " + written.error().text);
  }
  return *copy;
}

// A journal's whole bytes, none when there is no journal: only a regular file, within the recovery limit.
Result<std::optional<std::string>> read_journal(const std::filesystem::path& path, const std::string& id) {
  auto examined = journal_file::link_status(path);
  if (!examined) {
    if (examined.error().number == ENOENT) return std::optional<std::string>();
    return fail(with_os_error("could not inspect terminal scrollback journal: ", examined.error()));
  }
  if (examined->kind != journal_file::FileKind::regular) return fail(not_regular_text(id));
  if (examined->size > kJournalRecoveryLimit) {
    return fail(journal_text(id, "exceeded its recovery limit"));
  }

  auto file = journal_file::open_for_reading(path);
  if (!file) {
    if (file.error().number == ENOENT) return std::optional<std::string>();
    if (file.error().number == ELOOP) return fail(not_regular_text(id));
    return fail(with_os_error("could not read terminal scrollback journal: ", file.error()));
  }
  // The path was examined before it was opened; what was opened is what counts.
  auto opened = journal_file::status(file->get());
  if (!opened) return fail(with_os_error("could not inspect terminal scrollback journal: ", opened.error()));
  if (opened->kind != journal_file::FileKind::regular) return fail(not_regular_text(id));
  auto read = journal_file::read_up_to(file->get(), kJournalRecoveryLimit + 1);
  if (!read) return fail(with_os_error("could not read terminal scrollback journal: ", read.error()));
  if (read->size() > kJournalRecoveryLimit) return fail(journal_text(id, "exceeded its recovery limit"));
  return std::optional<std::string>(std::move(*read));
}

// Where the whole frames after the magic end, and how many there are.
struct WholeFrames {
  std::size_t end = 0;
  std::size_t count = 0;
};

// Folds the journal's whole frames into `output`, in order; a frame that runs past the end of the file is
// where they end.
Result<WholeFrames> replay_frames(std::string_view bytes, const std::string& id, OutputState& output) {
  WholeFrames frames{kJournalMagic.size(), 0};
  while (bytes.size() - frames.end >= kJournalFrameHeaderSize) {
    const std::uint64_t n = get_le(bytes, frames.end + 8, 4);
    if (n > kMaxJournalFrameBytes) return fail(journal_text(id, "had an oversized frame"));
    if (n > bytes.size() - frames.end - kJournalFrameHeaderSize) break;  // runs past the end of the file
    const std::uint64_t sequence = get_le(bytes, frames.end, 8);
    const std::uint64_t current = output.output_sequence;
    if (sequence > current && sequence - current > 1) return fail(journal_text(id, "had a sequence gap"));
    if (sequence == current + 1 && current != kMaxOutputSequence) {
      append_scrollback(output, bytes.substr(frames.end + kJournalFrameHeaderSize, n));
    }
    frames.end += kJournalFrameHeaderSize + n;
    ++frames.count;
  }
  return frames;
}

// One record's journal, folded into `stored_outputs`.
Result<void> repair_journal(const std::filesystem::path& folder, const std::string& id,
                            std::map<std::string, OutputState>& stored_outputs, const Reports& report) {
  auto path = scrollback_journal_path(folder, id);
  if (!path) return path.error();
  auto read = read_journal(*path, id);
  if (!read) return read.error();
  if (!*read) return {};
  const std::string_view bytes = **read;

  if (bytes.empty()) return {};
  if (bytes.size() < kJournalMagic.size()) {
    // A crash while the magic was being written; the journal holds no frame yet.
    if (bytes == kJournalMagic.substr(0, bytes.size())) return cut_journal(*path, 0);
    return fail(journal_text(id, "was malformed"));
  }
  if (bytes.substr(0, kJournalMagic.size()) != kJournalMagic) return fail(journal_text(id, "was malformed"));

  OutputState output;
  if (auto stored = stored_outputs.find(id); stored != stored_outputs.end()) {
    output = OutputState{clone_scrollback_ring(stored->second.ring), stored->second.output_sequence};
  }

  auto replayed = replay_frames(bytes, id, output);
  if (!replayed) return replayed.error();
  const auto [end, frames] = *replayed;

  stored_outputs.insert_or_assign(id, std::move(output));
  if (end == bytes.size()) return {};
  if (!torn_by_a_crash(bytes.substr(end))) {
    auto copy = keep_copy(*path, bytes);
    if (!copy) return copy.error();
    report("terminal scrollback journal for " + id + " was damaged after " + std::to_string(frames) +
           (frames == 1 ? " whole frame (" : " whole frames (") + std::to_string(end) + " of " +
           std::to_string(bytes.size()) + " bytes); a copy of it was kept as " + copy->string() +
           " and the journal was cut back to " + (frames == 1 ? "that frame" : "those frames"));
  }
  return cut_journal(*path, end);
}

// A journal that start-up cannot use goes out of the way whole, so the terminal starts from its stored
// output and the next chunk begins a sound journal; nothing of it is deleted.
void set_journal_aside(const std::filesystem::path& path, std::string_view id, std::string_view reason,
                       const Reports& report) {
  auto aside = set_aside_path(path);
  Result<void> moved = aside ? Result<void>() : Result<void>(aside.error());
  if (aside) {
    if (auto renamed = journal_file::move(path, *aside); !renamed) {
      moved = fail(os_error_text(renamed.error().number));
    } else {
      ignore_result(journal_file::flush_folder(path.parent_path()),
                    "the move is done; a folder not yet flushed only delays when it outlasts a power cut");
    }
  }
  if (moved) {
    report("scrollback journal of terminal " + std::string(id) + " was set aside as " + aside->string() +
           ": " + std::string(reason));
  } else {
    report("scrollback journal of terminal " + std::string(id) + " could not be set aside (" +
           moved.error().text + "): " + std::string(reason));
  }
}

}  // namespace

Result<std::filesystem::path> scrollback_journal_path(const std::filesystem::path& folder,
                                                      std::string_view terminal_id) {
  if (!is_safe_id(terminal_id)) return fail("terminal ID was not safe for scrollback persistence");
  return folder / (std::string(terminal_id) + ".journal");
}

namespace {

// The chunks as one run of frames, numbered on from `first_sequence`.
std::string encode_frames(std::uint64_t first_sequence, std::span<const std::string_view> chunks,
                          std::size_t frame_bytes) {
  std::string frames;
  frames.reserve(frame_bytes);
  std::uint64_t sequence = first_sequence;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) sequence = next_output_sequence(sequence);
    put_le(frames, sequence, 8);
    put_le(frames, chunks[i].size(), 4);
    frames.append(chunks[i]);
  }
  return frames;
}

}  // namespace

Result<std::uint64_t> append_journal_frames(const std::filesystem::path& folder, std::string_view terminal_id,
                                            std::uint64_t first_sequence,
                                            std::span<const std::string_view> chunks) {
  std::size_t frame_bytes = 0;
  for (std::string_view chunk : chunks) {
    if (chunk.size() > 0xFFFFFFFFull) return fail("terminal output chunk exceeded its journal limit");
    frame_bytes += kJournalFrameHeaderSize + chunk.size();
  }
  auto path = scrollback_journal_path(folder, terminal_id);
  if (!path) return path.error();

  auto file = journal_file::open_for_append(*path);
  if (!file) return fail(open_failure_text(*path, terminal_id, file.error()));
  const int fd = file->get();
  auto before = journal_file::status(fd);
  if (!before) return fail(with_os_error("could not inspect terminal scrollback journal: ", before.error()));
  if (before->kind != journal_file::FileKind::regular) {
    return fail("could not open terminal scrollback journal: " + not_regular_text(terminal_id));
  }
  const auto length = before->size;

  // From here on a failure puts the file back to `length`, so the next frame follows a complete one.
  auto give_up = [&](std::string text) -> Result<std::uint64_t> {
    if (journal_file::set_length(fd, length)) {
      ignore_result(
          journal_file::flush_data(fd),
          "the failure reported is the one that ended the frame; the truncation is the best left to do");
    }
    return fail(std::move(text));
  };

  if (length == 0) {
    ignore_result(
        journal_file::set_mode(fd, 0600),
        "a journal from an earlier umask, or one created by someone else, still holds only scrollback");
    if (auto magic = journal_file::write_all(fd, kJournalMagic); !magic) {
      return give_up(with_os_error("could not initialize terminal scrollback journal: ", magic.error()));
    }
  }
  // One write for the whole batch: the flush that follows is what costs, and it costs about the same for
  // one frame as for sixteen.
  const std::string frames = encode_frames(first_sequence, chunks, frame_bytes);
  if (auto written = journal_file::write_all(fd, frames); !written) {
    return give_up(with_os_error("could not save live terminal scrollback: ", written.error()));
  }
  if (auto flushed = journal_file::flush_data(fd); !flushed) {
    return give_up(with_os_error("could not save live terminal scrollback: ", flushed.error()));
  }
  if (length == 0) {
    // The frames are on disk, but a new file's name is not until its folder is flushed too.
    if (auto named = journal_file::flush_folder(folder); !named) {
      return give_up(with_os_error("could not save live terminal scrollback: ", named.error()));
    }
  }

  // The frames are complete and on stable storage: a failure to read the length back leaves them in place.
  auto after = journal_file::status(fd);
  if (!after) return fail(with_os_error("could not inspect terminal scrollback journal: ", after.error()));
  return after->size;
}

std::uint64_t scrollback_journal_size(const std::filesystem::path& folder, std::string_view terminal_id) {
  auto path = scrollback_journal_path(folder, terminal_id);
  if (!path) return 0;
  auto info = journal_file::link_status(*path);
  if (!info || info->kind != journal_file::FileKind::regular) return 0;
  return info->size;
}

Result<std::uint64_t> append_journal_frame(const std::filesystem::path& folder, std::string_view terminal_id,
                                           std::uint64_t sequence, std::string_view chunk) {
  return append_journal_frames(folder, terminal_id, sequence, std::span<const std::string_view>(&chunk, 1));
}

namespace {

Result<void> load_journals(const std::filesystem::path& folder,
                           const std::map<std::string, TerminalRecord>& records,
                           std::map<std::string, OutputState>& stored_outputs, const Reports& report) {
  for (const auto& [id, record] : records) {
    if (auto repaired = repair_journal(folder, id, stored_outputs, report); !repaired) return repaired;
  }
  return {};
}

Result<void> recover_journals(const std::filesystem::path& folder,
                              const std::map<std::string, TerminalRecord>& records,
                              std::map<std::string, OutputState>& stored_outputs, const Reports& report) {
  for (const auto& [id, record] : records) {
    auto path = scrollback_journal_path(folder, id);
    if (!path) return path.error();
    if (auto repaired = repair_journal(folder, id, stored_outputs, report); !repaired) {
      set_journal_aside(*path, id, repaired.error().text, report);
    }
  }
  return {};
}

void clear_committed_journals(const std::filesystem::path& folder,
                              const std::vector<std::string>& terminal_ids, const Reports& report) {
  for (const auto& id : terminal_ids) {
    auto path = scrollback_journal_path(folder, id);
    if (!path) continue;
    auto removed = journal_file::remove(*path);
    if (!removed && removed.error().number != ENOENT) {
      report("could not clear committed scrollback journal: " + os_error_text(removed.error().number));
    }
  }
}

}  // namespace

Result<void> load_scrollback_journals(const std::filesystem::path& folder,
                                      const std::map<std::string, TerminalRecord>& records,
                                      std::map<std::string, OutputState>& stored_outputs,
                                      std::ostream& errors) {
  return load_journals(folder, records, stored_outputs, to_stream(errors));
}

Result<void> load_scrollback_journals(const std::filesystem::path& folder,
                                      const std::map<std::string, TerminalRecord>& records,
                                      std::map<std::string, OutputState>& stored_outputs) {
  return load_journals(folder, records, stored_outputs, to_log());
}

Result<void> recover_scrollback_journals(const std::filesystem::path& folder,
                                         const std::map<std::string, TerminalRecord>& records,
                                         std::map<std::string, OutputState>& stored_outputs,
                                         std::ostream& errors) {
  return recover_journals(folder, records, stored_outputs, to_stream(errors));
}

Result<void> recover_scrollback_journals(const std::filesystem::path& folder,
                                         const std::map<std::string, TerminalRecord>& records,
                                         std::map<std::string, OutputState>& stored_outputs) {
  return recover_journals(folder, records, stored_outputs, to_log());
}

Result<platform::UniqueFd> open_journal_for_repair(const std::filesystem::path& path) {
  auto file = journal_file::open_for_rewrite(path);
  if (!file) return fail(with_os_error("could not repair terminal scrollback journal: ", file.error()));
  auto info = journal_file::status(file->get());
  if (!info) return fail(with_os_error("could not repair terminal scrollback journal: ", info.error()));
  if (info->kind != journal_file::FileKind::regular) {
    return fail("could not repair terminal scrollback journal: " + os_error_text(EINVAL));
  }
  return std::move(*file);
}

void clear_committed_scrollback_journals(const std::filesystem::path& folder,
                                         const std::vector<std::string>& terminal_ids, std::ostream& errors) {
  clear_committed_journals(folder, terminal_ids, to_stream(errors));
}

void clear_committed_scrollback_journals(const std::filesystem::path& folder,
                                         const std::vector<std::string>& terminal_ids) {
  clear_committed_journals(folder, terminal_ids, to_log());
}

}  // namespace zentravo::terminals
