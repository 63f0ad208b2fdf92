// Folders and calls through `zentravo-harness`: the folder a terminal is stored with and judged by is the
// one its path names, a home folder that is not absolute puts nothing on the agents' search path, and a
// request that names a member twice is refused at every level.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/stand_in_desktop.hpp"

namespace zentravo::terminals::terminal_paths_harness_test {
namespace {

using nlohmann::json;
using zentravo::testing::StandInBackend;

constexpr const char* kAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
echo ready
exec sleep 300
)SH";

constexpr const char* kHomeRefusal =
    "Claude Code does not remember workspace trust for your Home folder; choose a project subfolder instead";

class TerminalPathsHarness : public testing::StandInDesktopTest<> {
 protected:
  // Starts the harness in the run's own folder, so relative paths are relative to `root_`.
  void start_in_root(const testing::DesktopEnvironment& extra = {}) {
    harness_.emplace(ZENTRAVO_HARNESS_BIN, environment(extra), std::vector<std::string>{}, root_.string());
    ASSERT_TRUE(harness_->started());
    ASSERT_TRUE(harness_->wait_for([](const json& j) { return j.contains("ready"); }));
    const json bound = harness_->call("terminal_bind_principal",
                                      {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}});
    ASSERT_TRUE(bound.contains("ok")) << bound;
  }
  json create(const std::string& cwd, const std::string& provider) {
    return harness_->call("terminal_create",
                          {{"input", {{"workspaceId", "ws-1"}, {"provider", provider}, {"cwd", cwd}}}});
  }

  StandInBackend backend_{[](const std::string& head) { return testing::session_for_good_token(head); }};
};

TEST_F(TerminalPathsHarness, AFolderIsStoredAndJudgedAsTheFolderItNames) {
  install_agents(kAgent, {projects_ / "app", projects_ / "other"});
  std::filesystem::create_directory_symlink(home_, root_ / "home-link");
  ASSERT_NO_FATAL_FAILURE(start_in_root());
  const std::string projects = projects_.string();
  const std::string home = home_.string();

  struct Stored {
    std::string requested;
    std::string stored;
  };
  const std::vector<Stored> stored = {
      {projects + "/app/../other/.", projects + "/other"},
      {projects + "//other/./", projects + "/other"},
      {"~/projects/app/../app/", projects + "/app"},
      {"home/projects/./app/..//other", projects + "/other"},  // relative to the desktop's folder
  };
  for (const Stored& row : stored) {
    SCOPED_TRACE(row.requested);
    const json created = create(row.requested, "codex");
    ASSERT_TRUE(created.contains("ok")) << created;
    EXPECT_EQ(created["ok"]["cwd"], row.stored);
    const json listed = harness_->call("terminal_list", {{"workspaceId", "ws-1"}});
    bool found = false;
    for (const json& terminal : listed["ok"]) {
      if (terminal["id"] == created["ok"]["id"]) found = terminal["cwd"] == row.stored;
    }
    EXPECT_TRUE(found) << listed;
    ASSERT_TRUE(harness_->call("terminal_archive", {{"terminalId", created["ok"]["id"]}}).contains("ok"));
  }

  // Every spelling of the home folder is the home folder to the trust guard.
  for (const std::string& cwd :
       {projects + "/..", projects + "/app/../..", home + "/.", std::string("~/projects/.."),
        std::string("home/projects/.."), (root_ / "home-link").string(),
        (root_ / "home-link" / "projects" / "..").string()}) {
    SCOPED_TRACE(cwd);
    EXPECT_EQ(create(cwd, "claude-code")["err"], kHomeRefusal);
  }
  const json below = create(projects + "/other/../app", "claude-code");
  ASSERT_TRUE(below.contains("ok")) << below;
  EXPECT_EQ(below["ok"]["cwd"], projects + "/app");
}

// A relative HOME or APPDATA would put folders under the desktop's working folder on the agents' search
// path, where whoever can write there could plant an agent. The same folders given absolutely are used.
TEST_F(TerminalPathsHarness, ARelativeHomeOrAppdataAddsNothingToTheSearchPath) {
  install_agents(kAgent);
  const auto planted_home = root_ / "planted-home";
  const auto planted_appdata = root_ / "planted-appdata";
  std::filesystem::create_directories(planted_home / ".local/bin");
  std::filesystem::create_directories(planted_appdata / "npm");
  testing::write_executable(planted_home / ".local/bin/claude", kAgent);
  testing::write_executable(planted_appdata / "npm/codex", kAgent);

  struct Row {
    std::string home;
    std::string appdata;
    bool found;
  };
  for (const Row& row :
       {Row{"planted-home", "planted-appdata", false}, Row{"./planted-home", "planted-appdata/.", false},
        Row{planted_home.string(), planted_appdata.string(), true}}) {
    SCOPED_TRACE(row.home);
    ASSERT_NO_FATAL_FAILURE(
        start_in_root({{"HOME", row.home}, {"APPDATA", row.appdata}, {"PATH", "/usr/bin:/bin"}}));
    const json providers = harness_->call("terminal_provider_info");
    ASSERT_TRUE(providers.contains("ok")) << providers;
    ASSERT_EQ(providers["ok"][0]["provider"], "claude-code");
    ASSERT_EQ(providers["ok"][1]["provider"], "codex");
    EXPECT_EQ(providers["ok"][0]["installed"], row.found);
    EXPECT_EQ(providers["ok"][1]["installed"], row.found);
    EXPECT_EQ(harness_->finish(std::chrono::seconds(15)), 0);
    harness_.reset();
  }
}

// A request line that names a member twice is answered with a refusal and never runs, whether the member
// is the call's own or one of its arguments: an archive whose terminal id is given twice archives nothing.
TEST_F(TerminalPathsHarness, ARequestNamingAMemberTwiceIsRefusedAtEveryLevel) {
  install_agents(kAgent, {projects_ / "app"});
  ASSERT_NO_FATAL_FAILURE(start_in_root());
  const json created = create((projects_ / "app").string(), "codex");
  ASSERT_TRUE(created.contains("ok")) << created;
  const std::string id = created["ok"]["id"].get<std::string>();
  const std::string archive = R"({"terminalId":")" + id + R"("})";

  struct Row {
    int id;
    std::string line;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {101, R"({"id":101,"cmd":"terminal_archive","cmd":"terminal_list","args":)" + archive + "}",
       "invalid call: duplicate field `cmd`"},
      {102, R"({"id":102,"cmd":"terminal_archive","args":)" + archive + R"(,"args":)" + archive + "}",
       "invalid call: duplicate field `args`"},
      {103,
       R"({"id":103,"cmd":"terminal_archive","args":{"terminalId":"other","terminalId":")" + id + R"("}})",
       "invalid args `terminalId` for command `terminal_archive`: duplicate field `terminalId`"},
      {104, R"({"id":104,"cmd":"terminal_archive","args":{"terminalId":")" + id + R"(","x":{"a":1,"a":1}}})",
       "invalid args `x` for command `terminal_archive`: duplicate field `a`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    harness_->send_line(row.line);
    EXPECT_EQ(harness_->answer(row.id)["err"], row.refusal);
  }
  // With its id given twice there is no telling whom to answer: the answer names none.
  harness_->send_line(R"({"id":105,"id":106,"cmd":"terminal_archive","args":)" + archive + "}");
  const auto unnamed = harness_->wait_for(
      [](const json& j) { return j.contains("id") && j["id"].is_null() && j.contains("err"); });
  ASSERT_TRUE(unnamed);
  EXPECT_EQ((*unnamed)["err"], "invalid call: duplicate field `id`");

  // Channels are numbered from 1; 0 names none.
  EXPECT_EQ(
      harness_->call("terminal_attach", {{"terminalId", id}, {"onEvent", {{"__channel", 0}}}})["err"],
      "invalid args `onEvent` for command `terminal_attach`: channel 0 is reserved; channels start at 1");

  const json listed = harness_->call("terminal_list", {{"workspaceId", "ws-1"}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"][0]["status"], "running");
}

}  // namespace
}  // namespace zentravo::terminals::terminal_paths_harness_test
