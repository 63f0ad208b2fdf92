#include "terminals/runtime/sessions/output_pump.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/result.hpp"
#include "platform/os/pty.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"

namespace zentravo::terminals {
namespace {

static_assert(kOutputReadBytes <= kLongestJournalChunk, "start-up takes longer torn tails for damage");

// CAN: ends any escape sequence or control string under way, and is not drawn.
constexpr char kCancelSequence = '\x18';

// A session leaves the sessions map for good (a new launch registers a new session), so one still
// registered after a save returned was registered while the save copied the live rings.
bool still_registered(TerminalRuntime& runtime, const std::string& terminal_id,
                      const TerminalSession& session) {
  return runtime.sessions().find(terminal_id).get() == &session;
}

// Output read from the terminal and not yet committed (journal, ring, windows). A thread of its own keeps
// the terminal drained while the pump waits for the disk, and the pump then commits everything that
// arrived meanwhile as one batch under one flush. Reading in the same thread as the flush left the
// terminal unread for the flush's whole length, and a terminal hands out at most about 4 KiB per read,
// so the reads and the flushes added up instead of overlapping.
class ReadAhead {
 public:
  // The reader's side: queues a chunk, waiting while `kReadAheadBytes` are queued, so that a slow disk
  // still holds the agent back instead of filling memory. False once the pump has stopped taking.
  bool push(std::string chunk) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return bytes_ < kReadAheadBytes || stopped_; });
    if (stopped_) return false;
    bytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    changed_.notify_all();
    return true;
  }
  // The reader's side: the output ended after the queued chunks.
  void finish() {
    std::lock_guard guard(lock_);
    ended_ = true;
    changed_.notify_all();
  }
  // The pump's side: it takes no more; the reader ends at its next chunk.
  void stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    changed_.notify_all();
  }
  // The pump's side: waits for output, then moves what is queued into `batch`, in order, up to
  // `kOutputBatchBytes` (always at least one chunk). False once the output ended and all was taken. With
  // `until`, the wait ends then, and `batch` is left empty.
  bool take(std::vector<std::string>& batch, std::optional<std::chrono::steady_clock::time_point> until) {
    batch.clear();
    std::unique_lock guard(lock_);
    const auto ready = [&] { return !chunks_.empty() || ended_; };
    if (!until) {
      changed_.wait(guard, ready);
    } else if (!changed_.wait_until(guard, *until, ready)) {
      return true;
    }
    std::size_t taken = 0;
    while (!chunks_.empty() && (batch.empty() || taken + chunks_.front().size() <= kOutputBatchBytes)) {
      taken += chunks_.front().size();
      batch.push_back(std::move(chunks_.front()));
      chunks_.pop_front();
    }
    bytes_ -= taken;
    changed_.notify_all();
    return !batch.empty();
  }

 private:
  static constexpr std::size_t kReadAheadBytes = 2 * kOutputBatchBytes;

  // Held alone, never with another lock, so it needs no rank.
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

// Reads a session's output in chunks of at most `kOutputReadBytes`. A session that continues a terminal's
// earlier output (a reopened or restarted agent) begins its own with CAN: an earlier session that ended
// inside an escape sequence or a control string (a window title never finished) would otherwise swallow
// everything this one prints, live and in every later replay of the history. CAN cancels whatever
// sequence is under way and draws nothing; the earlier bytes stay as they were. When those stopped inside a
// line (a prompt), a line break follows, so the new session's first line is a line of its own.
class ChunkReader {
 public:
  ChunkReader(int reader, const TerminalSession& session) : reader_(reader), prefix_(start_of(session)) {}

  // The next chunk, or none once the output ended (0 bytes or a failed read).
  std::optional<std::string_view> next() {
    const std::size_t prefix = prefix_.size();
    auto read = platform::read_pty(reader_, std::span(buffer_).subspan(prefix));
    if (!read || *read == 0) return std::nullopt;
    std::copy(prefix_.begin(), prefix_.end(), buffer_.begin());
    prefix_.clear();
    return std::string_view(buffer_.data(), prefix + *read);
  }

 private:
  static std::string start_of(const TerminalSession& session) {
    if (!session.has_output()) return {};
    std::string start(1, kCancelSequence);
    if (session.output_ends_inside_line()) start += "\r\n";
    return start;
  }

  int reader_;
  std::string prefix_;
  std::vector<char> buffer_ = std::vector<char>(kOutputReadBytes);
};

// The reader thread's body: chunks until the output ends.
void read_ahead(ChunkReader& chunks, ReadAhead& ahead) {
  try {
    while (auto chunk = chunks.next()) {
      if (!ahead.push(std::string(*chunk))) return;
    }
  } catch (const std::exception& e) {
    log_problem("desktop terminals", std::string("terminal output reader failed: ") + e.what());
  }
  ahead.finish();
}

// While checkpoints or journal writes fail, a save is made at most this often: each one rewrites the
// whole history.
constexpr auto kCheckpointRetryInterval = std::chrono::seconds(1);

// The frames of `chunks` as they would lie in a journal of `length` bytes.
std::uint64_t journal_bytes_for(std::uint64_t length, std::span<const std::string_view> chunks) {
  std::uint64_t bytes = length == 0 ? kJournalMagic.size() : 0;
  for (std::string_view chunk : chunks) bytes += kJournalFrameHeaderSize + chunk.size();
  return bytes;
}

class OutputCommitter {
 public:
  explicit OutputCommitter(OutputPumpState& state) : state_(state) {}

  // Under the history-write lock: the batch's frames flushed once, then the ring; then each chunk to the
  // windows; then the checkpoint.
  void commit(const std::vector<std::string>& batch) {
    if (revoked_) return;
    TerminalRuntime& runtime = *state_.runtime;
    TerminalSession& session = *state_.session;
    const std::vector<std::string_view> chunks(batch.begin(), batch.end());

    retry();
    if (!paused_ && would_pass_limit(chunks)) pause_before_limit();
    const bool write_frames = !paused_;

    Result<std::uint64_t> journal = fail("no frame was written");
    // The whole batch goes out under the session's claim on the terminal's output: once an exit or a stop
    // has revoked it, this session's output reaches nothing, so a journal the terminal's next session
    // writes holds that session's frames alone, and no window gets output after the exit message.
    const bool committed = session.commit_output([&] {
      std::uint64_t first_sequence = 0;
      {
        // The journal is closed again before this lock goes, since a save may delete it.
        auto history = runtime.records().hold_history_write();
        if (write_frames) {
          journal = append_journal_frames(runtime.journal_folder, state_.terminal_id,
                                          session.upcoming_sequence(), chunks);
        }
        first_sequence = session.append_outputs(chunks);
      }
      std::uint64_t sequence = first_sequence;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) sequence = next_output_sequence(sequence);
        session.broadcast_output(sequence, chunks[i]);
      }
    });
    if (!committed) {
      // What the session still prints is read and let go, so whatever holds its terminal never blocks on
      // a full one; the output kept at the revocation is the session's last.
      revoked_ = true;
      paused_ = false;
      return;
    }
    if (write_frames) note_append(journal);

    if (write_frames && journal && *journal >= state_.checkpoint_bytes) {
      ignore_result(checkpoint(), "a checkpoint that did not save is tried again by the pump");
    }
  }

  // While saves fail and no frame is written: when the next attempt is due. The pump makes it then even
  // when no output comes, so what the terminal printed meanwhile reaches the history once the fault is
  // gone.
  std::optional<std::chrono::steady_clock::time_point> retry_due() const {
    return paused_ ? retry_after_ : std::nullopt;
  }
  void retry() {
    if (paused_ && checkpoint()) paused_ = false;
  }
  // The output ended: what the journal missed goes into the history now, as nothing else would prompt
  // the save that was due.
  void finish() {
    if (!paused_) return;
    retry_after_.reset();
    retry();
  }

 private:
  // Saves the history, unless a failed attempt was made less than a retry interval ago. True when the
  // saved file holds every chunk of this session, which a save does only while the session is registered;
  // the save has then also removed the journal. A failure is reported when it starts a run of failures,
  // not again until a save has succeeded.
  bool checkpoint() {
    const auto now = std::chrono::steady_clock::now();
    if (retry_after_ && now < *retry_after_) return false;
    auto saved = save_terminal_history(*state_.runtime);
    journal_length_.reset();
    if (!saved) {
      if (!checkpoint_failing_)
        log_problem("desktop terminals", "scrollback checkpoint failed: " + saved.error().text);
      checkpoint_failing_ = true;
      retry_after_ = now + kCheckpointRetryInterval;
      return false;
    }
    checkpoint_failing_ = false;
    last_saved_ = now;
    if (!still_registered(*state_.runtime, state_.terminal_id, *state_.session)) {
      retry_after_ = now + kCheckpointRetryInterval;
      return false;
    }
    retry_after_.reset();
    return true;
  }

  // Whether the batch's frames would take the journal past what the next start reads.
  bool would_pass_limit(std::span<const std::string_view> chunks) {
    if (!journal_length_) {
      journal_length_ = scrollback_journal_size(state_.runtime->journal_folder, state_.terminal_id);
    }
    return *journal_length_ + journal_bytes_for(*journal_length_, chunks) > state_.journal_limit_bytes;
  }

  void pause_before_limit() {
    paused_ = true;
    if (pause_reported_) return;
    pause_reported_ = true;
    log_problem("desktop terminals", "scrollback journal of terminal " + state_.terminal_id +
                                         " paused before its recovery limit; its output still reaches the "
                                         "windows, and the journal resumes "
                                         "after the next successful checkpoint");
  }

  void note_append(const Result<std::uint64_t>& journal) {
    if (!journal) {
      log_problem("desktop terminals", journal.error().text);
      paused_ = true;
      journal_length_.reset();
      // The save that resumes the journal follows at once after a first failure, but not again within a
      // retry interval of the last save: with a journal that keeps failing, every batch would otherwise
      // rewrite the whole history.
      if (last_saved_) {
        const auto due = *last_saved_ + kCheckpointRetryInterval;
        if (std::chrono::steady_clock::now() < due && (!retry_after_ || *retry_after_ < due)) {
          retry_after_ = due;
        }
      }
      return;
    }
    journal_length_ = *journal;
    if (pause_reported_) {
      pause_reported_ = false;
      log_problem("desktop terminals", "scrollback journal of terminal " + state_.terminal_id +
                                           " resumed after a successful checkpoint");
    }
  }

  OutputPumpState& state_;
  // Set once the session's output was revoked: nothing is written or saved any more.
  bool revoked_ = false;
  // Set while no frame may be written; see the header.
  bool paused_ = false;
  bool pause_reported_ = false;
  bool checkpoint_failing_ = false;
  std::optional<std::chrono::steady_clock::time_point> retry_after_;
  std::optional<std::chrono::steady_clock::time_point> last_saved_;
  // The journal's length after this pump's last frames; unknown after a save, which may remove it.
  std::optional<std::uint64_t> journal_length_;
};

// Without a reader thread (one could not be started) every chunk is its own batch.
void pump_one_chunk_at_a_time(ChunkReader& chunks, OutputCommitter& committer) {
  std::vector<std::string> batch(1);
  while (auto chunk = chunks.next()) {
    batch[0].assign(*chunk);
    committer.commit(batch);
  }
  committer.finish();
}

void pump_chunks(OutputPumpState& state) {
  OutputCommitter committer(state);
  ChunkReader chunks(state.reader.get(), *state.session);
  ReadAhead ahead;
  std::jthread reader;
  try {
    reader = std::jthread([&ahead, &chunks] { read_ahead(chunks, ahead); });
  } catch (const std::system_error& e) {
    log_problem("desktop terminals", std::string("terminal output reader failed: ") + e.what());
    return pump_one_chunk_at_a_time(chunks, committer);
  }
  // Signal, then join: a reader waiting for room ends at once, one waiting in a read at its next chunk or
  // at the end of the output.
  struct StopReader {
    ReadAhead& ahead;
    ~StopReader() { ahead.stop(); }
  } stop_reader{ahead};

  std::vector<std::string> batch;
  while (ahead.take(batch, committer.retry_due())) {
    if (batch.empty()) {
      committer.retry();
    } else {
      committer.commit(batch);
    }
  }
  committer.finish();
}

}  // namespace

std::optional<std::string> write_channel_message(const std::string& message_json,
                                                 const std::string& subscription_id,
                                                 const platform::Channel& channel) {
  if (channel.send_json(message_json)) return std::nullopt;
  return subscription_id;
}

void broadcast_to_subscribers(TerminalSession& session, const std::string& message_json) {
  session.broadcast(message_json);
}

OutputSnapshot subscribe_session_output(TerminalSession& session, const std::string& terminal_id,
                                        const std::string& subscription_id, platform::Channel channel) {
  return session.attach(terminal_id, subscription_id, std::move(channel));
}

void acknowledge_session_output(TerminalSession& session, const std::string& subscription_id,
                                std::uint64_t sequence) {
  session.acknowledge(subscription_id, sequence);
}

void unsubscribe_session_output(TerminalSession& session, const std::string& subscription_id) {
  session.detach(subscription_id);
}

void mark_output_drained(TerminalSession& session) {
  session.mark_drained();
}

void revoke_session_output(TerminalSession& session) {
  session.revoke_output();
}

void run_terminal_output_pump(OutputPumpState state) {
  if (!state.session || !state.runtime) return;
  try {
    pump_chunks(state);
  } catch (const std::exception& e) {
    // Nothing may leave the thread; the end of output is still announced so no stop waits in vain.
    log_problem("desktop terminals", std::string("terminal output pump failed: ") + e.what());
  }
  mark_output_drained(*state.session);
}

}  // namespace zentravo::terminals
