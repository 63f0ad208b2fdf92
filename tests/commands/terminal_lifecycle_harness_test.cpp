// Listing and the lifecycle of existing terminals through `zentravo-harness`: records seeded into
// terminals.json before the desktop starts (other principals, other devices, stale leftovers of a crashed
// run) and stand-in agents that record how they were started.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/terminal_runtime.hpp"
#include "terminals/spawned_process.hpp"
#include "terminals/stand_in_desktop.hpp"
#include "terminals/watchdog/process_identity.hpp"

namespace zentravo::commands::terminal_lifecycle_harness_test {
namespace {

using namespace terminals;

using nlohmann::json;
using zentravo::testing::eventually;
using zentravo::testing::read_text_file;
using zentravo::testing::StandInBackend;

// Answers the resume probe; otherwise appends "PID ARGS" to $STANDIN_RECORD and idles.
constexpr const char* kAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
echo "$$ $*" >> "$STANDIN_RECORD"
echo ready
exec sleep 300
)SH";

// Seeded terminal ids are UUIDs, as every launch demands; the name says which record in a failure.
std::string uuid_named(const std::string& name) {
  // A name's position becomes the last group of its id: "older" is 0 and ends in 000000000000,
  // "claude" is 11 and ends in 000000000011. Adding a name in the middle shifts the ids after it.
  static const std::vector<std::string> names = {
      "older",         "newer",          "other-workspace", "other-principal", "other-device",
      "left-behind",   "still-stopping", "legacy",          "stopped",         "resumable",
      "unestablished", "claude",         "nobody"};
  // A name missing from the list gets the position past the end, so all such names would share one
  // id. Add new names to the list first.
  const auto at = std::find(names.begin(), names.end(), name) - names.begin();
  // The fixed part has 24 characters and the padded number 12, which with the closing null fills
  // the 37 bytes.
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", static_cast<int>(at));
  return text;
}

// Written to the data folder before the desktop starts and carried by the seeded records, so that
// they count as this device's own.
constexpr const char* kDeviceId = "5b0d8a52-3c1e-4a53-9a57-3f1f2d0c7e11";

// Each test seeds its records through start(), which may run only after SetUp has installed the
// agents and the device id. From then on the test talks to the desktop through harness calls
// alone.
class TerminalLifecycleHarness : public terminals::testing::StandInDesktopTest<> {
 protected:
  void SetUp() override {
    install_agents(kAgent, {work_});
    // The temporary stream closes at the end of the statement, so the id is on disk before a test
    // starts the desktop.
    std::ofstream(data_ / "terminal-device-id") << kDeviceId;
  }

  // Writes the seeded records, starts the desktop and binds the principal whose key is `key()`.
  void start(const std::vector<TerminalRecord>& seeded) {
    // This runtime launches nothing. It only holds the records so that save_terminal_history
    // writes them in the format the desktop reads.
    TerminalRuntimeConfig config;
    config.history_path = data_ / "terminals.json";
    for (const TerminalRecord& r : seeded) config.records.emplace(r.id, r);
    TerminalRuntime writer(std::move(config));
    ASSERT_TRUE(save_terminal_history(writer));

    // The history must be saved by now, because the desktop takes its records from it at startup.
    // The wrapper is needed since a fatal failure inside a helper ends only that helper.
    ASSERT_NO_FATAL_FAILURE(start_harness({{"STANDIN_RECORD", record_.string()}}));
    // The address is bound with a trailing slash, while the expected key has none, so the slash
    // must be dropped when the key is made.
    const json bound = harness_->call("terminal_bind_principal",
                                      {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}});
    ASSERT_EQ(bound["ok"]["scopeId"], key()) << bound;
  }

  // The key is the text of a JSON array holding the backend's origin and the user id. Seeded
  // records must carry exactly this text to belong to the bound principal.
  std::string key() const { return "[\"" + backend_.origin() + "\",\"user-1\"]"; }

  // A stopped codex work terminal of the bound principal on this device.
  TerminalRecord seed(const std::string& id, std::uint64_t created, std::uint64_t updated) const {
    TerminalRecord r;
    r.id = uuid_named(id);
    r.scope_id = key();
    r.device_id = kDeviceId;
    r.workspace_id = "ws-1";
    r.channel_id = "terminal:" + r.id;
    r.title = "Codex";
    r.provider = TerminalProvider::codex;
    r.cwd = work_.string();
    r.status = TerminalStatus::stopped;
    r.launch_guard_version = 1;
    r.created_at = created;
    r.updated_at = updated;
    return r;
  }

  // Keeps the order of the answer, so comparisons also check the sorting. A refusal has no "ok"
  // and comes out as an empty list, just like an answer with no terminals.
  static std::vector<std::string> ids_of(const json& answer) {
    std::vector<std::string> ids;
    for (const json& t : answer.value("ok", json::array())) ids.push_back(t["id"]);
    return ids;
  }

  // The agents started so far, one "PID ARGS" line each.
  std::vector<std::string> agent_starts() const {
    // The file is read afresh on each call, so this can be polled while agents are still starting.
    std::vector<std::string> starts;
    std::istringstream in(read_text_file(record_.string()));
    for (std::string line; std::getline(in, line);) starts.push_back(line);
    return starts;
  }

  StandInBackend backend_{
      [](const std::string& head) { return terminals::testing::session_for_good_token(head); }};
  std::filesystem::path work_ = home_ / "project";
  std::filesystem::path record_ = root_ / "started";
};

TEST_F(TerminalLifecycleHarness, ListsOnlyTheCallersTerminalsOfAWorkspaceAndWhatStillRuns) {
  TerminalRecord older = seed("older", 10, 100);
  TerminalRecord newer = seed("newer", 20, 300);
  // An archived terminal still belongs in the workspace list, though not among the running ones.
  newer.status = TerminalStatus::archived;
  TerminalRecord other_workspace = seed("other-workspace", 30, 200);
  other_workspace.workspace_id = "ws-2";
  TerminalRecord other_principal = seed("other-principal", 40, 200);
  // Here both the origin and the user differ from the bound principal.
  other_principal.scope_id = "[\"http://127.0.0.1:1\",\"user-2\"]";
  TerminalRecord other_device = seed("other-device", 50, 200);
  other_device.device_id = "6c1e9b63-4d2f-4b64-8b68-402f3e1d8f22";
  // Left "running" by a crashed run of a version that kept no process identity: recovery makes it unknown
  // (touching its updatedAt), and it counts as running because nothing proves its process gone.
  zentravo::testing::SpawnedProcess old_process({"/bin/sleep", "60"});
  TerminalRecord left_behind = seed("left-behind", 5, 150);
  left_behind.status = TerminalStatus::running;
  left_behind.process_id = old_process.id();
  left_behind.launch_guard_version = 0;
  start({older, newer, other_workspace, other_principal, other_device, left_behind});

  // The latest update comes first. "left-behind" was seeded with 150, below the 300 of "newer",
  // but recovery has just updated it and so moves it to the top.
  EXPECT_EQ(ids_of(harness_->call("terminal_list", {{"workspaceId", " ws-1 "}})),
            (std::vector<std::string>{uuid_named("left-behind"), uuid_named("newer"), uuid_named("older")}));
  EXPECT_EQ(harness_->call("terminal_list", {{"workspaceId", " "}})["err"], "workspace ID is required");

  // Created in a third workspace, to show that the running list is not limited to one workspace as
  // the other list is.
  const json created =
      harness_->call("terminal_create",
                     {{"input", {{"workspaceId", "ws-3"}, {"provider", "codex"}, {"cwd", work_.string()}}}});
  ASSERT_TRUE(created.contains("ok")) << created;
  EXPECT_EQ(ids_of(harness_->call("terminal_running")),
            (std::vector<std::string>{uuid_named("left-behind"), created["ok"]["id"].get<std::string>()}));

  // Without a principal nothing of the caller's can be running, and listing a workspace is refused.
  ASSERT_EQ(harness_->call("terminal_clear_principal")["ok"], nullptr);
  // The fallback is null and not an empty array, so a refusal can't pass for an empty list.
  EXPECT_EQ(harness_->call("terminal_running").value("ok", json()), json::array());
  EXPECT_EQ(harness_->call("terminal_list", {{"workspaceId", "ws-1"}})["err"],
            "terminal access is paused during the account transition");
}

TEST_F(TerminalLifecycleHarness, AStaleRecordIsRefusedUntilDiscardedOnceItsTreeIsGone) {
  zentravo::testing::SpawnedProcess old_tree({"/bin/sleep", "60"});
  // Taken while the process is alive, so the record identifies this very process and not just a
  // number that could be reused.
  auto identity = query_process_identity(old_tree.id());
  ASSERT_TRUE(identity);
  TerminalRecord still_stopping = seed("still-stopping", 1, 1);
  still_stopping.status = TerminalStatus::running;
  still_stopping.process_identity = *identity;
  // Points at the same live process as the record before, but by process id only, which proves
  // nothing about which process it was.
  TerminalRecord legacy = seed("legacy", 2, 2);
  legacy.status = TerminalStatus::running;
  legacy.process_id = old_tree.id();
  legacy.launch_guard_version = 0;
  TerminalRecord stopped = seed("stopped", 3, 3);
  start({still_stopping, legacy, stopped});

  const json listed = harness_->call("terminal_list", {{"workspaceId", "ws-1"}});
  ASSERT_EQ(listed["ok"].size(), 3u) << listed;
  // Recovery turns both records seeded as running into unknown ones and leaves the stopped one as
  // it was.
  for (const json& t : listed["ok"]) {
    EXPECT_EQ(t["status"], t["id"] == uuid_named("stopped") ? "stopped" : "unknown") << t;
  }

  const std::string cannot_prove =
      "Zentravo cannot prove how this stale terminal stopped; use the explicit discard-and-start-new "
      "recovery";
  const std::string still_live =
      "the original terminal process identity is still live; wait for its watchdog before discarding";
  // An unknown terminal can't be reopened, started anew or archived. Discarding is the way out,
  // but it needs an unknown record whose identified process is gone. "nobody" has an id but was
  // never seeded.
  const std::vector<std::tuple<std::string, std::string, std::string>> refusals = {
      {"terminal_reopen", "legacy", cannot_prove},
      {"terminal_start_new", "legacy", cannot_prove},
      {"terminal_archive", "still-stopping", cannot_prove},
      {"terminal_discard_unknown", "stopped", "only an unknown stale terminal can be discarded"},
      {"terminal_discard_unknown", "still-stopping", still_live},
      {"terminal_discard_unknown", "nobody", "terminal not found"},
  };
  for (const auto& [command, name, text] : refusals) {
    SCOPED_TRACE(command + " " + name);
    EXPECT_EQ(harness_->call(command, {{"terminalId", uuid_named(name)}})["err"], text);
  }

  ::kill(old_tree.pid(), SIGKILL);
  // A killed child stays in the process table until its parent collects it, so without this step
  // the process would not be fully gone when the discards run.
  old_tree.reap();
  // Remembers how much the desktop had sent so far, so the check at the end covers only what
  // follows.
  const std::size_t before_discard = harness_->lines().size();
  for (const char* name : {"legacy", "still-stopping"}) {
    EXPECT_EQ(harness_->call("terminal_discard_unknown", {{"terminalId", uuid_named(name)}})["ok"], nullptr)
        << name;
  }
  EXPECT_EQ(ids_of(harness_->call("terminal_list", {{"workspaceId", "ws-1"}})),
            (std::vector<std::string>{uuid_named("stopped")}));
  // Read from disk, to show that the discards were saved and not just dropped from memory.
  auto saved = load_terminal_history(data_ / "terminals.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->records.size(), 1u);
  // A discarded record is gone, so no change event may be sent for it.
  for (std::size_t i = before_discard; i < harness_->lines().size(); ++i) {
    EXPECT_NE(harness_->lines()[i].value("event", ""), "zentravo-terminal-changed") << harness_->lines()[i];
  }
}

TEST_F(TerminalLifecycleHarness, ReopenResumesOnlyAnEstablishedSessionAndArchiveLeavesNoProcess) {
  // The three records differ in what a reopen can use: a session marked as established, a session
  // ID never confirmed, and a Claude Code session never confirmed.
  TerminalRecord resumable = seed("resumable", 1, 1);
  resumable.provider_session_id = "thread-1";
  resumable.provider_session_established = true;
  TerminalRecord unestablished = seed("unestablished", 2, 2);
  unestablished.provider_session_id = "thread-2";
  TerminalRecord claude = seed("claude", 3, 3);
  claude.provider = TerminalProvider::claude_code;
  claude.provider_session_id = "0b6f1c8e-2d4a-4e7b-9c3d-5a6b7c8d9e0f";
  start({resumable, unestablished, claude});

  // Rows alone here, an explicit null for columns in the next call and no size at all in the
  // third: each form must be accepted.
  const json resumed =
      harness_->call("terminal_reopen", {{"terminalId", uuid_named("resumable")}, {"rows", 40}});
  ASSERT_EQ(resumed["ok"]["status"], "running") << resumed;
  EXPECT_EQ(resumed["ok"]["resumeCapabilityVerified"], true);
  const json fresh =
      harness_->call("terminal_reopen", {{"terminalId", uuid_named("unestablished")}, {"cols", nullptr}});
  ASSERT_EQ(fresh["ok"]["status"], "running") << fresh;
  EXPECT_EQ(fresh["ok"]["providerSessionId"], "thread-2");
  const json renamed = harness_->call("terminal_reopen", {{"terminalId", uuid_named("claude")}});
  ASSERT_EQ(renamed["ok"]["status"], "running") << renamed;
  // The unconfirmed Claude Code session is not reused. A new ID is made, stored in the record and
  // passed to the agent, as its start line shows below.
  const std::string new_session = renamed["ok"]["providerSessionId"];
  EXPECT_NE(new_session, claude.provider_session_id.value());
  // A terminal can be reported as running before its script has written its line, so the lines are
  // waited for.
  ASSERT_TRUE(eventually([&] { return agent_starts().size() == 3; })) << read_text_file(record_.string());

  const std::vector<std::string> starts = agent_starts();
  // Cuts off the PID and the space after it: "123 resume thread-1" becomes "resume thread-1".
  // Without arguments the line still has that space, so the rest is empty.
  EXPECT_EQ(starts[0].substr(starts[0].find(' ') + 1), "resume thread-1");
  EXPECT_EQ(starts[1].substr(starts[1].find(' ') + 1), "");
  EXPECT_EQ(starts[2].substr(starts[2].find(' ') + 1), "--session-id " + new_session);

  // A running terminal is answered as it is, and cannot be started anew.
  const json again = harness_->call("terminal_reopen", {{"terminalId", uuid_named("resumable")}});
  // The whole answer is compared, so the second reopen may not change any field, the update time
  // included.
  EXPECT_EQ(again["ok"], resumed["ok"]);
  EXPECT_EQ(harness_->call("terminal_start_new", {{"terminalId", uuid_named("resumable")}})["err"],
            "stop this terminal before starting a new provider session");

  // The number at the start of the line is the script's PID. Since the script ends with exec, the
  // sleeping process keeps it, and this is still the agent.
  const pid_t agent = std::stoi(starts[0]);
  const pid_t supervisor = resumed["ok"]["processId"].get<pid_t>();
  // Shows the agent was alive before the archive; otherwise finding it dead afterwards would prove
  // nothing.
  ASSERT_TRUE(zentravo::testing::is_live(agent));
  const json archived = harness_->call("terminal_archive", {{"terminalId", uuid_named("resumable")}});
  ASSERT_EQ(archived["ok"]["status"], "archived") << archived;
  // Tested with contains, because reading a missing key from a const json object is not allowed.
  EXPECT_FALSE(archived["ok"].contains("processId"));
  EXPECT_EQ(archived["ok"]["archivedAt"], archived["ok"]["updatedAt"]);
  EXPECT_EQ(archived["ok"]["providerSessionId"], "thread-1");
  // Checked without waiting: once the archive is answered, both processes must already be gone.
  EXPECT_FALSE(zentravo::testing::is_live(agent));
  EXPECT_FALSE(zentravo::testing::is_live(supervisor));
  EXPECT_TRUE(ids_of(harness_->call("terminal_running")) ==
              (std::vector<std::string>{uuid_named("unestablished"), uuid_named("claude")}));

  // Starting anew forgets the codex session and launches without naming one.
  const json restarted = harness_->call("terminal_start_new", {{"terminalId", uuid_named("resumable")}});
  ASSERT_EQ(restarted["ok"]["status"], "running") << restarted;
  // The archive kept "thread-1" in the record, so it is this command that removes it.
  EXPECT_EQ(restarted["ok"]["providerSessionId"], nullptr);
  ASSERT_TRUE(eventually([&] { return agent_starts().size() == 4; }));
  EXPECT_EQ(agent_starts()[3].substr(agent_starts()[3].find(' ') + 1), "");
}

}  // namespace
}  // namespace zentravo::commands::terminal_lifecycle_harness_test
