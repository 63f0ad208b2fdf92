#include "device_link/terminal_event_queue.hpp"

#include <gtest/gtest.h>

namespace zentravo::device_link::terminal_event_queue_test {
namespace {

outbound::Event event(std::string id) {
  return outbound::Event{std::move(id), "jam", "t-1", "terminal.upserted", {}, 1};
}

std::vector<std::string> ids(const std::vector<outbound::Event>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.id);
  return out;
}

TEST(TerminalEventQueue, AFullPrincipalLosesItsOldestFrameAndCountsIt) {
  TerminalEventQueue queue;
  for (std::size_t i = 0; i < TerminalEventQueue::kFramesPerPrincipal; ++i) {
    EXPECT_EQ(queue.push("p", event("e" + std::to_string(i))).frames_dropped, 0u);
  }
  const auto outcome = queue.push("p", event("last"));
  EXPECT_EQ(outcome.frames_dropped, 1u);
  EXPECT_FALSE(outcome.evicted_principal);
  EXPECT_EQ(queue.dropped(), 1u);
  const auto frames = queue.snapshot("p");
  ASSERT_EQ(frames.size(), TerminalEventQueue::kFramesPerPrincipal);
  EXPECT_EQ(frames.front().id, "e1");
  EXPECT_EQ(frames.back().id, "last");
}

TEST(TerminalEventQueue, ANinthPrincipalPushesOutThePrincipalWithTheOldestNewestFrame) {
  TerminalEventQueue queue;
  for (int p = 0; p < 8; ++p) queue.push("p" + std::to_string(p), event("a" + std::to_string(p)));
  // p0 is refreshed, so p1 now holds the oldest newest frame.
  queue.push("p0", event("b0"));
  queue.push("p1", event("b1"));
  queue.push("p1", event("c1"));
  queue.push("p0", event("c0"));
  // Order of newest frames: p2..p7 (old), then p1, then p0.
  queue.push("p2", event("b2"));
  const auto outcome = queue.push("p8", event("a8"));
  EXPECT_TRUE(outcome.evicted_principal);
  EXPECT_EQ(outcome.principal_evicted, 1u);
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_TRUE(queue.snapshot("p3").empty());
  EXPECT_EQ(ids(queue.snapshot("p1")), (std::vector<std::string>{"a1", "b1", "c1"}));
  EXPECT_EQ(ids(queue.snapshot("p8")), (std::vector<std::string>{"a8"}));

  // An evicted principal that comes back starts a fresh list and pushes out the next oldest.
  const auto again = queue.push("p3", event("d3"));
  EXPECT_TRUE(again.evicted_principal);
  EXPECT_TRUE(queue.snapshot("p4").empty());
  EXPECT_EQ(queue.dropped(), 2u);
  EXPECT_EQ(
      describe_principal_eviction(3),
      "[device link] dropped 3 unacked terminal event(s) for a principal that has not been signed in for 8 "
      "sign-ins");
}

TEST(TerminalEventQueue, AcknowledgementRemovesOnlyThatPrincipalsMatchingFrames) {
  TerminalEventQueue queue;
  queue.push("p", event("x"));
  queue.push("p", event("y"));
  queue.push("p", event("x"));
  queue.push("p", event("z"));
  queue.push("q", event("y"));

  EXPECT_EQ(queue.remove("p", "x"), 2u);
  EXPECT_EQ(ids(queue.snapshot("p")), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(queue.remove("p", "X"), 0u);  // byte for byte
  EXPECT_EQ(queue.remove("nobody", "y"), 0u);
  EXPECT_EQ(ids(queue.snapshot("q")), (std::vector<std::string>{"y"}));
  EXPECT_EQ(queue.dropped(), 0u);
}

}  // namespace
}  // namespace zentravo::device_link::terminal_event_queue_test
