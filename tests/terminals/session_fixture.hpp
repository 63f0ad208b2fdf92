/*
 * Gives each test its own directory tree, environment and TerminalRuntime, then takes them down
 * again. SetUp changes PATH, HOME and the marker before any launch, because children get the
 * environment as it stands when they start; a test sets other STANDIN values between SetUp and its
 * launch. Channels made by the fixture all lead to one collector, which the test reads back.
 * TearDown settles the runtime first, and only then kills by marker and restores the environment.
 */
#pragma once
// Live sessions for the runtime tests: stand-in agents (shell scripts named claude, codex, cursor-agent
// and kimi, first on PATH, with a temporary HOME) launched through the real supervisor and crash
// watchdog of the desktop executable; a front end that collects attach-channel messages; and a sweep
// that kills whatever a test left behind, found by a marker in the environment every process of the
// test inherits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "platform/desktop/ipc.hpp"
#include "support/subprocess.hpp"
#include "terminals/helper_processes.hpp"
#include "terminals/runtime/terminal_runtime.hpp"
#include "terminals/runtime/transitions/transition_executor.hpp"

namespace zentravo::terminals::testing {

// One attach channel's messages, in the order the runtime sent them.
class CollectingFrontend final : public platform::Frontend {
 public:
  void emit_event(const std::string&, const std::string&) override {}
  void send_channel(std::uint64_t, std::uint64_t, const std::string& message_json) override {
    std::lock_guard guard(lock_);
    // Parsing comes first: malformed JSON throws before either vector grows, so the two keep
    // matching indexes. The raw text is kept too because a parsed object no longer shows the exact
    // text that the exit test compares.
    messages_.push_back(nlohmann::json::parse(message_json));
    raw_.push_back(message_json);
  }
  std::vector<nlohmann::json> messages() {
    std::lock_guard guard(lock_);
    return messages_;
  }
  std::vector<std::string> raw() {
    std::lock_guard guard(lock_);
    return raw_;
  }
  // The output messages' bytes after `after`, in order; `sequences` gets their sequences.
  std::string output_after(std::uint64_t after, std::vector<std::uint64_t>* sequences = nullptr) {
    std::string bytes;
    for (const auto& m : messages()) {
      if (m["event"] != "output") continue;
      const auto sequence = m["data"]["sequence"].get<std::uint64_t>();
      // Recorded before the skip, so the caller also sees sequences it gets no bytes for: with
      // `after` 5 and messages 4, 5 and 6, `sequences` gets all three but only the bytes of 6 are
      // returned.
      if (sequences) sequences->push_back(sequence);
      if (sequence <= after) continue;
      bytes += decode_base64(m["data"]["dataBase64"].get<std::string>()).value();
    }
    return bytes;
  }

 private:
  std::mutex lock_;
  std::vector<nlohmann::json> messages_;
  std::vector<std::string> raw_;
};

// Every stand-in agent runs this script: $STANDIN_MODE picks what it does.
inline constexpr const char* kStandInAgent = R"(#!/bin/sh
case "$STANDIN_MODE" in
  lines)
    i=1
    while [ "$i" -le "$STANDIN_LINES" ]; do echo "line $i of the agent output"; i=$((i+1)); done
    echo "END-OF-OUTPUT"
    if [ -n "$STANDIN_EXIT" ]; then exit "$STANDIN_EXIT"; fi
    exec sleep 300 ;;
  signal)
    echo "ending by signal"
    kill -TERM $$ ;;
  orphan)
    (trap '' HUP; exec sleep 300) &
    echo "leaving a child behind"
    exit "$STANDIN_EXIT" ;;
  tree)
    sleep 300 &
    echo "tree started"
    exec sleep 300 ;;
  echo)
    read line
    echo "got:$line"
    exec sleep 300 ;;
  *)
    echo "ready"
    exec sleep 300 ;;
esac
)";

inline void write_executable(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement; Linux refuses to execute a file
  // still open for writing.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Processes whose environment holds `entry`.
inline std::vector<pid_t> processes_with_environment(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* e = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    // Names that aren't numbers, such as "self", give 0 from atol and drop out here along with
    // process 1. The test process is left out because TearDown kills what this returns.
    if (pid <= 1 || pid == getpid() || !zentravo::testing::is_live(pid)) continue;
    const std::string env = zentravo::testing::read_text_file("/proc/" + std::to_string(pid) + "/environ");
    // Entries in environ end in NUL, so matching through it keeps a value from matching a longer
    // one that begins the same way; ends_with covers a final entry without the NUL.
    if (env.find(entry + '\0') != std::string::npos || env.ends_with(entry)) found.push_back(pid);
  }
  closedir(dir);
  return found;
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = getenv_copy("PATH");
    saved_home_ = getenv_copy("HOME");
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(journals_);
    for (const char* name : {"claude", "codex", "cursor-agent"}) write_executable(bin_ / name, kStandInAgent);
    ::setenv("PATH", (bin_.string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("ZENTRAVO_TEST_MARKER", marker_.c_str(), 1);
    ::setenv("STANDIN_MODE", "idle", 1);

    TerminalRuntimeConfig config;
    config.enabled = true;
    config.terminal_device_id = "device-1";
    config.history_path = root_ / "terminals.json";
    config.journal_folder = journals_;
    config.supervisor_executable = ZENTRAVO_DESKTOP_BIN;
    runtime_ = std::make_shared<TerminalRuntime>(std::move(config));
    // Matches the default scope of make_record, so a context change stops those terminals and
    // leaves ones made for another scope running.
    runtime_->principal().seed_for_test({"scope-1", std::nullopt, true});
  }

  void TearDown() override {
    // Stop whatever still runs the way quitting does, then kill anything that got away.
    {
      // Exit watchers wait for this lock, so it is held only while settling and released at the
      // end of the block, before the wait below.
      const auto operation = runtime_->begin_operation();
      (void)settle_terminals_for_transition(*runtime_, std::nullopt, TerminalStopReason::stopped_by_app_quit);
    }
    const std::string entry = "ZENTRAVO_TEST_MARKER=" + marker_;
    zentravo::testing::eventually([&] { return processes_with_environment(entry).empty(); },
                                  std::chrono::seconds(10));
    for (pid_t pid : processes_with_environment(entry)) ::kill(pid, SIGKILL);
    restore("PATH", saved_path_);
    restore("HOME", saved_home_);
    ::unsetenv("ZENTRAVO_TEST_MARKER");
    ::unsetenv("STANDIN_MODE");
    ::unsetenv("STANDIN_LINES");
    ::unsetenv("STANDIN_EXIT");
  }

  TerminalRecord make_record(TerminalProvider provider = TerminalProvider::codex,
                             std::string scope = "scope-1") {
    // The record is only built, not stored; a launch or records().put brings it into the runtime.
    // A new id per call keeps journal files, which are named after it, apart.
    TerminalRecord r;
    r.id = new_uuid_v4();
    r.scope_id = std::move(scope);
    r.device_id = "device-1";
    r.workspace_id = "ws";
    r.channel_id = "ch";
    r.title = "Build";
    r.provider = provider;
    r.cwd = work_.string();
    r.status = TerminalStatus::starting;
    r.created_at = 1;
    r.updated_at = 1;
    return r;
  }

  // Live processes started for this test: each inherits its marker.
  std::vector<pid_t> processes_of_test() {
    return processes_with_environment("ZENTRAVO_TEST_MARKER=" + marker_);
  }

  // A provider event of the terminal in the recent ring, the open events and the received ring.
  void add_event(const std::string& event_id, const TerminalRecord& record) {
    ProviderEventEnvelope event;
    event.id = event_id;
    event.terminal.id = record.id;
    event.terminal.scope_id = record.scope_id;
    runtime_->questions().seed_recent_for_test(event);
    runtime_->questions().seed_open_for_test(event);
    runtime_->questions().seed_received_for_test(record.id, event_id);
  }

  std::optional<TerminalRecord> stored(const std::string& id) { return clone_terminal_record(*runtime_, id); }

  std::shared_ptr<TerminalSession> session_of(const std::string& id) { return runtime_->sessions().find(id); }

  std::shared_ptr<platform::Frontend> frontend_ = std::make_shared<CollectingFrontend>();
  CollectingFrontend& collected() { return static_cast<CollectingFrontend&>(*frontend_); }
  // Ids start at 1 and rise with each call, but the collector ignores them, so messages of several
  // channels end up in one list.
  platform::Channel channel() { return platform::Channel(frontend_, ++channel_ids_); }

  // Declared ahead of the paths, which are built from it in this order, and of runtime_, so on
  // destruction the fixture lets go of the runtime before the directory object.
  zentravo::testing::TempDir dir_;
  std::filesystem::path root_{dir_.path()};
  std::filesystem::path bin_ = root_ / "bin";
  std::filesystem::path home_ = root_ / "home";
  std::filesystem::path work_ = root_ / "work";
  std::filesystem::path journals_ = root_ / "terminal-scrollback";
  std::string marker_ = new_uuid_v4();
  std::shared_ptr<TerminalRuntime> runtime_;

 private:
  // Copies the text, as a later setenv may invalidate the pointer from getenv; nullopt means the
  // variable was unset, and restore then unsets it rather than leaving it empty.
  static std::optional<std::string> getenv_copy(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::uint64_t channel_ids_ = 0;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_home_;
};

}  // namespace zentravo::terminals::testing
