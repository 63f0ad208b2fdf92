#pragma once
// One window's subscription to a live terminal's output, paced by what the window says it has shown.
//
// An agent may print far faster than a window's emulator can draw. The window acknowledges the
// sequence its emulator has processed; once `kOutputWindowBytes` of output are out without an
// acknowledgement, further chunks wait here instead of piling up in the page. When more has waited than
// the scrollback ring holds, what waited is dropped: the window is sent the ring itself once it catches
// up (a "skipped" message), so its screen always ends at the agent's newest output. The journal and the
// history are fed by the pump as before, so nothing kept is lost, and the pump never waits for a window.
//
// Thread affinity: any thread; the owner (a session's subscriber lock) serialises every call.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/ipc.hpp"
#include "terminals/runtime/scrollback/scrollback_ring.hpp"

namespace zentravo::terminals {

// Output sent and not yet acknowledged beyond which a window is sent no more until it acknowledges.
inline constexpr std::size_t kOutputWindowBytes = 512 * 1024;
// Output waiting for a window beyond which it is dropped for a fresh snapshot: the ring holds as much.
inline constexpr std::size_t kOutputHeldLimit = ScrollbackRing::kCapacity;

// {"event":"output","data":{"terminalId":…,"sequence":…}}, sent with the chunk's bytes (Base64 as
// "dataBase64" to a front end that speaks only JSON).
std::string output_channel_message(std::string_view terminal_id, std::uint64_t sequence);
// {"event":"exited","data":{"terminalId":…,"exitCode":…}}, the code unsigned or null.
std::string exited_channel_message(std::string_view terminal_id, std::optional<std::uint32_t> exit_code);

// {"event":"skipped","data":{"terminalId":…,"sequence":…}}, sent with the ring as it stands ("outputBase64"
// to a JSON-only front end) in place of output a window fell too far behind to be shown.
std::string skipped_channel_message(std::string_view terminal_id, std::uint64_t sequence);

class OutputSubscription {
 public:
  // The ring's bytes and the sequence they end at; taken under the output lock.
  struct Snapshot {
    std::string output;
    std::uint64_t sequence = 0;
  };
  using TakeSnapshot = std::function<Snapshot()>;

  // `attached_at` is the sequence of the attach snapshot: nothing at or below it is ever held back for
  // the window, since its snapshot already showed it.
  OutputSubscription(std::string terminal_id, platform::Channel channel, std::uint64_t attached_at);

  // A chunk of live output with its sequence. False when the channel refused a message.
  bool offer_output(std::uint64_t sequence, std::string_view chunk);
  // Any other message (the exit), kept behind output that is waiting. False when the channel refused it.
  bool offer_message(const std::string& message_json);
  // The window has processed everything up to `sequence`. With room in the window again, what waited is
  // sent, or the ring through `take_snapshot` when what waited was dropped. False when the channel
  // refused a message.
  bool acknowledge(std::uint64_t sequence, const TakeSnapshot& take_snapshot);

  // Output or a message waits here for the window's next acknowledgement.
  bool owes_messages() const { return holding() || !trailing_.empty(); }
  std::size_t unacknowledged_bytes() const { return in_flight_bytes_; }
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  bool window_full() const { return in_flight_bytes_ >= kOutputWindowBytes; }
  bool holding() const { return !held_.empty() || skipped_; }
  bool send_output(std::uint64_t sequence, std::string_view bytes);
  bool send_held();
  bool send_trailing();

  std::string terminal_id_;
  platform::Channel channel_;
  // Output at or below this is already on the window's screen (its attach or its latest skip).
  std::uint64_t floor_;
  // Sent and not yet acknowledged, oldest first: each message's last sequence and its bytes.
  std::deque<std::pair<std::uint64_t, std::size_t>> in_flight_;
  std::size_t in_flight_bytes_ = 0;
  // Chunks waiting for room, oldest first.
  std::deque<std::pair<std::uint64_t, std::string>> held_;
  std::size_t held_bytes_ = 0;
  // What waited outgrew the ring and was dropped: the next send is the ring itself.
  bool skipped_ = false;
  // Messages that came while output waited; they follow it.
  std::vector<std::string> trailing_;
};

}  // namespace zentravo::terminals
