#pragma once
// Atomic replacement of a small file of the data folder (history, identities, settings): the bytes go
// to a temporary file beside the target, are flushed to disk, and the temporary is renamed over the
// target, so readers see the old or the new complete file. The folder is flushed after the rename so the
// new name survives a crash. On any failure the temporary is removed, so no half-written file is left
// beside the target.
//
// Error texts are the system's error text alone, "No such file or directory (os error 2)"
// (os_error.hpp); callers add their own prefix.
//
// Thread affinity: any thread; blocking. Two writers of one target at once would share the temporary
// file; no caller does that (each holds its own lock).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo::platform {

// The temporary path `write_file_atomically` uses: the target with its extension replaced by "tmp";
// a name without an extension gets ".tmp" appended. device-link.json -> device-link.tmp,
// installation-id -> installation-id.tmp, .hidden -> .hidden.tmp.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes `bytes` to `target` through atomic_temp_path(target), with mode 0600.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Which step failed, for callers that word each step differently (the history: "could not prepare
// ...", "could not save ...", "could not commit ...").
enum class AtomicWriteStep {
  prepare,  // creating or truncating the temporary file
  write,    // writing, flushing to disk, closing
  commit,   // the rename over the target, and flushing the folder
};

struct AtomicWriteError {
  AtomicWriteStep step;
  std::string text;
};

using AtomicWriteResult = ResultOf<void, AtomicWriteError>;

[[noreturn]] void throw_exception_from_error(const AtomicWriteError& e, const boost::source_location&);

// The lower-level form for callers whose temporary name is fixed otherwise (`terminals.json.tmp`,
// `terminal-device-id.tmp`). The temporary is opened with O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC|O_NOFOLLOW
// and given exactly `mode`.
AtomicWriteResult write_file_atomically_through(const std::filesystem::path& target,
                                                const std::filesystem::path& temporary,
                                                std::string_view bytes, std::uint32_t mode = 0600);

// Where a producer writes the pieces of a file written in pieces. After a failed write it takes no more
// bytes; the producer may stop early or go on, the write step fails either way.
class AtomicPieceWriter {
 public:
  explicit AtomicPieceWriter(int fd) : fd_(fd) {}
  // Whether the piece was written whole.
  bool write(std::string_view piece);
  bool failed() const { return failed_; }
  // The system's text for the failed write.
  const std::string& error_text() const { return error_text_; }

 private:
  int fd_;
  bool failed_ = false;
  std::string error_text_;
};

// The same steps as write_file_atomically_through, with the content handed over piece by piece by
// `produce`, so a large file never has to be held whole in memory.
AtomicWriteResult write_file_atomically_in_pieces(const std::filesystem::path& target,
                                                  const std::filesystem::path& temporary,
                                                  const std::function<void(AtomicPieceWriter&)>& produce,
                                                  std::uint32_t mode = 0600);

// The whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file, or no value when it does not exist (ENOENT); any other failure is an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace zentravo::platform
