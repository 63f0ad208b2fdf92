// A person's whole job with one terminal in the real desktop window, driven through WebKitWebDriver
// against the stand-in backend program with a stand-in `codex` first on PATH: the terminal is made in
// the page's new-terminal dialog, its output read from the emulator, typed into, prompted from the
// Captain chat, its permission questions (raised through the desktop's own hook program) answered in the
// page, its agent's session resumed once the agent has ended, and archived and resumed again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "e2e/journey_window.hpp"
#include "support/native_dialog.hpp"

namespace zentravo::terminal_work_journey_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::alive;
using testing::eventually;
using testing::read_json;
using testing::read_text;
using testing::test_id;
using testing::WebDriverReply;

constexpr const char* kJamId = "jam-work";
constexpr const char* kTitle = "Ship the landing page";
// The emulator's rows as its DOM renderer draws them.
constexpr const char* kRows = "[data-testid=\"terminal-surface-emulator\"] .xterm-rows";
constexpr const char* kEnter = "\xee\x80\x87";  // WebDriver's Enter key, U+E007

// The stand-in agent: tells the desktop its session through the hook program, as a provider's
// configured hooks do, and keeps the arguments it was started with and every line it reads; a line
// asking for checks makes it ask permission through the hook, keeping the hook's answer; "quit" ends it.
// Installed as `claude` it speaks for Claude Code, and a line asking for details makes it ask a question
// with a form, then end its turn with a question in its own words. Told to quit, it ends inside a window
// title it never finishes, as an agent cut off mid-sequence does; the session resumed after it must still
// be drawn.
constexpr const char* kWorkingAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
provider=codex
case "$0" in *claude) provider=claude-code ;; esac
echo "$*" > "$STANDIN_ARGS"
echo $$ > "$STANDIN_PID.tmp" && mv "$STANDIN_PID.tmp" "$STANDIN_PID"
printf '%s' '{"hook_event_name":"SessionStart","session_id":"landing-session"}' |
  "$ZENTRAVO_TERMINAL_HOOK_BIN" --terminal-hook --provider $provider
echo "agent $$ ready in $PWD"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$STANDIN_INPUT"
  case "$line" in
    *checks*)
      printf '%s' '{"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"make check"}}' |
        "$ZENTRAVO_TERMINAL_HOOK_BIN" --terminal-hook --provider $provider --delivery blocking > "$STANDIN_ANSWER.tmp"
      mv "$STANDIN_ANSWER.tmp" "$STANDIN_ANSWER"
      echo "permission answered" ;;
    *details*)
      printf '%s' '{"hook_event_name":"Elicitation","message":"Which branch?","requested_schema":{"type":"object","properties":{"branch":{"type":"string"},"force":{"type":"boolean"}},"required":["branch"]}}' |
        "$ZENTRAVO_TERMINAL_HOOK_BIN" --terminal-hook --provider $provider --delivery blocking > "$STANDIN_ANSWER.tmp"
      mv "$STANDIN_ANSWER.tmp" "$STANDIN_ANSWER"
      echo "question answered"
      printf '%s' '{"hook_event_name":"Stop","last_assistant_message":"Branch main is ready.\n\nShall I push it?"}' |
        "$ZENTRAVO_TERMINAL_HOOK_BIN" --terminal-hook --provider $provider ;;
    quit) echo "bye"; printf '\033]0;a title never finished'; exit 0 ;;
  esac
done
)SH";

class TerminalWorkJourney : public testing::JourneyWindow {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepare_terminal_journey("work/landing", kWorkingAgent, {"codex", "claude"}));
    if (IsSkipped()) return;
    env_["STANDIN_PID"] = (root_ / "agent.pid").string();
    env_["STANDIN_INPUT"] = (root_ / "agent.input").string();
    env_["STANDIN_ANSWER"] = (root_ / "agent.answer").string();
    env_["STANDIN_ARGS"] = (root_ / "agent.args").string();
    ASSERT_NO_FATAL_FAILURE(start_driver());
  }

  pid_t agent_pid() const {
    const std::string text = read_text(root_ / "agent.pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  std::string agent_input() const { return read_text(root_ / "agent.input"); }
  std::string agent_args() const { return read_text(root_ / "agent.args"); }

  json stored_terminal() const {
    const json stored = read_json(data_folder() / "terminals.json");
    if (!stored.is_object() || !stored.contains("terminals") || stored["terminals"].size() != 1)
      return stored;
    return stored["terminals"][0];
  }

  // What the emulator shows once `accept` takes it, else the last text seen.
  std::string emulator_text(const std::function<bool(const std::string&)>& accept) {
    return driver_->wait_for_text(session_, kRows, accept, 15s);
  }

  // Clicks the button with the visible text `label` inside what `scope` (CSS) selects.
  void click_button(const std::string& scope, const std::string& label) {
    const std::string element = driver_->wait_for_element(session_, scope, 10s);
    ASSERT_NE(element, "") << "no " << scope;
    const WebDriverReply found = driver_->send(
        "POST", "/session/" + session_ + "/element/" + element + "/element",
        json{{"using", "xpath"}, {"value", ".//button[normalize-space()=\"" + label + "\"]"}}, 10s);
    ASSERT_EQ(found.status, 200) << label << ": " << found.value.dump();
    const std::string button = found.value.begin().value().get<std::string>();
    const WebDriverReply clicked =
        driver_->send("POST", "/session/" + session_ + "/element/" + button + "/click", json::object(), 10s);
    ASSERT_EQ(clicked.status, 200) << label << ": " << clicked.value.dump();
  }

  // The form field `id`'s `property` (its value, whether it is disabled), null when there is no field.
  json field(const char* id, const char* property) {
    const WebDriverReply reply = driver_->send(
        "POST", "/session/" + session_ + "/execute/sync",
        json{{"script", "const e = document.querySelector(arguments[0]); return e ? e[arguments[1]] : null;"},
             {"args", {test_id(id), property}}},
        10s);
    return reply.value;
  }

  // Types into the emulator as a person does: keys into its focused input.
  void type_in_terminal(const std::string& text) {
    const WebDriverReply reply = driver_->type(session_, ".xterm-helper-textarea", text, 10s);
    ASSERT_EQ(reply.status, 200) << reply.failure << reply.value.dump();
  }
};

auto contains(const std::string& part) {
  return [part](const std::string& text) { return text.find(part) != std::string::npos; };
}

TEST_F(TerminalWorkJourney, CreateTypePromptAnswerResumeAndArchiveFromThePage) {
  const std::string email = "work-" + std::to_string(::getpid()) + "@example.com";
  ASSERT_NO_FATAL_FAILURE(open_seeded_workspace(email, kJamId));

  // The new-terminal dialog: the provider's tile, a title and a project folder outside the home folder.
  ASSERT_NO_FATAL_FAILURE(click_until_shown("sidebar-terminals-header", "terminals-view"));
  click("new-terminal");
  // Where the folder field is before the dialog is used: choosing an agent and typing move it not at all.
  const testing::ScreenBox folder_field = box_of(test_id("new-terminal-cwd"));
  ASSERT_GE(folder_field.left, 0) << "the dialog shows no folder field";
  click("new-terminal-provider-codex");
  EXPECT_EQ(
      driver_->wait_for_text(session_, test_id("new-terminal-provider-codex") + "[aria-pressed=\"true\"]",
                             contains("Codex"), 5s),
      "Codex");
  type("new-terminal-title", kTitle);
  EXPECT_EQ(box_of(test_id("new-terminal-cwd")), folder_field);
  // The folder from the native chooser, as a keyboard user picks it: the chooser opens in the home
  // folder (on its recent files a typed location could not be chosen), Control+L opens the location
  // field, and Return selects the typed path.
  ASSERT_EQ(driver_->click(session_, "[aria-label=\"Choose folder\"]", 10s).status, 200);
  ASSERT_EQ(
      testing::type_in_dialog("Choose a folder for this terminal", {"ctrl+l"}, project_.string(), {"Return"}),
      "");
  ASSERT_TRUE(eventually([&] { return field_value("new-terminal-cwd") == project_.string(); }, 10s))
      << field_value("new-terminal-cwd");
  click("create-terminal-submit");

  ASSERT_TRUE(eventually([&] { return stored_terminal().contains("id"); }, 20s)) << stored_terminal();
  const std::string terminal = stored_terminal()["id"].get<std::string>();
  EXPECT_EQ(stored_terminal()["cwd"], project_.string());
  EXPECT_EQ(stored_terminal()["provider"], "codex");
  EXPECT_TRUE(shows("sidebar-terminal-" + terminal, 15s)) << "the new terminal is not listed";
  EXPECT_EQ(text_of("terminal-title", testing::equals(kTitle)), kTitle);
  EXPECT_EQ(text_of("terminal-status", testing::equals("Running")), "Running");

  // Its agent's output in the emulator.
  ASSERT_TRUE(eventually([&] { return agent_pid() != 0; }, 20s)) << driver_->log_text();
  const pid_t first = agent_pid();
  const std::string ready = "agent " + std::to_string(first) + " ready in " + project_.string();
  EXPECT_NE(emulator_text(contains(ready)).find(ready), std::string::npos);
  EXPECT_EQ(agent_args(), "\n");
  EXPECT_TRUE(eventually([&] { return stored_terminal()["providerSessionEstablished"] == true; }, 10s))
      << stored_terminal();
  EXPECT_EQ(stored_terminal()["providerSessionId"], "landing-session");

  // Typing into the emulator reaches the agent, and its terminal echoes it back.
  ASSERT_NO_FATAL_FAILURE(type_in_terminal(std::string("hello agent") + kEnter));
  EXPECT_TRUE(eventually([&] { return agent_input() == "hello agent\n"; }, 10s)) << agent_input();
  EXPECT_NE(emulator_text(contains("hello agent")).find("hello agent"), std::string::npos);

  // Enter in the Captain composer sends the trimmed prompt as one paste; the agent asks permission.
  type("captain-composer", std::string("  run the checks  ") + kEnter);
  EXPECT_TRUE(eventually(
      [&] { return agent_input().find("\x1b[200~run the checks\x1b[201~\n") != std::string::npos; }, 10s))
      << agent_input();
  EXPECT_EQ(driver_->wait_for_text(session_, test_id("captain-message") + "[data-role=\"user\"]",
                                   testing::equals("run the checks"), 10s),
            "run the checks");
  EXPECT_TRUE(eventually([&] { return field_value("captain-composer").empty(); }, 5s))
      << "the sent prompt stayed in the composer: " << field_value("captain-composer");

  // The question comes back through the desktop's hook program; allowed in the Captain chat's card,
  // the agent's hook prints the decision.
  const std::string card = test_id("terminal-captain") + " article[data-status=\"pending\"]";
  EXPECT_NE(driver_->wait_for_text(session_, card, contains("make check"), 20s).find("Codex needs approval"),
            std::string::npos);
  EXPECT_TRUE(shows("captain-needs-you", 0ms));
  ASSERT_NO_FATAL_FAILURE(click_button(card, "Allow once"));
  EXPECT_TRUE(eventually([&] { return !read_text(root_ / "agent.answer").empty(); }, 15s));
  EXPECT_EQ(read_text(root_ / "agent.answer"),
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
            "\n");
  EXPECT_NE(emulator_text(contains("permission answered")).find("permission answered"), std::string::npos);
  EXPECT_NE(driver_
                ->wait_for_text(session_, test_id("terminal-captain") + " article[data-status=\"answered\"]",
                                contains("Your answer: Allowed"), 10s)
                .find("Answered"),
            std::string::npos);

  // A second question, denied from the workspace's inbox; the terminal, opened again from the answered
  // card, replays what its agent printed before.
  type("captain-composer", std::string("run the checks again") + kEnter);
  ASSERT_NO_FATAL_FAILURE(click_until_shown("sidebar-nav-inbox", "inbox-view"));
  EXPECT_EQ(text_of("inbox-pending-pill", testing::equals("1 needs you")), "1 needs you");
  const std::string inbox_card = test_id("inbox-pending") + " article";
  EXPECT_NE(driver_->wait_for_text(session_, inbox_card, contains("make check"), 20s).find(kTitle),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(click_button(inbox_card, "Deny"));
  EXPECT_TRUE(
      eventually([&] { return read_text(root_ / "agent.answer").find("deny") != std::string::npos; }, 15s));
  EXPECT_EQ(read_text(root_ / "agent.answer"),
            R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied in Zentravo"},)"
            R"("hookEventName":"PermissionRequest"}})"
            "\n");
  EXPECT_TRUE(shows("inbox-empty", 10s));
  EXPECT_NE(text_of("inbox-handled", contains("Your answer: Denied")).find("Your answer: Allowed"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(click_button(test_id("inbox-handled") + " article:first-of-type", kTitle));
  EXPECT_TRUE(shows("active-terminal-workspace", 10s));
  EXPECT_NE(emulator_text(contains("hello agent")).find("permission answered"), std::string::npos)
      << "the reopened pane did not replay the earlier output";
  // Opening the pane again sent the agent nothing.
  const std::string received = agent_input();
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 3) << received;

  // The agent ends; the terminal shows it exited, and its header resumes the agent's own session in a
  // new agent.
  ASSERT_NO_FATAL_FAILURE(type_in_terminal(std::string("quit") + kEnter));
  EXPECT_TRUE(eventually([&] { return !alive(first); }, 10s));
  EXPECT_EQ(text_of("terminal-status", contains("Exited")), "Exited 0");
  EXPECT_TRUE(eventually([&] { return stored_terminal()["status"] == "exited"; }, 10s)) << stored_terminal();
  EXPECT_EQ(text_of("terminal-surface-reopen", testing::equals("Reopen Codex to type")),
            "Reopen Codex to type");
  EXPECT_TRUE(eventually([&] { return field("captain-composer", "disabled") == true; }, 5s))
      << "an ended agent takes prompts";
  EXPECT_TRUE(shows("terminal-start-new", 0ms));
  EXPECT_EQ(text_of("terminal-reopen", testing::equals("Resume session")), "Resume session");
  click("terminal-reopen");
  EXPECT_EQ(text_of("terminal-status", testing::equals("Running")), "Running");
  ASSERT_TRUE(eventually([&] { return agent_pid() != first && agent_pid() != 0; }, 20s));
  const pid_t second = agent_pid();
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(agent_args(), "resume landing-session\n");
  EXPECT_EQ(stored_terminal()["status"], "running") << stored_terminal();
  const std::string again = "agent " + std::to_string(second) + " ready";
  EXPECT_NE(emulator_text(contains(again)).find(again), std::string::npos);

  // Archiving asks natively first; agreed, the agent stops and the terminal leaves the listing.
  click("terminal-archive");
  ASSERT_EQ(testing::answer_dialog("Stop and archive this terminal?", {"Tab", "Return"}), "")
      << driver_->log_text();
  EXPECT_TRUE(eventually([&] { return !alive(second); }, 10s)) << "the agent outlived the archive";
  EXPECT_TRUE(eventually([&] { return !shows("sidebar-terminal-" + terminal, 0ms); }, 10s));
  EXPECT_TRUE(eventually([&] { return stored_terminal()["status"] == "archived"; }, 10s))
      << stored_terminal();
  EXPECT_NE(text_of("terminals-archived", contains(kTitle)).find(kTitle), std::string::npos);

  // The archived card resumes it: a new agent in the same session again, listed again.
  const std::string resume = "terminal-resume-" + terminal;
  EXPECT_EQ(text_of(resume.c_str(), testing::equals("Resume")), "Resume");
  click(resume.c_str());
  ASSERT_TRUE(eventually([&] { return agent_pid() != second && agent_pid() != 0; }, 20s));
  EXPECT_TRUE(alive(agent_pid()));
  EXPECT_EQ(agent_args(), "resume landing-session\n");
  EXPECT_EQ(text_of("terminal-status", testing::equals("Running")), "Running");
  EXPECT_TRUE(shows("sidebar-terminal-" + terminal, 10s)) << "the reopened terminal is not listed";
  EXPECT_TRUE(eventually([&] { return stored_terminal()["status"] == "running"; }, 10s)) << stored_terminal();
}

// Claude Code may not work in the home folder: the dialog refuses it there and takes a project folder;
// the agent starts with the session the desktop chose; its question with a form is answered from the
// inbox, the agent's hook printing the form's content, and the question its turn ended with is answered
// with a free reply; the next form, raised after a prompt from the Captain chat, is answered in the chat.
TEST_F(TerminalWorkJourney, ClaudeCodeStartsOutsideHomeAndGetsItsQuestionsAnsweredFromTheInbox) {
  const std::string email = "form-" + std::to_string(::getpid()) + "@example.com";
  ASSERT_NO_FATAL_FAILURE(open_seeded_workspace(email, kJamId));
  ASSERT_NO_FATAL_FAILURE(click_until_shown("sidebar-terminals-header", "terminals-view"));
  click("new-terminal");
  click("new-terminal-provider-claude-code");
  const std::string home = (root_ / "HOME").string();
  const struct {
    std::string folder;
    bool warned;
  } folders[] = {{home, true}, {home + "/", true}, {project_.string(), false}};
  for (const auto& [folder, warned] : folders) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(driver_->clear(session_, test_id("new-terminal-cwd"), 10s).status, 200);
    type("new-terminal-cwd", folder);
    EXPECT_TRUE(eventually([&] { return field("create-terminal-submit", "disabled") == warned; }, 5s));
    const WebDriverReply hint = driver_->send(
        "POST", "/session/" + session_ + "/execute/sync",
        json{{"script", "return document.querySelector(arguments[0])?.dataset.warning ?? null;"},
             {"args", {test_id("new-terminal-home-hint")}}},
        10s);
    EXPECT_EQ(hint.value == "true", warned) << hint.value;
  }
  click("create-terminal-submit");

  ASSERT_TRUE(eventually([&] { return agent_pid() != 0; }, 20s)) << driver_->log_text();
  EXPECT_EQ(stored_terminal()["provider"], "claude-code");
  EXPECT_EQ(stored_terminal()["cwd"], project_.string());
  EXPECT_EQ(agent_args(), "--session-id " + stored_terminal()["providerSessionId"].get<std::string>() + "\n");

  ASSERT_NO_FATAL_FAILURE(type_in_terminal(std::string("details please") + kEnter));
  ASSERT_NO_FATAL_FAILURE(click_until_shown("sidebar-nav-inbox", "inbox-view"));
  const std::string card = test_id("inbox-pending") + " article";
  EXPECT_NE(driver_->wait_for_text(session_, card, contains("Which branch?"), 20s).find("Which branch?"),
            std::string::npos);
  ASSERT_EQ(driver_->type(session_, card + " input[data-field=\"branch\"]", "main", 10s).status, 200);
  ASSERT_EQ(
      driver_->click(session_, card + " select[data-field=\"force\"] option[value=\"true\"]", 10s).status,
      200);
  ASSERT_NO_FATAL_FAILURE(click_button(card, "Send answer"));
  EXPECT_TRUE(eventually([&] { return !read_text(root_ / "agent.answer").empty(); }, 15s));
  EXPECT_EQ(read_text(root_ / "agent.answer"),
            R"({"hookSpecificOutput":{"action":"accept","content":{"branch":"main","force":true},)"
            R"("hookEventName":"Elicitation"}})"
            "\n");
  EXPECT_NE(text_of("inbox-handled", contains("Your answer:")).find("Your answer: main, true"),
            std::string::npos);

  // The question its turn ended with takes a free reply, pasted into its terminal.
  EXPECT_NE(
      driver_->wait_for_text(session_, card, contains("Shall I push it?"), 15s).find("asked a question"),
      std::string::npos);
  ASSERT_EQ(driver_->type(session_, test_id("inbox-pending") + " input", "yes, push", 10s).status, 200);
  ASSERT_NO_FATAL_FAILURE(click_button(card, "Send"));
  EXPECT_TRUE(eventually(
      [&] { return agent_input().find("\x1b[200~yes, push\x1b[201~\n") != std::string::npos; }, 10s))
      << agent_input();
  EXPECT_TRUE(shows("inbox-empty", 10s));
  EXPECT_NE(text_of("inbox-handled", contains("yes, push")).find("Your answer: yes, push"),
            std::string::npos);

  // The same kind of question, asked after a prompt from the Captain chat, is answered in the chat's own
  // card: its form, not a free reply, and the agent's hook prints what the form held.
  const std::string terminal = stored_terminal()["id"].get<std::string>();
  ASSERT_NO_FATAL_FAILURE(click_until_shown(("sidebar-terminal-" + terminal).c_str(), "terminal-captain"));
  type("captain-composer", std::string("more details") + kEnter);
  const std::string pending = test_id("terminal-captain") + " article[data-status=\"pending\"]";
  EXPECT_NE(driver_->wait_for_text(session_, pending, contains("Which branch?"), 20s).find("Waiting"),
            std::string::npos);
  EXPECT_FALSE(shows("reply-form", 0ms)) << "a question the agent waits on offers a free reply";
  const std::string asked = driver_->wait_for_element(session_, pending, 10s);
  ASSERT_NE(asked, "");
  const auto in_card = [&](const std::string& css) {
    const WebDriverReply found =
        driver_->send("POST", "/session/" + session_ + "/element/" + asked + "/element",
                      json{{"using", "css selector"}, {"value", css}}, 10s);
    return found.status == 200 ? found.value.begin().value().get<std::string>() : std::string();
  };
  const auto status = [&] {
    return driver_
        ->send("GET", "/session/" + session_ + "/element/" + asked + "/attribute/data-status", std::nullopt,
               5s)
        .value;
  };
  ASSERT_EQ(driver_->type(session_, pending + " input[data-field=\"branch\"]", "release", 10s).status, 200);
  const std::string send = in_card("button[type=\"submit\"]");
  ASSERT_NE(send, "");
  // The chat scrolls smoothly to its newest item: a press that lands while the card is still moving misses
  // the button, so it is pressed again until the card takes the answer.
  EXPECT_TRUE(eventually(
      [&] {
        driver_->send("POST", "/session/" + session_ + "/element/" + send + "/click", json::object(), 5s);
        return eventually([&] { return status() == "answered"; }, 2s);
      },
      15s))
      << status();
  EXPECT_TRUE(
      eventually([&] { return read_text(root_ / "agent.answer").find("release") != std::string::npos; }, 15s))
      << read_text(root_ / "agent.answer");
  EXPECT_EQ(read_text(root_ / "agent.answer"),
            R"({"hookSpecificOutput":{"action":"accept","content":{"branch":"release"},)"
            R"("hookEventName":"Elicitation"}})"
            "\n");
  EXPECT_NE(emulator_text(contains("question answered")).find("question answered"), std::string::npos);
}

}  // namespace
}  // namespace zentravo::terminal_work_journey_test
