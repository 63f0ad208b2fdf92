#pragma once
// Crash trials: the desktop, run as `zentravo-harness` with stand-in agents that print numbered lines,
// is killed with SIGKILL at chosen moments and started again over the same data folder. After every
// start:
// - no process of a killed run is left (its agents first of all);
// - every terminal whose creation was answered has its record back, and none claims to be running;
// - every terminal's stored output is a prefix of what its agent printed (so it has no gap), holds at
//   least everything an attached window was shown before the kill (the journal is flushed before a
//   chunk is shown), and keeps whatever an earlier start had restored;
// - the start reports no damaged journal: a kill tears at most the frame being written.
//
// The moments come from a seeded generator; ZENTRAVO_TRIAL_SEED repeats a run, and a failure names the
// seed it ran with.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/stand_in_desktop.hpp"

namespace zentravo::terminals::trials {

using nlohmann::json;
using zentravo::testing::eventually;
using zentravo::testing::HarnessSession;
using zentravo::testing::StandInBackend;

// Notes its pid in $TRIAL_PIDS (and the event endpoint's address in $TRIAL_ENDPOINT when given), then
// prints the lines "1" to "$TRIAL_LINES" in bursts of $TRIAL_BURST lines with a short pause after each:
// one line at a time ("trickle") or each burst at once by one program ("flood"). Then it says so in
// $TRIAL_DONE and idles in the same process.
inline constexpr const char* kNumberingAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
echo "$$" >> "$TRIAL_PIDS"
if [ -n "$TRIAL_ENDPOINT" ]; then echo "$ZENTRAVO_TERMINAL_EVENTS_URL" > "$TRIAL_ENDPOINT"; fi
if [ "$TRIAL_MODE" = flood ]; then
  i=0
  while [ "$i" -lt "$TRIAL_LINES" ]; do
    seq $((i+1)) $((i+TRIAL_BURST))
    i=$((i+TRIAL_BURST))
    sleep 0.05
  done
else
  i=1
  while [ "$i" -le "$TRIAL_LINES" ]; do
    echo "$i"
    if [ $((i % TRIAL_BURST)) -eq 0 ]; then sleep 0.02; fi
    i=$((i+1))
  done
fi
echo "$$" >> "$TRIAL_DONE"
exec sleep 300
)SH";

// What every agent prints, as its terminal shows it.
inline std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "\r\n";
  return text;
}

inline std::uint64_t trial_seed() {
  if (const char* given = std::getenv("ZENTRAVO_TRIAL_SEED")) return std::stoull(given);
  return std::random_device{}();
}

// One killed run of the desktop, as the test saw it.
struct KilledRun {
  std::vector<std::string> created;          // terminals whose creation was answered
  std::map<std::string, std::string> shown;  // terminal id -> output an attached window was shown
};

class CrashTrials : public testing::StandInDesktopTest<> {
 protected:
  void SetUp() override {
    install_agents(kNumberingAgent, {projects_});
    std::ofstream(pids_).close();
    std::ofstream(done_).close();
  }

  testing::DesktopEnvironment environment() const {
    return StandInDesktopTest::environment({{"TRIAL_PIDS", pids_.string()},
                                            {"TRIAL_DONE", done_.string()},
                                            {"TRIAL_MODE", mode_},
                                            {"TRIAL_LINES", std::to_string(lines_)},
                                            {"TRIAL_BURST", std::to_string(burst_)},
                                            {"TRIAL_ENDPOINT", endpoint_.string()}});
  }

  // Starts the desktop, binds it and creates `terminals` terminals one after the other, each attached
  // to a window of its own as soon as it exists; `kill_when` is asked every few milliseconds from the
  // start whether the moment has come, and the desktop is killed then (at the latest after 20 s).
  KilledRun run_until_killed(int terminals, const std::function<bool(const KilledRun&)>& kill_when) {
    KilledRun run;
    std::vector<std::string> words = launcher_;
    words.push_back(ZENTRAVO_HARNESS_BIN);
    HarnessSession harness(words[0], environment(), std::vector<std::string>(words.begin() + 1, words.end()));
    EXPECT_TRUE(harness.started());
    std::atomic<bool> killed{false};
    std::mutex progress_lock;  // guards `run` while the killer reads it
    std::jthread killer([&](std::stop_token stop) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < limit) {
        {
          std::lock_guard guard(progress_lock);
          if (kill_when(run)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      harness.send_signal(SIGKILL);
      killed = true;
    });

    if (harness.wait_for([](const json& j) { return j.contains("ready"); }, std::chrono::seconds(20)) &&
        harness
            .call("terminal_bind_principal",
                  {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}})
            .contains("ok")) {
      for (int i = 0; i < terminals && !killed; ++i) {
        const json created = harness.call(
            "terminal_create",
            {{"input", {{"workspaceId", "ws-trials"}, {"provider", "codex"}, {"cwd", projects_.string()}}}});
        if (!created.contains("ok")) break;
        const std::string id = created["ok"]["id"];
        {
          std::lock_guard guard(progress_lock);
          run.created.push_back(id);
        }
        if (on_created_) on_created_(id);
        channels_[id] = static_cast<int>(channels_.size()) + 1;
        harness.send("terminal_attach", {{"terminalId", id}, {"onEvent", {{"__channel", channels_[id]}}}});
      }
    }
    // Everything the desktop printed before its end is read, up to the end of its output.
    harness.wait_for([](const json&) { return false; }, std::chrono::seconds(25));
    killer.join();
    harness.finish(std::chrono::seconds(5));

    for (const std::string& id : run.created) run.shown[id] = shown_output(harness, id);
    return run;
  }

  // The attach snapshot and every later output message of the terminal's window. A message may be
  // printed before the attach's answer (the window is subscribed before the answer is written), so the
  // messages are taken by their sequence, not by where they stand.
  std::string shown_output(const HarnessSession& harness, const std::string& id) const {
    const int channel = channels_.at(id);
    std::optional<std::uint64_t> after;
    std::string bytes;
    for (const json& line : harness.lines()) {
      if (line.contains("ok") && line["ok"].is_object() && line["ok"].contains("outputBase64") &&
          line["ok"].contains("terminal") && line["ok"]["terminal"].value("id", "") == id) {
        bytes = decode_base64(line["ok"]["outputBase64"].get<std::string>()).value();
        after = line["ok"]["sequence"].get<std::uint64_t>();
        break;
      }
    }
    if (!after) return "";
    for (const json& line : harness.lines()) {
      if (!line.contains("channel") || line["channel"] != channel) continue;
      const json& message = line["message"];
      if (message["event"] != "output" || message["data"]["sequence"].get<std::uint64_t>() <= *after)
        continue;
      bytes += decode_base64(message["data"]["dataBase64"].get<std::string>()).value();
    }
    return bytes;
  }

  std::set<pid_t> agent_pids(const std::filesystem::path& file) const {
    std::set<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid; in >> pid;) pids.insert(pid);
    return pids;
  }

  // Starts the desktop again over the same folder and checks what it brought back.
  void restart_and_check(const KilledRun& run) {
    for (const std::string& id : run.created) all_created_.push_back(id);
    zentravo::testing::ProcessOptions options;
    options.env = environment();
    options.limit = std::chrono::seconds(60);
    const auto next = zentravo::testing::run_process({ZENTRAVO_HARNESS_BIN}, options);
    ASSERT_EQ(next.exit_code, 0) << next.err;
    ASSERT_NE(next.out.find("{\"ready\":true}\n"), std::string::npos) << next.out;
    EXPECT_EQ(next.err.find("scrollback journal"), std::string::npos) << next.err;

    // The crash guards stop the killed run's agents and then end themselves.
    const std::string entry = "ZENTRAVO_TEST_MARKER=" + marker_;
    EXPECT_TRUE(eventually([&] { return testing::processes_with_environment(entry).empty(); },
                           std::chrono::seconds(10)))
        << "a process of a killed run is left";
    for (pid_t pid : agent_pids(pids_)) EXPECT_FALSE(zentravo::testing::is_live(pid)) << "agent " << pid;

    auto history = load_terminal_history(data_ / "terminals.json");
    ASSERT_TRUE(history) << history.error().text;
    const std::string printed = numbered_lines(lines_);
    for (const std::string& id : all_created_) {
      SCOPED_TRACE("terminal " + id);
      const auto record = history->records.find(id);
      ASSERT_NE(record, history->records.end()) << "the record is lost";
      EXPECT_NE(record->second.status, TerminalStatus::starting);
      EXPECT_NE(record->second.status, TerminalStatus::running);

      const auto output = history->outputs.find(id);
      const std::string stored = output == history->outputs.end() ? "" : output->second.ring.contents();
      EXPECT_TRUE(printed.starts_with(stored))
          << "stored output is not what the agent printed: " << stored.substr(0, 200);
      if (const auto shown = run.shown.find(id); shown != run.shown.end()) {
        EXPECT_TRUE(stored.starts_with(shown->second))
            << "shown " << shown->second.size() << " bytes, stored " << stored.size();
      }
      if (const auto earlier = restored_.find(id); earlier != restored_.end()) {
        EXPECT_EQ(stored, earlier->second) << "an earlier start's output changed";
      }
      restored_[id] = stored;
    }
    std::ofstream(pids_, std::ios::trunc).close();
    std::ofstream(done_, std::ios::trunc).close();
  }

  std::size_t agents_done() const { return agent_pids(done_).size(); }

  std::uint64_t journal_size(const std::string& id) const {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(data_ / "terminal-scrollback" / (id + ".journal"), ignored);
    return ignored ? 0 : size;
  }

  StandInBackend backend_{[](const std::string& head) { return testing::session_for_good_token(head); }};
  std::filesystem::path pids_ = root_ / "agent-pids";
  std::filesystem::path done_ = root_ / "agents-done";
  std::filesystem::path endpoint_ = root_ / "endpoint-url";
  std::string mode_ = "trickle";
  int lines_ = 3000;
  int burst_ = 150;

  // The harness runs through these words when given (a shell that changes its limits, say).
  std::vector<std::string> launcher_;
  // Called once each terminal's creation is answered, before it is attached.
  std::function<void(const std::string&)> on_created_;
  std::map<std::string, int> channels_;
  std::vector<std::string> all_created_;
  std::map<std::string, std::string> restored_;
  const std::uint64_t seed_ = trial_seed();
  std::mt19937_64 random_{seed_};
};

}  // namespace zentravo::terminals::trials
