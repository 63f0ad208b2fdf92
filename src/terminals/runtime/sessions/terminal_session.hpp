#pragma once
// One live session: the supervisor's lease, the pseudo terminal's master and writer, the output ring
// with its attached windows, and the exited and drained flags. Shared by the sessions map, its output
// pump and exit watcher, and any operation that fetched it; released with the last reference.
//
// Each part has its own lock, ranked after every owner's lock, so a session is only ever touched with
// no owner's lock held; the one exception is the claim on the terminal's output, which its pump holds
// over the history-write lock (see lock_ranks.hpp). The launch id, process identity and run nonce never
// change after construction.
//
// Thread affinity: any thread. The waits block for at most the time given.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/ipc.hpp"
#include "platform/os/pty.hpp"
#include "platform/os/unique_fd.hpp"
#include "terminals/runtime/lock_ranks.hpp"
#include "terminals/runtime/scrollback/scrollback_ring.hpp"
#include "terminals/runtime/sessions/output_subscription.hpp"
#include "terminals/watchdog/identity_record.hpp"

namespace zentravo::terminals {

struct OutputSnapshot {
  std::string output;  // the ring's bytes, oldest first
  std::uint64_t sequence = 0;
};

// The pair as it is now; the caller holds the lock that guards it.
OutputSnapshot snapshot_output(const OutputState& output);

class TerminalSession {
 public:
  // A session without a process: what tests register to make a terminal count as running.
  TerminalSession() = default;
  TerminalSession(std::string launch_id, ProcessIdentity identity, std::string run_nonce,
                  platform::UniqueFd supervisor_lease, platform::UniqueFd pty_master,
                  platform::UniqueFd input_writer, OutputState output);
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  const std::string& launch_id() const { return launch_id_; }
  const ProcessIdentity& process_identity() const { return process_identity_; }
  // The launch's run nonce, which every process of its tree carries in its environment.
  const std::string& run_nonce() const { return run_nonce_; }

  // Says DONE on the lease through a duplicate of its descriptor and shuts the connection down, under the
  // lease lock; every error is ignored, since a supervisor that has already gone needs no goodbye. The
  // session's own descriptor stays open until the session is released.
  void release_lease();

  // Runs `use` with the lease's descriptor (-1 for a session without one) under the lease lock, so
  // nothing else speaks on the lease meanwhile.
  template <class Use>
  auto with_lease(Use&& use) {
    std::lock_guard guard(lease_lock_);
    return use(supervisor_lease_.get());
  }

  // Writes every byte to the terminal's input; the writer is unbuffered, so a completed write is the flush.
  Result<void> write_input(std::string_view bytes);
  Result<void> resize(platform::PtySize size);

  // Appends a chunk to the ring under the output lock and returns its sequence. `before_ring` gets the
  // sequence the chunk will receive and runs under the same hold, so what it records (the journal's
  // frame) and the ring never disagree for anyone who takes the output lock.
  template <class BeforeRing>
  std::uint64_t append_output(std::string_view chunk, BeforeRing&& before_ring) {
    std::lock_guard guard(output_lock_);
    before_ring(next_output_sequence(output_.output_sequence));
    return append_scrollback(output_, chunk);
  }

  // Runs `commit` (the pump's whole commit of one batch: journal frames, ring and windows) while the
  // session's output is still the terminal's; false, with nothing run, once it was revoked.
  template <class Commit>
  bool commit_output(Commit&& commit) {
    std::lock_guard guard(claim_lock_);
    if (output_revoked_) return false;
    commit();
    return true;
  }
  // The session's output is no longer the terminal's: from now on its pump writes nothing anywhere, and
  // a commit under way has finished when this returns, so the ring holds the session's last output.
  void revoke_output();

  // The output pump's form: the sequence its next chunk will receive, read under the output lock, and then
  // its chunks appended to the ring in order within one hold. The pump is the ring's only writer, so the
  // sequence read stays true until its own append, and the journal's frames can be written in between
  // without the output lock: an attach then waits only for the ring, never for the disk. Returns the
  // first chunk's sequence.
  std::uint64_t upcoming_sequence() const;
  std::uint64_t append_outputs(std::span<const std::string_view> chunks);
  // Whether the ring holds output, at the start a terminal's earlier sessions' kept output.
  bool has_output() const;
  // Whether the ring's output ends inside a line: text, or a sequence, after its last line feed.
  bool output_ends_inside_line() const;

  // A copy of the ring and sequence, whose memory is exactly its bytes.
  OutputState output_copy() const;
  OutputSnapshot output_snapshot() const;

  // Attach: the ring and sequence as they are, and `channel` subscribed under `subscription_id`
  // (replacing an entry with that id), within one hold of the output lock, so every chunk after the
  // snapshot reaches the channel.
  OutputSnapshot attach(const std::string& terminal_id, const std::string& subscription_id,
                        platform::Channel channel);
  // Detach: removes the subscription, if it is there.
  void detach(const std::string& subscription_id);
  // Offers a chunk of output to every subscriber, in id order, paced by each one's window, and drops
  // those whose channel refused it (by id, so one added meanwhile stays). Call it with the output lock
  // released.
  void broadcast_output(std::uint64_t sequence, std::string_view chunk);
  // Sends any other message to every subscriber, behind the output each one still waits for.
  void broadcast(const std::string& message_json);
  // A window has shown its output up to `sequence`: the subscription may send what waited, or the ring
  // when it fell too far behind. An unknown subscription is no error. Takes the output lock, then the
  // subscriber lock, as attach does.
  void acknowledge(const std::string& subscription_id, std::uint64_t sequence);
  std::size_t subscriber_count() const;
  // Whether some window has output or a message waiting for its acknowledgement.
  bool owes_messages() const;

  // The flags only rise; raising one wakes its waiters.
  void mark_exited();
  void mark_drained();
  bool wait_exited(std::chrono::milliseconds limit);
  bool wait_drained(std::chrono::milliseconds limit);
  bool exited() const;

  // The master's descriptor, for tests that read the terminal's size back.
  int pty_master_for_test() const { return pty_master_.get(); }

 private:
  bool wait_flag(const bool& flag, std::chrono::milliseconds limit);

  const std::string launch_id_;
  const ProcessIdentity process_identity_{};
  const std::string run_nonce_;

  RankedMutex<lock_rank::kSessionOutputClaim> claim_lock_{"session output claim"};
  bool output_revoked_ = false;

  RankedMutex<lock_rank::kSessionLease> lease_lock_{"session lease"};
  platform::UniqueFd supervisor_lease_;  // closing it tells the supervisor the desktop let go

  RankedMutex<lock_rank::kSessionPty> pty_lock_{"session pty"};
  platform::UniqueFd pty_master_;

  RankedMutex<lock_rank::kSessionInput> input_lock_{"session input"};
  platform::UniqueFd input_writer_;

  mutable RankedMutex<lock_rank::kSessionOutput> output_lock_{"session output"};
  OutputState output_;

  mutable RankedMutex<lock_rank::kSessionSubscribers> subscriber_lock_{"session subscribers"};
  std::map<std::string, OutputSubscription> subscribers_;  // subscription id -> its window's channel
  template <class Offer>
  void offer_each(Offer&& offer);

  mutable RankedMutex<lock_rank::kSessionFlags> flags_lock_{"session flags"};
  std::condition_variable_any flags_changed_;
  bool exited_ = false;
  bool drained_ = false;
};

}  // namespace zentravo::terminals
