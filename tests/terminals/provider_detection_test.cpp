/*
 * Tests how the search path for terminal agents is put together, how executables are found on it,
 * how a tool is probed for exact resume, and how these results end up in the provider report. The
 * fixture makes a throwaway home folder, and tests write shell scripts into it that play the
 * tools. Most tests hand the search path over as text, while the last three set environment
 * variables first, because the detection functions take just a runtime. Scripts report back
 * through files in that home: pids to check for killed processes, or marker files that show a
 * script was run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/provider_info.hpp"
#include "platform/os/process.hpp"

namespace zentravo::terminals::provider_detection_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Enough for the scripts to find head, tr, sleep and setsid, while agents installed in other
// folders of the test machine stay out of reach.
constexpr const char* kSystemPath = "/usr/bin:/bin";

// A file that cannot be opened reads as empty text, because the iterator over a failed stream
// equals the end iterator at once. TearDown relies on this to treat a missing pid file as nothing
// recorded.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process counts as gone once it is missing from the process table or only a zombie there.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or brackets, so the last
  // closing bracket is the one to look for. In "42 (a) b) Z 1" that is the bracket after b, and
  // the state letter Z lies two characters further on.
  const auto close = line.rfind(')');
  // A line too short to hold a state letter counts as gone as well. The length check has to come
  // before the index.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Polls, because a kill takes effect some time after it is sent. The limit of five seconds is well
// below the 30 seconds the scripts sleep, so a sleep that was not killed cannot end by itself in
// time and pass for a killed one.
bool becomes_gone(pid_t pid) {
  const auto until = steady_clock::now() + std::chrono::seconds(5);
  while (!process_gone(pid)) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A temporary home folder holding stand-in agents: small shell scripts named like the real tools, in
// the per-user install folders. Whatever a script recorded as started is killed at the end, so a
// failing test leaves nothing running.
class StandInAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zentravo-agents-XXXXXX";
    // A fatal failure here keeps the test body from running without a folder of its own.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    for (const char* name : {"tool.pid", "child.pid"}) {
      const std::string text = read_text(home_ / name);
      // Most tests record no pid, and std::stol throws on empty text.
      if (text.empty()) continue;
      const auto pid = static_cast<pid_t>(std::stol(text));
      // Only a stand-in or its sleep: a recorded pid may have been given to another process since.
      const std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
      // The comm file ends in a newline, hence the newline in both names. A script started through
      // its shell line carries its own file name there, so the tool shows up as claude and not as
      // sh.
      if (!process_gone(pid) && (comm == "sleep\n" || comm == "claude\n")) ::kill(pid, SIGKILL);
    }
    // With an error code a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Creates the folders on the way and replaces an earlier script of the same name, which lets a
  // table test rewrite one tool row after row. A mode without execute bits gives a file that is
  // present but cannot be run.
  fs::path write_script(const fs::path& relative, const std::string& body, fs::perms mode = fs::perms(0755)) {
    const fs::path path = home_ / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is closed when this statement ends. Linux refuses to
    // execute a file that is still open for writing.
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
    // Sets the mode outright, so the umask of the test run has no influence.
    fs::permissions(path, mode);
    return path;
  }

  // Search path for this home from PATH and HOME alone: system folders first, then the per-user
  // folders. The process environment is not touched.
  std::string search_path() const {
    return provider_search_path(SearchPathInputs{kSystemPath, home_.string(), std::nullopt, std::nullopt});
  }

  // The script records its own pid, and the pid of a child it leaves behind, in the home folder.
  std::string pid_file(const char* name) const { return (home_ / name).string(); }

  fs::path home_;
};

TEST(ProviderSearchPath, OrderAndDuplicates) {
  const std::string h = "/home/u";
  // The eight per-user folders in the order they must appear. A row whose PATH already names one
  // of them has to spell out its result, since that folder then moves to the front.
  const std::string user = h + "/.local/bin:" + h + "/.cargo/bin:" + h + "/.npm-global/bin:" + h +
                           "/.local/share/pnpm:" + h + "/.volta/bin:" + h + "/.bun/bin:" + h +
                           "/.asdf/shims:" + h + "/.mise/shims";
  // The inputs are PATH, HOME, USERPROFILE and APPDATA, in this order.
  struct Row {
    const char* name;
    SearchPathInputs inputs;
    std::string expected;
  };
  // In the second row PATH splits into four entries. "//opt//tools" equals "/opt/tools/" once
  // repeated and trailing slashes are ignored, so it drops out, and the built-in .cargo/bin gives
  // way to the entry already in PATH. The spelling seen first is kept, with its trailing slash.
  const std::vector<Row> rows = {
      {"path first, then the per-user folders, then APPDATA",
       {"/usr/bin:/bin", h, std::nullopt, "/data"},
       "/usr/bin:/bin:" + user + ":/data/npm"},
      {"a folder spelt twice stays at its first position",
       {"/opt/tools/:/usr/bin://opt//tools:/home/u/.cargo/bin/", h, std::nullopt, std::nullopt},
       "/opt/tools/:/usr/bin:/home/u/.cargo/bin/:" + h + "/.local/bin:" + h + "/.npm-global/bin:" + h +
           "/.local/share/pnpm:" + h + "/.volta/bin:" + h + "/.bun/bin:" + h + "/.asdf/shims:" + h +
           "/.mise/shims"},
      {"letter case counts", {"/Opt:/opt", std::nullopt, std::nullopt, std::nullopt}, "/Opt:/opt"},
      {"an empty entry takes part like any other",
       {"/a::/b:", std::nullopt, std::nullopt, std::nullopt},
       "/a::/b"},
      {"HOME wins over USERPROFILE", {"", h, "/elsewhere", std::nullopt}, user},
      {"USERPROFILE serves without HOME", {std::nullopt, std::nullopt, h, std::nullopt}, user},
      {"an empty HOME adds no folder relative to the working folder", {"/bin", "", h, ""}, "/bin"},
      {"a relative HOME or APPDATA adds no folder relative to the working folder",
       {"/bin", "rel", h, "rel/data"},
       "/bin"},
      {"nor does a relative USERPROFILE", {"/bin", std::nullopt, "./rel", "."}, "/bin"},
      {"nothing set gives empty text", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, ""},
      {"a home folder holding the separator falls back to PATH",
       {"/usr/bin:/usr/bin", "/home/a:b", std::nullopt, std::nullopt},
       "/usr/bin:/usr/bin"},
      {"and to nothing without PATH", {std::nullopt, "/home/a:b", std::nullopt, std::nullopt}, ""},
  };
  // Some rows are easy to misread. "/a::/b:" has two empty entries, and the second goes as a
  // duplicate, which leaves "/a::/b". A HOME that is set but empty or relative still hides a
  // usable USERPROFILE, so no user folder is added. The fallback for a home with a colon returns
  // PATH untouched, duplicates included.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(provider_search_path(row.inputs), row.expected);
  }
  // An empty entry in the middle survives the split, but empty text gives no entries rather than
  // one empty entry.
  EXPECT_EQ(split_search_path("/a::/b"), (std::vector<std::string>{"/a", "", "/b"}));
  EXPECT_TRUE(split_search_path("").empty());
}

TEST_F(StandInAgents, SearchPathListsNodeVersionsAfterTheInstallFolders) {
  fs::create_directories(home_ / ".nvm/versions/node/v20.11.0/bin");
  // Each name under the node folder yields a bin folder without a check of what it is, so this
  // plain file adds an entry too.
  std::ofstream(home_ / ".nvm/versions/node/alias") << "not a folder";
  const auto folders = split_search_path(
      provider_search_path(SearchPathInputs{"/bin", home_.string(), std::nullopt, "/data"}));
  // One folder from PATH, eight per-user folders, two from the Node versions and one from APPDATA
  // make 12. The check is fatal because the lines below index up to 11. Index 0 is /bin, so index
  // 8 is the last of the eight.
  ASSERT_EQ(folders.size(), 1u + 8u + 2u + 1u);
  EXPECT_EQ(folders[8], (home_ / ".mise/shims").string());
  // Compared as a set, because the order in which a directory lists its entries is not fixed.
  const std::set<std::string> versions{folders[9], folders[10]};
  EXPECT_EQ(versions, (std::set<std::string>{(home_ / ".nvm/versions/node/v20.11.0/bin").string(),
                                             (home_ / ".nvm/versions/node/alias/bin").string()}));
  EXPECT_EQ(folders[11], "/data/npm");
}

TEST_F(StandInAgents, InstalledMeansAnExecutableRegularFile) {
  write_script(".local/bin/claude", "exit 0");
  write_script(".cargo/bin/codex", "exit 0", fs::perms(0644));
  // Folders normally carry execute bits, so a test of permissions alone would take this one for a
  // tool.
  fs::create_directories(home_ / ".bun/bin/kimi");
  fs::create_directories(home_ / "elsewhere");
  fs::create_directories(home_ / ".volta/bin");
  fs::create_symlink(home_ / ".local/bin/claude", home_ / ".volta/bin/cursor-agent");
  const std::string path = search_path();
  struct Row {
    std::string name;
    bool found;
  };
  const std::vector<Row> rows = {
      {"claude", true},
      {"codex", false},        // not executable
      {"kimi", false},         // a folder
      {"cursor-agent", true},  // a link to an executable file
      {"", false},
      {"sh", true},                                    // on the inherited PATH
      {(home_ / ".local/bin/claude").string(), true},  // a path is taken as it is
      {(home_ / ".cargo/bin/codex").string(), false},
      {"elsewhere/claude", false},
  };
  // A full path must pass the same file test as a name that is searched for: codex is refused both
  // ways for want of execute bits.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(find_executable_on_path(row.name, path), row.found);
  }
  // The script is still there, but an empty search path holds no folder that leads to it.
  EXPECT_FALSE(find_executable_on_path("claude", ""));
}

// The probe says yes when the tool exits with code 0 and its marker appears on either output
// stream. For claude and cursor the rows use --resume, which for claude must match in case, while
// codex is asked for the word resume in any case.
TEST_F(StandInAgents, ProbeAnswersByExitCodeAndMarker) {
  const std::string path = search_path();
  // About a megabyte on each stream, far more than a pipe buffer holds, before the marker.
  const std::string huge = "head -c 1000000 /dev/zero | tr '\\0' x; echo; ";
  struct Row {
    const char* name;
    TerminalProvider provider;
    const char* file;
    std::string body;
    bool expected;
  };
  // A bracket test that fails skips the echo and leaves a non-zero exit code, so wrong arguments
  // or a wrong PATH cost the row both marker and code. In the row on input, read fails at once at
  // the end of the null device; exit code 3 would mean that something was there to read.
  const std::vector<Row> rows = {
      {"claude marker", TerminalProvider::claude_code, ".local/bin/claude", "echo '  --resume <id>'", true},
      {"claude marker on standard error", TerminalProvider::claude_code, ".local/bin/claude",
       "echo --resume >&2", true},
      {"claude marker in capitals", TerminalProvider::claude_code, ".local/bin/claude", "echo --RESUME",
       false},
      {"marker with exit code 1", TerminalProvider::claude_code, ".local/bin/claude", "echo --resume; exit 1",
       false},
      {"killed by a signal", TerminalProvider::claude_code, ".local/bin/claude", "echo --resume; kill -9 $$",
       false},
      {"codex marker in any case, asked with resume --help", TerminalProvider::codex, ".cargo/bin/codex",
       "[ \"$#:$1:$2\" = '2:resume:--help' ] && echo 'RESUME a session'", true},
      {"codex without the marker", TerminalProvider::codex, ".cargo/bin/codex", "echo usage", false},
      {"cursor asked with --help", TerminalProvider::cursor, ".npm-global/bin/cursor-agent",
       "[ \"$#:$1\" = '1:--help' ] && echo --resume", true},
      {"input is the null device and PATH the search path", TerminalProvider::cursor,
       ".npm-global/bin/cursor-agent",
       "if read line; then exit 3; fi; [ \"$PATH\" = '" + path + "' ] && echo --resume", true},
      {"a help text larger than a pipe buffer", TerminalProvider::cursor, ".npm-global/bin/cursor-agent",
       huge + "{ " + huge + "} >&2; echo --resume", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows for one provider share a file name, so each write replaces the script of the row
    // before.
    write_script(row.file, row.body);
    EXPECT_EQ(probe_exact_resume_support(row.provider, path), row.expected);
  }
  // A tool the search path does not reach cannot be started.
  EXPECT_FALSE(probe_exact_resume_support(TerminalProvider::claude_code, kSystemPath));
}

TEST_F(StandInAgents, ToolThatNeverExitsIsKilledWithEverythingItStarted) {
  // The marker is printed before the wait, so the text is there and only the missing exit can make
  // the answer false. A non-interactive shell keeps its background job in its own process group,
  // which is why ending the group reaches the sleep too.
  write_script(".local/bin/claude", "echo $$ > " + pid_file("tool.pid") + "; sleep 30 & echo $! > " +
                                        pid_file("child.pid") + "; echo --resume; wait");
  const auto started = steady_clock::now();
  EXPECT_FALSE(probe_exact_resume_support(TerminalProvider::claude_code, search_path(), {milliseconds(500)}));
  // Five seconds lies between the deadline of half a second and the sleep of 30: slow machines
  // pass, a probe that waits for the sleep does not.
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
  for (const char* name : {"tool.pid", "child.pid"}) {
    SCOPED_TRACE(name);
    const std::string text = read_text(home_ / name);
    // Shows that the script got far enough to record the pid, and guards std::stol against empty
    // text.
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(becomes_gone(static_cast<pid_t>(std::stol(text))));
  }
}

// The background job does not lead a process group, so setsid becomes sleep without forking, and
// $! still names the process that TearDown has to end.
TEST_F(StandInAgents, ToolThatLeavesItsPipesToAnEscapedChildStillAnswers) {
  // A child in a session of its own is out of the tool's group's reach; the probe still ends on time.
  write_script(".local/bin/claude", "echo --resume; setsid sleep 30 & echo $! > " + pid_file("child.pid"));
  const auto started = steady_clock::now();
  // The sleep inherits both output streams, so their end does not come before the deadline. The
  // answer rests on the exit code and on the text received until then.
  EXPECT_TRUE(probe_exact_resume_support(TerminalProvider::claude_code, search_path(), {milliseconds(500)}));
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(StandInAgents, ToolThatLeavesItsPipesToAChildAnswersAtTheDeadline) {
  // The tool ends at once, but what it started keeps standard output open: waiting for the end of the
  // output would wait for that child.
  write_script(".local/bin/claude", "echo --resume; sleep 30 & echo $! > " + pid_file("child.pid"));
  const auto started = steady_clock::now();
  EXPECT_TRUE(probe_exact_resume_support(TerminalProvider::claude_code, search_path(), {milliseconds(500)}));
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
  // Here the sleep stays in the tool's process group, so it must be gone after the probe even
  // though the tool itself ended well and the answer was yes.
  const std::string text = read_text(home_ / "child.pid");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(becomes_gone(static_cast<pid_t>(std::stol(text))));
}

// Sets variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before the change, since setenv may invalidate the
    // pointer from getenv. A variable that was not set is saved as nullopt, so it is later removed
    // rather than left empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  ~ScopedEnvironment() {
    // Goes from last to first. If PATH was set twice, the second entry holds the first test value
    // and the first entry the original, so the original must be applied last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes a runtime for the two guards that detection checks: the enabled flag goes into the config,
// and bound decides whether the seeded principal has its first value or lacks it.
std::unique_ptr<TerminalRuntime> bound_runtime(bool enabled, bool bound) {
  TerminalRuntimeConfig config;
  config.enabled = enabled;
  auto runtime = std::make_unique<TerminalRuntime>(std::move(config));
  runtime->principal().seed_for_test(
      {bound ? std::optional<std::string>(R"(["http://127.0.0.1:1","user"])") : std::nullopt, std::nullopt,
       true});
  return runtime;
}

TEST_F(StandInAgents, DetectsTheFourAgentsInThePerUserFolders) {
  write_script(".local/bin/claude", "echo --resume");
  // Placed in a Node version folder alone, so finding it shows that those folders are searched.
  write_script(".nvm/versions/node/v20.11.0/bin/codex", "echo Resume");
  // Prints the marker but exits with code 2, so cursor counts as installed without exact resume.
  write_script(".cargo/bin/cursor-agent", "echo --resume; exit 2");
  write_script(".bun/bin/kimi", "echo ran > " + (home_ / "kimi-ran").string() + "; echo --resume");
  // Declared before the runtime, so the runtime is destroyed first and the variables are put back
  // afterwards.
  ScopedEnvironment env;
  env.set("PATH", kSystemPath);
  env.set("HOME", home_.string());
  env.set("USERPROFILE", std::nullopt);
  env.set("APPDATA", std::nullopt);

  auto runtime = bound_runtime(true, true);
  const auto json = commands::collect_provider_info(*runtime);
  ASSERT_TRUE(json) << json.error().text;
  // Compares the whole text, which also fixes the order of the providers and of the fields.
  EXPECT_EQ(*json,
            R"([{"provider":"claude-code","label":"Claude Code","executable":"claude","installed":true,)"
            R"("supportsExactResume":true,"eventBridgeReady":true},)"
            R"({"provider":"codex","label":"Codex","executable":"codex","installed":true,)"
            R"("supportsExactResume":true,"eventBridgeReady":true},)"
            R"({"provider":"cursor","label":"Cursor","executable":"cursor-agent","installed":true,)"
            R"("supportsExactResume":false,"eventBridgeReady":true},)"
            R"({"provider":"kimi-code","label":"Kimi Code","executable":"kimi","installed":true,)"
            R"("supportsExactResume":false,"eventBridgeReady":true}])");
  // Kimi is reported as installed without exact resume, and the missing file shows that this
  // answer was reached without starting the tool.
  EXPECT_FALSE(fs::exists(home_ / "kimi-ran"));
}

TEST_F(StandInAgents, NothingInstalledStillReportsFourAgents) {
  ScopedEnvironment env;
  // Pointing PATH at the empty home shuts out the system folders, so a tool installed there cannot
  // be found.
  env.set("PATH", home_.string());
  env.set("HOME", home_.string());
  auto runtime = bound_runtime(true, true);
  const auto infos = commands::detect_providers(*runtime);
  ASSERT_TRUE(infos) << infos.error().text;
  ASSERT_EQ(infos->size(), 4u);
  for (const auto& info : *infos) {
    SCOPED_TRACE(info.provider);
    EXPECT_FALSE(info.installed || info.supports_exact_resume || info.event_bridge_ready);
  }
}

TEST_F(StandInAgents, GuardsComeBeforeAnyProbe) {
  write_script(".local/bin/claude", "echo ran > " + (home_ / "claude-ran").string());
  ScopedEnvironment env;
  env.set("PATH", kSystemPath);
  env.set("HOME", home_.string());
  struct Row {
    bool enabled;
    bool bound;
    std::string error;
  };
  // Each row breaks one guard and leaves the other intact, so the error text tells which one
  // stopped the call.
  for (const Row& row : std::vector<Row>{{false, true,
                                          "desktop terminals are disabled for this build; enable the "
                                          "internal terminal prototype explicitly"},
                                         {true, false, "no authenticated terminal principal is bound"}}) {
    SCOPED_TRACE(row.error);
    auto runtime = bound_runtime(row.enabled, row.bound);
    const auto infos = commands::detect_providers(*runtime);
    ASSERT_FALSE(infos);
    EXPECT_EQ(infos.error().text, row.error);
  }
  // One check after both rows is enough: a file left by either run would still be there.
  EXPECT_FALSE(fs::exists(home_ / "claude-ran"));
}

}  // namespace
}  // namespace zentravo::terminals::provider_detection_test
