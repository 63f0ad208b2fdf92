/*
 * Keeps the state of one live terminal session and passes its output to the attached windows.
 * Output enters the ring under the output lock and is offered to the subscribers afterwards, under
 * the subscriber lock alone. Attach and acknowledge need ring and subscribers to agree, so they
 * hold both locks, output first. Input, resizing, the lease and the output claim each have their
 * own lock, so a slow write to the terminal holds up none of the others. The exit and drain flags
 * share one lock and one condition variable.
 */
#include "terminals/runtime/sessions/terminal_session.hpp"

#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/os/socket.hpp"
#include "terminals/watchdog/lease_protocol.hpp"

namespace zentravo::terminals {

OutputSnapshot snapshot_output(const OutputState& output) {
  return OutputSnapshot{output.ring.contents(), output.output_sequence};
}

TerminalSession::TerminalSession(std::string launch_id, ProcessIdentity identity, std::string run_nonce,
                                 platform::UniqueFd supervisor_lease, platform::UniqueFd pty_master,
                                 platform::UniqueFd input_writer, OutputState output)
    : launch_id_(std::move(launch_id)),
      process_identity_(std::move(identity)),
      run_nonce_(std::move(run_nonce)),
      supervisor_lease_(std::move(supervisor_lease)),
      pty_master_(std::move(pty_master)),
      input_writer_(std::move(input_writer)),
      output_(std::move(output)) {}

void TerminalSession::release_lease() {
  std::lock_guard guard(lease_lock_);
  if (!supervisor_lease_) return;
  auto copy = platform::duplicate_descriptor(supervisor_lease_.get());
  if (!copy) return;
  // A supervisor already gone needs no goodbye: its end of the lease closed with it.
  ignore_result(platform::send_all(copy->get(), lease_protocol::kDone), "the supervisor may be gone already");
  // Shutdown acts on the connection itself, which the copy shares with the session's own
  // descriptor, so the supervisor sees the end although that descriptor stays open. Closing the
  // copy alone would not end it.
  ignore_result(platform::shutdown_both(copy->get()), "the supervisor may be gone already");
}

Result<void> TerminalSession::write_input(std::string_view bytes) {
  // Held for the whole write, so the bytes of two callers never mix. Empty input succeeds without
  // touching the writer.
  std::lock_guard guard(input_lock_);
  if (bytes.empty()) return {};
  return platform::write_pty(input_writer_.get(), bytes);
}

Result<void> TerminalSession::resize(platform::PtySize size) {
  std::lock_guard guard(pty_lock_);
  return platform::resize_pty(pty_master_.get(), size);
}

void TerminalSession::revoke_output() {
  std::lock_guard guard(claim_lock_);
  output_revoked_ = true;
}

std::uint64_t TerminalSession::upcoming_sequence() const {
  std::lock_guard guard(output_lock_);
  return next_output_sequence(output_.output_sequence);
}

bool TerminalSession::has_output() const {
  std::lock_guard guard(output_lock_);
  return !output_.ring.empty();
}

bool TerminalSession::output_ends_inside_line() const {
  std::lock_guard guard(output_lock_);
  const auto pieces = output_.ring.pieces();
  // The second piece holds the newer bytes whenever it is not empty. With pieces "ab\n" and "c"
  // the last byte is 'c', so the output ends inside a line; an empty ring does not.
  const std::string_view newest = pieces[1].empty() ? pieces[0] : pieces[1];
  return !newest.empty() && newest.back() != '\n';
}

std::uint64_t TerminalSession::append_outputs(std::span<const std::string_view> chunks) {
  std::lock_guard guard(output_lock_);
  // Read before the loop, since each append moves the sequence on. With no chunks, nothing is
  // appended and the result is the sequence the next chunk would get.
  const std::uint64_t first = next_output_sequence(output_.output_sequence);
  for (std::string_view chunk : chunks) {
    ignore_result(append_scrollback(output_, chunk), "the first chunk's sequence is returned for them all");
  }
  return first;
}

OutputState TerminalSession::output_copy() const {
  std::lock_guard guard(output_lock_);
  return OutputState{clone_scrollback_ring(output_.ring), output_.output_sequence};
}

OutputSnapshot TerminalSession::output_snapshot() const {
  std::lock_guard guard(output_lock_);
  return snapshot_output(output_);
}

OutputSnapshot TerminalSession::attach(const std::string& terminal_id, const std::string& subscription_id,
                                       platform::Channel channel) {
  // A chunk can already be in the ring and not yet broadcast at this point. It is then part of the
  // snapshot and is also offered to the new subscription, with a sequence no higher than the one
  // handed to it here.
  std::lock_guard output(output_lock_);
  OutputSnapshot snapshot = snapshot_output(output_);
  std::lock_guard subscribers(subscriber_lock_);
  subscribers_.insert_or_assign(subscription_id,
                                OutputSubscription(terminal_id, std::move(channel), snapshot.sequence));
  return snapshot;
}

void TerminalSession::detach(const std::string& subscription_id) {
  std::lock_guard guard(subscriber_lock_);
  subscribers_.erase(subscription_id);
}

// Offers run under the subscriber lock, so attach and detach wait for them. Refused ids are only
// collected in the loop, because erasing an entry there would invalidate the loop's iterator. They
// are erased in a second hold, where an id that was detached in between is simply not found.
template <class Offer>
void TerminalSession::offer_each(Offer&& offer) {
  std::vector<std::string> refused;
  {
    std::lock_guard guard(subscriber_lock_);
    for (auto& [id, subscription] : subscribers_) {
      if (!offer(subscription)) refused.push_back(id);
    }
  }
  if (refused.empty()) return;
  std::lock_guard guard(subscriber_lock_);
  for (const std::string& id : refused) subscribers_.erase(id);
}

void TerminalSession::broadcast_output(std::uint64_t sequence, std::string_view chunk) {
  offer_each([&](OutputSubscription& subscription) { return subscription.offer_output(sequence, chunk); });
}

void TerminalSession::broadcast(const std::string& message_json) {
  offer_each([&](OutputSubscription& subscription) { return subscription.offer_message(message_json); });
}

void TerminalSession::acknowledge(const std::string& subscription_id, std::uint64_t sequence) {
  // The ring is read only when a window that fell behind gets it, under the same hold as the send, so
  // every chunk after it still reaches the window, as after an attach.
  std::lock_guard output(output_lock_);
  // The output lock comes first even though most of the work may not need the ring: taking it
  // later, with the subscriber lock held, would reverse the order attach uses and could deadlock.
  std::lock_guard guard(subscriber_lock_);
  auto found = subscribers_.find(subscription_id);
  if (found == subscribers_.end()) return;
  const bool sent = found->second.acknowledge(sequence, [&] {
    return OutputSubscription::Snapshot{output_.ring.contents(), output_.output_sequence};
  });
  // The iterator is still valid, as the subscriber lock has been held since the lookup.
  if (!sent) subscribers_.erase(found);
}

std::size_t TerminalSession::subscriber_count() const {
  std::lock_guard guard(subscriber_lock_);
  return subscribers_.size();
}

bool TerminalSession::owes_messages() const {
  std::lock_guard guard(subscriber_lock_);
  for (const auto& [id, subscription] : subscribers_) {
    if (subscription.owes_messages()) return true;
  }
  return false;
}

// The flag is set under the lock, so a waiter cannot check it, miss the change and then sleep
// through the notification. Notifying after the release lets woken waiters take the lock at once.
void TerminalSession::mark_exited() {
  {
    std::lock_guard guard(flags_lock_);
    exited_ = true;
  }
  flags_changed_.notify_all();
}

void TerminalSession::mark_drained() {
  {
    std::lock_guard guard(flags_lock_);
    drained_ = true;
  }
  flags_changed_.notify_all();
}

// `flag` must be a member guarded by the flags lock; it is passed by reference so that each
// wake-up reads its current value. Both flags wake the same waiters, so one waiting for the drain
// goes back to sleep when only the exit was marked. On a timeout the result is the flag's value at
// that moment.
bool TerminalSession::wait_flag(const bool& flag, std::chrono::milliseconds limit) {
  std::unique_lock guard(flags_lock_);
  return flags_changed_.wait_for(guard, limit, [&] { return flag; });
}

bool TerminalSession::wait_exited(std::chrono::milliseconds limit) {
  return wait_flag(exited_, limit);
}
bool TerminalSession::wait_drained(std::chrono::milliseconds limit) {
  return wait_flag(drained_, limit);
}

bool TerminalSession::exited() const {
  std::lock_guard guard(flags_lock_);
  return exited_;
}

}  // namespace zentravo::terminals
