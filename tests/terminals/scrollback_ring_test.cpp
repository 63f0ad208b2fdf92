/*
 * Checks how terminal output is kept: appends go through an OutputState, whose ring holds at most
 * the newest kCapacity bytes while its sequence counts appends rather than bytes. Large patterned
 * strings push the ring past its limit, and the last test follows output from a session into the
 * runtime's records and back out through snapshots.
 */
#include "terminals/runtime/scrollback/scrollback_ring.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "terminals/runtime/records/stored_output.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals::scrollback_ring_test {
namespace {

// Since 31 and 251 share no factor, the bytes run through 251 different values before repeating,
// and the seed shifts the start: byte 0 is 1 for seed 1 and 7 for seed 7. A cut that is off by a
// few bytes, or chunks in the wrong order, therefore fails a comparison.
std::string pattern(std::size_t size, std::size_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed) % 251);
  return out;
}

TEST(ScrollbackOutput, TwoLargeChunksKeepTheNewestMebibyteAndCountTwo) {
  OutputState output;
  const std::string first = pattern(600 * 1024, 1);
  const std::string second = pattern(600 * 1024, 7);
  EXPECT_EQ(append_scrollback(output, first), 1u);
  EXPECT_EQ(append_scrollback(output, second), 2u);

  const std::string expected =
      (first + second).substr(first.size() + second.size() - ScrollbackRing::kCapacity);
  EXPECT_EQ(output.ring.size(), ScrollbackRing::kCapacity);
  EXPECT_EQ(output.ring.contents(), expected);

  // A wrapped ring copies and reads oldest first.
  output.ring.append("tail");
  // The ring is already full, so four new bytes push out the four oldest.
  const std::string wrapped = expected.substr(4) + "tail";
  EXPECT_EQ(clone_scrollback_ring(output.ring).contents(), wrapped);
  EXPECT_EQ(output.ring.contents(), wrapped);
  EXPECT_EQ(ScrollbackRing().contents(), "");
}

TEST(ScrollbackOutput, SequenceCountsEmptyChunksAndSaturatesAtTheTop) {
  OutputState output;
  EXPECT_EQ(append_scrollback(output, ""), 1u);
  EXPECT_TRUE(output.ring.empty());

  // Starting one below the top, "a" reaches the maximum and "b" stays there, yet both bytes still
  // enter the ring.
  output.output_sequence = kMaxOutputSequence - 1;
  EXPECT_EQ(append_scrollback(output, "a"), kMaxOutputSequence);
  EXPECT_EQ(append_scrollback(output, "b"), kMaxOutputSequence);
  EXPECT_EQ(output.output_sequence, kMaxOutputSequence);
  EXPECT_EQ(output.ring.contents(), "ab");
}

TEST(ScrollbackOutput, RingFromStoredBytesKeepsItsNewestMebibyteAndGrowsOn) {
  const std::string stored = pattern(ScrollbackRing::kCapacity + 3, 5);
  ScrollbackRing ring = ScrollbackRing::from_bytes(stored);
  EXPECT_EQ(ring.contents(), stored.substr(3));

  ScrollbackRing small = ScrollbackRing::from_bytes("abc");
  small.append("def");
  EXPECT_EQ(small.contents(), "abcdef");
}

TEST(ScrollbackOutput, StoringASessionCopiesItsOutputAndSnapshotsPreferTheLiveSession) {
  TerminalRuntime runtime(TerminalRuntimeConfig{});
  auto session = std::make_shared<TerminalSession>();
  (void)session->append_output("live", [](std::uint64_t) {});

  EXPECT_EQ(snapshot_terminal_output(runtime, "t1").sequence, 0u);
  EXPECT_EQ(snapshot_terminal_output(runtime, "t1").output, "");

  // The copy is taken between the two appends, so " more" reaches only the session, and snapshots
  // read the copy until the session is registered.
  store_session_output(runtime, "t1", *session);
  (void)session->append_output(" more", [](std::uint64_t) {});
  EXPECT_EQ(runtime.records().stored_output("t1")->ring.contents(), "live");
  EXPECT_EQ(snapshot_terminal_output(runtime, "t1").output, "live");

  runtime.sessions().insert_for_test("t1", session);
  const OutputSnapshot live = snapshot_terminal_output(runtime, "t1");
  EXPECT_EQ(live.output, "live more");
  EXPECT_EQ(live.sequence, 2u);
}

}  // namespace
}  // namespace zentravo::terminals::scrollback_ring_test
