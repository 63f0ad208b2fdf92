// A window's subscription is paced by what the window acknowledges: output beyond the window waits, is
// sent on once the window catches up, and is replaced by the ring itself when the window fell further
// behind than the ring holds. The terminal's own ring is never held back.
#include "terminals/runtime/sessions/output_subscription.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "terminals/runtime/sessions/output_pump.hpp"
#include "terminals/runtime/sessions/terminal_session.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::terminals::output_subscription_test {
namespace {

using testing::CollectingFrontend;

class OutputSubscriptionTest : public ::testing::Test {
 protected:
  // Appends to the ring and offers to the windows, as the pump does for each chunk.
  std::uint64_t print(std::string_view chunk) {
    const std::string_view chunks[] = {chunk};
    const std::uint64_t sequence = session_.append_outputs(chunks);
    session_.broadcast_output(sequence, chunk);
    return sequence;
  }
  // Prints `bytes` in chunks of 8 KiB; returns the last sequence.
  std::uint64_t print_many(std::size_t bytes, char fill) {
    std::uint64_t last = 0;
    for (std::size_t done = 0; done < bytes; done += kOutputReadBytes) {
      last = print(std::string(std::min(kOutputReadBytes, bytes - done), fill));
    }
    return last;
  }
  // The bytes the window was sent, by event, and the sequence of the last message.
  struct Sent {
    std::string output;
    std::string skipped;
    std::vector<std::string> events;
    std::uint64_t last_sequence = 0;
  };
  Sent sent() {
    Sent out;
    for (const auto& m : frontend_->messages()) {
      out.events.push_back(m["event"]);
      if (m["event"] == "output") {
        out.output += decode_base64(m["data"]["dataBase64"].get<std::string>()).value();
      } else if (m["event"] == "skipped") {
        out.skipped += decode_base64(m["data"]["outputBase64"].get<std::string>()).value();
      }
      if (m["data"].contains("sequence")) out.last_sequence = m["data"]["sequence"].get<std::uint64_t>();
    }
    return out;
  }

  TerminalSession session_;
  std::shared_ptr<CollectingFrontend> frontend_ = std::make_shared<CollectingFrontend>();
};

TEST_F(OutputSubscriptionTest, AWindowThatDoesNotAcknowledgeIsSentAtMostItsWindowAndThenTheRest) {
  (void)session_.attach("t1", "a", platform::Channel(frontend_, 1));
  // Twice the window, all still within what may wait.
  const std::size_t total = 2 * kOutputWindowBytes - 64 * 1024;
  const std::uint64_t last = print_many(total, 'x');
  const Sent before = sent();
  EXPECT_EQ(before.output.size(), kOutputWindowBytes);
  EXPECT_LT(before.last_sequence, last);

  // Exited waits behind the output that waits.
  session_.broadcast(exited_channel_message("t1", 0));
  EXPECT_EQ(sent().events.back(), "output");

  session_.acknowledge("a", before.last_sequence);
  const Sent after = sent();
  EXPECT_EQ(after.output, std::string(total, 'x'));
  EXPECT_EQ(after.events.back(), "exited");
  // What waited was joined into a few messages rather than one per chunk.
  EXPECT_LT(after.events.size() - before.events.size(), 8u);
  // An acknowledgement for an unknown window, or a repeated one, changes nothing.
  session_.acknowledge("nobody", last);
  session_.acknowledge("a", before.last_sequence);
  EXPECT_EQ(sent().events.size(), after.events.size());
}

TEST_F(OutputSubscriptionTest, AWindowTooFarBehindGetsTheRingOnceItCatchesUpAndNothingItMissedTwice) {
  (void)print("before attach\n");
  (void)session_.attach("t1", "a", platform::Channel(frontend_, 1));
  const std::uint64_t first_window = print_many(kOutputWindowBytes, 'a');
  // More than the ring waits: what waited is dropped for the ring.
  const std::uint64_t last = print_many(kOutputHeldLimit + 64 * 1024, 'b');
  print("the newest line\n");
  EXPECT_EQ(sent().output.size(), kOutputWindowBytes);

  session_.acknowledge("a", first_window);
  const Sent caught_up = sent();
  EXPECT_EQ(caught_up.events.back(), "skipped");
  EXPECT_EQ(caught_up.last_sequence, last + 1);
  EXPECT_EQ(caught_up.skipped, session_.output_copy().ring.contents());
  EXPECT_TRUE(caught_up.skipped.ends_with("the newest line\n"));

  // The ring fills the window again: new output waits for the next acknowledgement, and output that
  // the ring already held is never sent after it.
  print("after the skip\n");
  EXPECT_EQ(sent().events.size(), caught_up.events.size());
  session_.acknowledge("a", caught_up.last_sequence);
  const Sent resumed = sent();
  EXPECT_EQ(resumed.events.back(), "output");
  EXPECT_EQ(resumed.output, std::string(kOutputWindowBytes, 'a') + "after the skip\n");
}

TEST_F(OutputSubscriptionTest, EachWindowIsPacedOnItsOwn) {
  auto slow = std::make_shared<CollectingFrontend>();
  (void)session_.attach("t1", "fast", platform::Channel(frontend_, 1));
  (void)session_.attach("t1", "slow", platform::Channel(slow, 2));
  std::string printed;
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t last = print_many(kOutputWindowBytes / 2, char('a' + round));
    printed += std::string(kOutputWindowBytes / 2, char('a' + round));
    session_.acknowledge("fast", last);
  }
  EXPECT_EQ(sent().output, printed);
  std::size_t slow_bytes = 0;
  for (const auto& m : slow->messages()) {
    slow_bytes += decode_base64(m["data"]["dataBase64"].get<std::string>()).value().size();
  }
  EXPECT_EQ(slow_bytes, kOutputWindowBytes);
}

}  // namespace
}  // namespace zentravo::terminals::output_subscription_test
