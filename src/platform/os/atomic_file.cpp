/*
 * Replaces files through a temporary and reads whole files back. The simpler writers all end in
 * write_file_atomically_in_pieces, which opens the temporary, lets a producer fill it, flushes and
 * closes it, renames it over the target and flushes the folder. That order matters: the content
 * must be on disk before the target's name points to it. Once the temporary is open, a failure up
 * to and including the rename goes through one exit that tries to remove it, and the target keeps
 * its old content.
 */
#include "platform/os/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "platform/os/sys.hpp"

namespace zentravo::platform {
namespace {

// A rename changes the folder's entries, which flushing the file itself does not cover, so the
// folder is opened and flushed separately.
SysResult<void> flush_folder_of(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  // A bare name such as "notes.json" has an empty parent path, which cannot be opened; "." names
  // the same folder.
  if (folder.empty()) folder = ".";
  auto fd = sys::open(folder, {.directory = true});
  if (!fd) return fd.error();
  if (auto flushed = sys::fsync(fd->get()); !flushed) return flushed;
  return sys::close(std::move(*fd));
}

// Flushes and closes the temporary, checking each, so a write error that a file system reports only at
// the flush or the close still keeps the old file in place.
SysResult<void> finish_temporary(UniqueFd file) {
  if (auto flushed = sys::fsync(file.get()); !flushed) return flushed;
  return sys::close(std::move(file));
}

}  // namespace

bool AtomicPieceWriter::write(std::string_view piece) {
  // Refusing every piece after a failure keeps a later one from landing behind a gap, and keeps
  // the first error's text.
  if (failed_) return false;
  if (auto written = sys::write_all(fd_, piece); !written) {
    failed_ = true;
    error_text_ = platform::error_text(written.error());
    return false;
  }
  return true;
}

void throw_exception_from_error(const AtomicWriteError& e, const boost::source_location&) {
  throw std::logic_error("value of a failed atomic write: " + e.text);
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  // Path::replace_extension follows the rule: the extension is what follows the last "." of the file
  // name, unless that "." starts the name (".hidden" has none).
  std::filesystem::path temporary = target;
  // Only the last extension goes: "a.tar.gz" gives "a.tar.tmp". Targets that differ only there,
  // such as "a.json" and "a.bak", share one temporary and must not be written at the same time.
  temporary.replace_extension("tmp");
  return temporary;
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto written = write_file_atomically_through(target, atomic_temp_path(target), bytes);
  if (!written) return fail(std::move(written.error().text));
  return {};
}

AtomicWriteResult write_file_atomically_through(const std::filesystem::path& target,
                                                const std::filesystem::path& temporary,
                                                std::string_view bytes, std::uint32_t mode) {
  // The result of write can be dropped here because the writer remembers a failure, which is
  // checked once the producer returns.
  return write_file_atomically_in_pieces(
      target, temporary, [bytes](AtomicPieceWriter& writer) { writer.write(bytes); }, mode);
}

AtomicWriteResult write_file_atomically_in_pieces(const std::filesystem::path& target,
                                                  const std::filesystem::path& temporary,
                                                  const std::function<void(AtomicPieceWriter&)>& produce,
                                                  std::uint32_t mode) {
  // Truncating discards what an earlier run left behind. With no_follow, a symbolic link at the
  // temporary's path makes the open fail instead of redirecting the write.
  auto file = sys::open(temporary, {.access = sys::Access::write_only,
                                    .create = true,
                                    .truncate = true,
                                    .no_follow = true,
                                    .permissions = mode});
  if (!file) return AtomicWriteError{AtomicWriteStep::prepare, error_text(file.error())};
  // Callers build the error text before this runs, so a failing unlink cannot replace the error
  // being reported.
  auto give_up = [&](AtomicWriteStep step, std::string text) {
    ignore_result(
        sys::unlink(temporary),
        "the failure reported is the step's own; a leftover temporary is truncated by the next write");
    return AtomicWriteError{step, std::move(text)};
  };
  // An existing temporary keeps its old mode through O_TRUNC, and the umask narrows a new one.
  if (auto moded = sys::fchmod(file->get(), mode); !moded)
    return give_up(AtomicWriteStep::prepare, error_text(moded.error()));
  // The writer only borrows the descriptor; `file` still owns it and must stay open until the
  // producer is done.
  AtomicPieceWriter writer(file->get());
  produce(writer);
  if (writer.failed()) {
    file->reset();
    return give_up(AtomicWriteStep::write, writer.error_text());
  }
  if (auto finished = finish_temporary(std::move(*file)); !finished) {
    return give_up(AtomicWriteStep::write, error_text(finished.error()));
  }
  // A rename cannot cross file systems, so a caller choosing its own temporary path must keep it
  // on the target's file system.
  if (auto renamed = sys::rename(temporary, target); !renamed) {
    return give_up(AtomicWriteStep::commit, error_text(renamed.error()));
  }
  // The new content is in place; a failure here means only that the rename may not survive a crash.
  if (auto flushed = flush_folder_of(target); !flushed) {
    // The rename has already used up the temporary's name, so there is nothing to remove. A commit
    // error can thus leave either the old content (failed rename) or the new (failed folder
    // flush).
    return AtomicWriteError{AtomicWriteStep::commit, error_text(flushed.error())};
  }
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  auto file = sys::open(path);
  if (!file) {
    // Only a missing file gives no value; an existing empty file gives an empty string.
    if (file.error().number == ENOENT) return std::optional<std::string>{};
    return to_error(file.error());
  }
  std::size_t expected = 0;
  // The size is only an expectation for the read: if fstat fails or the file is not regular, it
  // stays 0 and the read goes ahead.
  if (auto info = sys::fstat(file->get()); info && info->kind == sys::FileKind::regular && info->size > 0) {
    expected = static_cast<std::size_t>(info->size);
  }
  auto bytes = sys::read_up_to(file->get(), std::numeric_limits<std::uint64_t>::max(), expected);
  if (!bytes) return to_error(bytes.error());
  return std::optional<std::string>{std::move(*bytes)};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto read = read_file_if_exists(path);
  if (!read) return read.error();
  // Here a missing file is an error again, worded with the same system text as a failed open.
  if (!*read) return fail(os_error_text(ENOENT));
  return std::move(**read);
}

}  // namespace zentravo::platform
