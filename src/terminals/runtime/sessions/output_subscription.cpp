/*
 * Paces one window's output by counting the bytes sent and not yet acknowledged. Chunks go
 * straight to the channel until that count reaches the window limit; later ones queue, and a queue
 * that outgrows its own limit is replaced by a snapshot taken at a later acknowledgement.
 * Acknowledgements alone release what waits, output first and then the messages queued behind it.
 * There is no locking here, so calls must be serialised by the owner.
 */
#include "terminals/runtime/sessions/output_subscription.hpp"

#include "common/json_writer.hpp"

namespace zentravo::terminals {
namespace {

// Output that waited is sent on in messages of about this size: few messages for the page to take in,
// none so large that taking it in holds up the page's input.
constexpr std::size_t kHeldMessageBytes = 256 * 1024;

// A message that names a place in the terminal's output.
std::string sequence_message(std::string_view event, std::string_view terminal_id, std::uint64_t sequence) {
  std::string buf;
  JsonObjectWriter message(buf);
  message.string("event", event);
  {
    JsonObjectWriter data(message.member("data"));
    data.string("terminalId", terminal_id);
    data.u64("sequence", sequence);
    data.close();
  }
  message.close();
  return buf;
}

}  // namespace

std::string output_channel_message(std::string_view terminal_id, std::uint64_t sequence) {
  return sequence_message("output", terminal_id, sequence);
}

std::string exited_channel_message(std::string_view terminal_id, std::optional<std::uint32_t> exit_code) {
  std::string buf;
  JsonObjectWriter message(buf);
  message.string("event", "exited");
  {
    JsonObjectWriter data(message.member("data"));
    data.string("terminalId", terminal_id);
    // Tests presence, not value: exit code 0 is written as 0, and only a missing code becomes
    // null.
    if (exit_code) {
      data.u64("exitCode", *exit_code);
    } else {
      data.null("exitCode");
    }
    data.close();
  }
  message.close();
  return buf;
}

std::string skipped_channel_message(std::string_view terminal_id, std::uint64_t sequence) {
  return sequence_message("skipped", terminal_id, sequence);
}

OutputSubscription::OutputSubscription(std::string terminal_id, platform::Channel channel,
                                       std::uint64_t attached_at)
    : terminal_id_(std::move(terminal_id)), channel_(std::move(channel)), floor_(attached_at) {}

bool OutputSubscription::offer_output(std::uint64_t sequence, std::string_view chunk) {
  // Once anything waits, new chunks queue even if the window has room, or they would overtake it.
  // With 8 KiB chunks, 64 fill the 512 KiB window and the 65th is held.
  if (!holding() && !window_full()) return send_output(sequence, chunk);
  // Held output is sent joined, so nothing the window already shows may sit among it.
  if (skipped_ || sequence <= floor_) return true;
  held_.emplace_back(sequence, std::string(chunk));
  held_bytes_ += chunk.size();
  if (held_bytes_ > kOutputHeldLimit) {
    held_.clear();
    held_bytes_ = 0;
    // Keeps holding() true although the queue is now empty, so later messages still wait behind
    // the snapshot.
    skipped_ = true;
  }
  return true;
}

bool OutputSubscription::offer_message(const std::string& message_json) {
  if (holding()) {
    trailing_.push_back(message_json);
    return true;
  }
  return channel_.send_json(message_json);
}

bool OutputSubscription::acknowledge(std::uint64_t sequence, const TakeSnapshot& take_snapshot) {
  // Acknowledgements are cumulative: with 5, 6 and 7 in flight, 6 releases 5 and 6. A repeated or
  // older one releases nothing.
  while (!in_flight_.empty() && in_flight_.front().first <= sequence) {
    in_flight_bytes_ -= in_flight_.front().second;
    in_flight_.pop_front();
  }
  if (window_full() || !holding()) return true;
  if (skipped_) {
    Snapshot snapshot = take_snapshot();
    skipped_ = false;
    floor_ = snapshot.sequence;
    if (!channel_.send_bytes(skipped_channel_message(terminal_id_, snapshot.sequence),
                             {"outputBase64", snapshot.output})) {
      return false;
    }
    // The snapshot counts against the window like any output, so a large one can make the next
    // chunks wait again.
    in_flight_.emplace_back(snapshot.sequence, snapshot.output.size());
    in_flight_bytes_ += snapshot.output.size();
    return send_trailing();
  }
  return send_held() && send_trailing();
}

bool OutputSubscription::send_output(std::uint64_t sequence, std::string_view bytes) {
  if (!channel_.send_bytes(output_channel_message(terminal_id_, sequence), {"dataBase64", bytes}))
    return false;
  in_flight_.emplace_back(sequence, bytes.size());
  in_flight_bytes_ += bytes.size();
  return true;
}

bool OutputSubscription::send_held() {
  std::string joined;
  std::uint64_t last = 0;
  while (!held_.empty()) {
    auto& [sequence, chunk] = held_.front();
    joined += chunk;
    last = sequence;
    held_bytes_ -= chunk.size();
    held_.pop_front();
    // Joined chunks travel under the last one's sequence: 32 chunks of 8 KiB make one message,
    // released only when its final chunk is acknowledged.
    if (joined.size() >= kHeldMessageBytes || held_.empty()) {
      if (!send_output(last, joined)) return false;
      joined.clear();
    }
  }
  return true;
}

bool OutputSubscription::send_trailing() {
  for (const std::string& message : trailing_) {
    if (!channel_.send_json(message)) return false;
  }
  trailing_.clear();
  return true;
}

}  // namespace zentravo::terminals
