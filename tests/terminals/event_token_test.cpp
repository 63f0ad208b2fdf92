// The endpoint's bearer check: only the whole token matches, and a wrong guess takes as long wherever it
// parts from the right one, so timing the endpoint cannot recover a token byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "terminals/runtime/sessions/live_sessions.hpp"

namespace zentravo::terminals::event_token_test {
namespace {

TEST(EventToken, OnlyTheWholeTokenMatches) {
  LiveSessions sessions;
  sessions.set_token_for_test("term-1", "tok-secret");
  const struct {
    std::string terminal;
    std::string presented;
    bool matches;
  } cases[] = {
      {"term-1", "tok-secret", true},
      {"term-1", "Tok-secret", false},   // first byte differs
      {"term-1", "tok-secreT", false},   // last byte differs
      {"term-1", "tok-secre", false},    // a right prefix
      {"term-1", "tok-secret-", false},  // the right token and more
      {"term-1", std::string("tok-secret\0", 11), false},
      {"term-1", "", false},
      {"term-2", "tok-secret", false},  // another terminal's id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal + " / " + c.presented);
    EXPECT_EQ(sessions.token_matches(c.terminal, c.presented), c.matches);
  }
}

TEST(EventToken, AWrongGuessTakesAsLongWhereverItParts) {
  // A long token makes the comparison itself dominate the map look-up around it.
  const std::string token(4 << 20, 'k');
  LiveSessions sessions;
  sessions.set_token_for_test("term-1", token);
  std::string wrong_first = token;
  wrong_first.front() = 'x';
  std::string wrong_last = token;
  wrong_last.back() = 'x';

  using Clock = std::chrono::steady_clock;
  const auto time_of = [&](const std::string& guess) {
    const auto start = Clock::now();
    EXPECT_FALSE(sessions.token_matches("term-1", guess));
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Interleaved rounds and medians, so a busy machine slows both kinds alike.
  std::vector<double> first;
  std::vector<double> last;
  for (int round = 0; round < 21; ++round) {
    first.push_back(time_of(wrong_first));
    last.push_back(time_of(wrong_last));
  }
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  // An early exit answers the first guess in nanoseconds and the second only after reading 4 MiB.
  EXPECT_GT(median(first), 0.5 * median(last)) << "first " << median(first) << " s, last " << median(last);
}

}  // namespace
}  // namespace zentravo::terminals::event_token_test
