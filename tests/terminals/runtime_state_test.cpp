/*
 * Checks terminal runtime state in three parts: the byte ring that holds recent output, the order
 * given to provider events, and the state of a newly built runtime. The ring test keeps a plain
 * string of everything appended and expects the ring to equal the tail of that string. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "terminals/runtime/scrollback/scrollback_ring.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals::runtime_state_test {
namespace {

TEST(ScrollbackRing, KeepsTheNewestMebibyteAcrossWraps) {
  ScrollbackRing ring;
  std::string all;
  // Chunks of awkward sizes, so writes straddle the wrap point.
  for (int i = 0; all.size() < 3 * ScrollbackRing::kCapacity; ++i) {
    // Lengths run from 7919 to 7931 and the letter changes with each chunk, so a misplaced or lost
    // chunk shows in the comparison.
    std::string chunk(static_cast<std::size_t>(7919 + i % 13), static_cast<char>('a' + i % 26));
    ring.append(chunk);
    all += chunk;
    if (i % 97 == 0) {
      const std::size_t keep = std::min(all.size(), ScrollbackRing::kCapacity);
      ASSERT_EQ(ring.contents(), all.substr(all.size() - keep));
    }
  }
  EXPECT_EQ(ring.size(), ScrollbackRing::kCapacity);
  EXPECT_EQ(ring.contents(), all.substr(all.size() - ScrollbackRing::kCapacity));

  // One write larger than the ring keeps only its tail.
  std::string big(ScrollbackRing::kCapacity + 5, 'x');
  big.back() = 'z';
  ring.append(big);
  EXPECT_EQ(ring.contents(), big.substr(5));
}

TEST(TerminalRuntimeState, ProviderEventsSortByOccurredAtAsBytesAndStably) {
  std::vector<ProviderEventEnvelope> events(5);
  // The index becomes the id: 4 is a day earlier, 1 lacks the Z, 0 and 2 are equal, and 3 starts
  // with byte 0xC3, which would sort first if bytes were compared as signed.
  const char* times[] = {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05", "2025-01-02T03:04:05Z", "\xC3\xA9",
                         "2025-01-01T00:00:00Z"};
  for (int i = 0; i < 5; ++i) {
    events[i].id = std::to_string(i);
    events[i].occurred_at = times[i];
  }
  sort_provider_events(events);
  std::string ids;
  for (const auto& e : events) ids += e.id;
  // A prefix sorts first, equal times keep their order, and bytes above 0x7F sort after ASCII.
  EXPECT_EQ(ids, "41023");
}

TEST(TerminalRuntimeState, StartsWithAccessClosedAndEmptyCollections) {
  TerminalRuntimeConfig config;
  config.enabled = true;
  TerminalRuntime runtime(std::move(config));
  EXPECT_TRUE(runtime.enabled);
  const PrincipalSlot::State principal = runtime.principal().state();
  EXPECT_FALSE(principal.access_open);
  EXPECT_FALSE(principal.principal_key);
  EXPECT_FALSE(principal.reservation);
  EXPECT_EQ(current_event_sink(runtime), nullptr);
  for (auto kind : {TransitionKind::context_change, TransitionKind::app_restart, TransitionKind::app_quit}) {
    EXPECT_EQ(parse_transition_kind(transition_kind_text(kind)), kind);
  }
  // Parsing is case-sensitive, and an unknown text gives no value.
  EXPECT_EQ(parse_transition_kind("App_quit"), std::nullopt);
}

}  // namespace
}  // namespace zentravo::terminals::runtime_state_test
