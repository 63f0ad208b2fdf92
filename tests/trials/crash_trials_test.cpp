// The desktop killed at random moments, and inside a batch of the output pump's group commit.
#include "trials/crash_trials.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace zentravo::terminals::trials {
namespace {

// Kills at random moments from the desktop's start to well after its agents finished printing: during
// the start, between creations, while output pours in and once it has stopped.
TEST_F(CrashTrials, KillsAtRandomMomentsLoseNothingThatWasShown) {
  SCOPED_TRACE("seed " + std::to_string(seed_) + " (ZENTRAVO_TRIAL_SEED repeats it)");
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(random_));
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay.count()) +
                 " ms");
    const auto start = std::chrono::steady_clock::now();
    const KilledRun run = run_until_killed(
        3, [&](const KilledRun&) { return std::chrono::steady_clock::now() - start >= delay; });
    restart_and_check(run);
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

// Kills while one agent floods its terminal, so the output pump is committing batches of many chunks
// under one flush: each kill comes once the journal has passed a random size, before the agent is done.
TEST_F(CrashTrials, AKillInsideAGroupCommittedBatchLosesNothingThatWasShown) {
  SCOPED_TRACE("seed " + std::to_string(seed_) + " (ZENTRAVO_TRIAL_SEED repeats it)");
  mode_ = "flood";
  lines_ = 100000;  // under the ring's megabyte, so what is stored is a prefix of what was printed
  burst_ = 10000;   // each burst takes several reads of the terminal, and the pump commits them together
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t threshold =
        std::uniform_int_distribution<std::uint64_t>(64 * 1024, 400 * 1024)(random_);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed past " + std::to_string(threshold) + " bytes");
    bool reached = false;
    std::size_t done_at_kill = 0;
    const KilledRun run = run_until_killed(1, [&](const KilledRun& progress) {
      if (progress.created.empty() || journal_size(progress.created[0]) < threshold) return false;
      done_at_kill = agents_done();
      reached = true;
      return true;
    });
    ASSERT_EQ(run.created.size(), 1u);
    ASSERT_TRUE(reached) << "the journal never reached " << threshold << " bytes";
    EXPECT_EQ(done_at_kill, 0u) << "the agent had finished printing before the kill";
    restart_and_check(run);
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

}  // namespace
}  // namespace zentravo::terminals::trials
