// The terminal commands through `zentravo-harness`, the way the window drives them: binding against a
// stand-in backend, creating terminals of stand-in agents, attaching, typing and prompting, and the whole
// path of a permission question from the agent's hook to the answer the agent receives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "common/base64.hpp"
#include "support/harness_session.hpp"
#include "support/stand_in_backend.hpp"
#include "terminals/stand_in_desktop.hpp"

namespace zentravo::commands::terminal_commands_harness_test {
namespace {

using namespace terminals;

using nlohmann::json;
using zentravo::testing::eventually;
using zentravo::testing::HarnessSession;
using zentravo::testing::http_reply;
using zentravo::testing::read_text_file;
using zentravo::testing::StandInBackend;

// Every stand-in agent: answers a help probe, otherwise does what its project folder is named after.
constexpr const char* kAgent = R"SH(#!/bin/sh
case " $* " in *" --help "*) echo "usage: resume"; exit 0 ;; esac
case "$(basename "$PWD")" in
  record)
    stty raw -echo
    echo ready
    exec cat > "$STANDIN_RECORD" ;;
  trickle)
    i=1
    while [ "$i" -le 300 ]; do echo "line $i"; i=$((i+1)); done
    sleep 0.3
    while [ "$i" -le 600 ]; do echo "line $i"; i=$((i+1)); [ $((i % 50)) -eq 0 ] && sleep 0.05; done
    echo END-OF-OUTPUT
    exec sleep 300 ;;
  flood-*)
    while [ ! -e go ]; do sleep 0.05; done
    yes | head -c "${PWD##*flood-}"
    echo LAST-LINE
    exit 3 ;;
  ask)
    printf '%s' '{"hook_event_name":"PermissionRequest","session_id":"s-1","tool_name":"Bash","tool_input":{"command":"ls"}}' \
      | "$STANDIN_HOOK_BIN" --terminal-hook --provider codex --delivery blocking > "$STANDIN_RECORD.reply"
    echo answered
    exec sleep 300 ;;
  *)
    echo ready
    exec sleep 300 ;;
esac
)SH";

class TerminalCommandsHarness : public terminals::testing::StandInDesktopTest<> {
 protected:
  void SetUp() override {
    // The folder names must match the cases in `kAgent`; a name without a case, such as "idle",
    // gets the default one, which prints "ready" and sleeps. The number after "flood-" is the
    // count of bytes the agent prints before its last line.
    install_agents(kAgent, {projects_ / "record", projects_ / "trickle", projects_ / "ask",
                            projects_ / "idle", projects_ / "flood-600000", projects_ / "flood-2000000"});
    // The agent script reads both variables. The hook binary is the harness itself, which the
    // "ask" case runs again with `--terminal-hook`.
    start_harness({{"STANDIN_RECORD", record_.string()}, {"STANDIN_HOOK_BIN", ZENTRAVO_HARNESS_BIN}});
  }

  // The trailing slash is there on purpose: the scope ID expected later holds the origin without
  // it, so the address must be normalised before the key is made.
  json bind() {
    return harness_->call("terminal_bind_principal",
                          {{"apiBaseUrl", backend_.origin() + "/"}, {"accessToken", "good"}});
  }
  // Hands back the whole answer, so that a caller can look at either "ok" or "err".
  json create(const std::string& folder, const std::string& provider = "codex") {
    return harness_->call(
        "terminal_create",
        {{"input",
          {{"workspaceId", "ws-1"}, {"provider", provider}, {"cwd", (projects_ / folder).string()}}}});
  }
  // Joins the decoded output a channel has received past the sequence `after`. An attach answer
  // already holds the output up to its own sequence, so passing that number keeps the overlap from
  // being counted twice: with `after` at 5, a message numbered 5 is passed over and one numbered 6
  // is appended.
  std::string channel_output(int channel, std::uint64_t after) {
    std::string bytes;
    for (const json& line : harness_->lines()) {
      // Command answers and broadcast events share this list and carry no channel, so they are
      // stepped over.
      if (!line.contains("channel") || line["channel"] != channel) continue;
      const json& m = line["message"];
      if (m["event"] != "output" || m["data"]["sequence"].get<std::uint64_t>() <= after) continue;
      bytes += decode_base64(m["data"]["dataBase64"].get<std::string>()).value();
    }
    return bytes;
  }

  // The user ID is padded with blanks, while the bind test expects "user-1" in both the scope key
  // and the answer.
  StandInBackend backend_{[](const std::string& head) {
    return terminals::testing::session_for_good_token(head,
                                                      R"({"userId":" user-1 ","email":"u@example.com"})");
  }};
  std::filesystem::path record_ = root_ / "received";
};

// Follows one account from locked, through bound, to cleared. The refusals in between must leave
// the binding usable, since the create that follows them relies on it.
TEST_F(TerminalCommandsHarness, BindThenCreateWithEachRefusalInOrder) {
  // Nothing is bound yet, so even a well-formed request is turned away.
  EXPECT_EQ(create("idle")["err"], "terminal access is paused during the account transition");
  const json bound = bind();
  const std::string key = "[\"" + backend_.origin() + "\",\"user-1\"]";
  // The request ID is taken from the answer itself; all else is compared in full, so an extra
  // member in the answer would fail here.
  EXPECT_EQ(bound, (json{{"id", bound["id"]}, {"ok", {{"scopeId", key}, {"userId", "user-1"}}}}));
  const std::string head = backend_.requests().at(0);
  EXPECT_EQ(head.rfind("GET /api/auth/session HTTP/1.1\r\n", 0), 0u) << head;
  // The line breaks at both ends make this match a complete header line and not a part of a longer
  // one.
  EXPECT_NE(head.find("\r\nUser-Agent: Zentravo Desktop terminal principal verifier\r\n"), std::string::npos)
      << head;
  // A signed-out session leaves the bound principal as it was.
  EXPECT_EQ(harness_->call("terminal_bind_principal",
                           {{"apiBaseUrl", backend_.origin()}, {"accessToken", "other"}})["err"],
            "the backend session is signed out");
  EXPECT_EQ(harness_->call("terminal_bind_principal",
                           {{"apiBaseUrl", "http://example.com"}, {"accessToken", "good"}})["err"],
            "backend URL is outside the desktop allowlist");

  // A plain file inside a project folder, for the row that gives a path that exists but is no
  // directory.
  const std::string file = (projects_ / "idle" / "notes.txt").string();
  std::ofstream(file) << "x";
  // As with setup terminals, several rows carry a later fault too: the shell provider wins over
  // the empty workspace ID, and the blank workspace ID over the empty channel ID. Unlike a setup
  // terminal, a work terminal must be given a folder, and Claude Code may not be started in the
  // home folder.
  const std::vector<std::pair<json, std::string>> refusals = {
      {json::object(), "command terminal_create missing required key input"},
      {{{"input", {{"workspaceId", ""}, {"provider", "shell"}}}},
       "generic shells are not available in Durividu Rovarar; choose a supported agent"},
      {{{"input", {{"workspaceId", " "}, {"provider", "codex"}, {"channelId", ""}}}},
       "workspace ID is required"},
      {{{"input", {{"workspaceId", "w"}, {"provider", "codex"}, {"channelId", ""}}}},
       "channel ID is required"},
      {{{"input", {{"workspaceId", "w"}, {"provider", "codex"}, {"cwd", " "}}}},
       "choose a project folder for this terminal"},
      {{{"input", {{"workspaceId", "w"}, {"provider", "codex"}, {"cwd", file}}}},
       file + " is not a directory"},
      {{{"input", {{"workspaceId", "w"}, {"provider", "claude-code"}, {"cwd", "~/"}}}},
       "Claude Code does not remember workspace trust for your Home folder; choose a project subfolder "
       "instead"},
  };
  for (const auto& [args, text] : refusals) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(harness_->call("terminal_create", args)["err"], text);
  }
  // A member given twice is refused, whichever value comes last, as the strict reader refuses any.
  const std::vector<std::tuple<std::string, std::string, std::string>> repeated = {
      {"terminal_create", R"({"input":{"workspaceId":"w","provider":"codex","provider":"shell"}})",
       "invalid args `input` for command `terminal_create`: duplicate field `provider`"},
      {"terminal_create", R"({"input":{"workspaceId":"w","cwd":"/","provider":"codex","cwd":"~/"}})",
       "invalid args `input` for command `terminal_create`: duplicate field `cwd`"},
      {"terminal_create",
       R"({"input":{"workspaceId":"w","provider":"codex"},"input":{"workspaceId":"w","provider":"codex"}})",
       "invalid args `input` for command `terminal_create`: duplicate field `input`"},
      {"terminal_create_setup", R"({"input":{"workspaceId":"w","workspaceId":"v","provider":"codex"}})",
       "invalid args `input` for command `terminal_create_setup`: duplicate field `workspaceId`"},
  };
  for (const auto& [command, args, text] : repeated) {
    SCOPED_TRACE(args);
    // Sent as raw text because a `json` object holds one value per key, so the repeated member
    // would be gone before it reached the harness.
    EXPECT_EQ(harness_->answer(harness_->send_text(command, args))["err"], text);
  }
  // An argument nested far deeper than any document is refused before anything walks it, and the
  // desktop goes on answering.
  const std::string deep = std::string(45'000, '[') + std::string(45'000, ']');
  // With 45,000 levels against a limit of 127, code that recursed once per level could run out of
  // stack, so the depth has to be checked first. The creates further down show that the process is
  // still there.
  EXPECT_EQ(harness_->answer(harness_->send_text("terminal_create", R"({"input":)" + deep + "}"))["err"],
            "invalid args `input` for command `terminal_create`: nested deeper than 127 levels");
  const json badProvider =
      harness_->call("terminal_create", {{"input", {{"workspaceId", "w"}, {"provider", "bash"}}}});
  // Just a part of the message is checked: it must name the providers that would be accepted, of
  // which this is one.
  EXPECT_NE(badProvider["err"].get<std::string>().find("`kimi-code`"), std::string::npos) << badProvider;

  // The idle agent sleeps for 300 seconds, so a change of status during the test comes from the
  // commands and not from the agent ending.
  const json created = create("idle");
  ASSERT_TRUE(created.contains("ok")) << created;
  EXPECT_EQ(created["ok"]["status"], "running");
  EXPECT_EQ(created["ok"]["scopeId"], key);
  EXPECT_EQ(created["ok"]["cwd"], (projects_ / "idle").string());
  EXPECT_TRUE(harness_->wait_for([&](const json& j) {
    return j.value("event", "") == "zentravo-terminal-changed" && j["payload"]["status"] == "running";
  }));

  // Binding the same account again stops nothing; clearing stops the terminal and closes access.
  EXPECT_EQ(bind()["ok"]["scopeId"], key);
  const json again = harness_->call("terminal_attach",
                                    {{"terminalId", created["ok"]["id"]}, {"onEvent", {{"__channel", 1}}}});
  // The attach answer carries the terminal's current record, which is how the test sees that the
  // second bind left it running.
  EXPECT_EQ(again["ok"]["terminal"]["status"], "running");
  EXPECT_EQ(harness_->call("terminal_clear_principal")["ok"], nullptr);
  EXPECT_TRUE(harness_->wait_for([&](const json& j) {
    // The terminal's ID is part of the condition so that the stop is tied to this terminal, and
    // the reason tells it apart from an agent that ended by itself.
    return j.value("event", "") == "zentravo-terminal-changed" && j["payload"]["id"] == created["ok"]["id"] &&
           j["payload"]["stopReason"] == "stopped_by_context_change";
  }));
  // After clearing, the refusal is the same as before the first bind.
  EXPECT_EQ(create("idle")["err"], "terminal access is paused during the account transition");
}

// Output is followed from the agent to the window with the "trickle" agent, and input from the
// window to the agent with the "record" one.
TEST_F(TerminalCommandsHarness, AttachWriteAndPromptAsTheAgentReceivesThem) {
  ASSERT_TRUE(bind().contains("ok"));
  const json providers = harness_->call("terminal_provider_info");
  ASSERT_TRUE(providers.contains("ok")) << providers;
  ASSERT_EQ(providers["ok"].size(), 4u);
  EXPECT_EQ(providers["ok"][0]["provider"], "claude-code");
  EXPECT_EQ(providers["ok"][3]["provider"], "kimi-code");
  const json trickle = create("trickle");
  ASSERT_TRUE(trickle.contains("ok")) << trickle;
  // Let the first lines reach the ring, then attach while more arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const json attached = harness_->call(
      "terminal_attach", {{"terminalId", trickle["ok"]["id"]}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_TRUE(attached.contains("ok")) << attached;
  // Marks how far the snapshot reaches; output numbered above it comes over the channel.
  const std::uint64_t sequence = attached["ok"]["sequence"].get<std::uint64_t>();
  const std::string snapshot = decode_base64(attached["ok"]["outputBase64"].get<std::string>()).value();
  EXPECT_GT(sequence, 0u);
  std::string expected;
  // The script prints bare line feeds, and the terminal's output processing turns each into a
  // carriage return and a line feed.
  for (int i = 1; i <= 600; ++i) expected += "line " + std::to_string(i) + "\r\n";
  expected += "END-OF-OUTPUT\r\n";
  // The line handed to the condition is ignored, and the text is rebuilt from all the lines so
  // far. Equality with the full output means that no byte is lost or doubled where the snapshot
  // ends and the channel begins, wherever the attach happened to fall.
  ASSERT_TRUE(harness_->wait_for([&](const json&) {
    return (snapshot + channel_output(7, sequence)) == expected;
  })) << snapshot.size()
      << " + " << channel_output(7, sequence).size();
  EXPECT_NE(channel_output(7, sequence).find("line 600"), std::string::npos);  // arrived after the attach
  EXPECT_EQ(harness_->call("terminal_detach", {{"terminalId", trickle["ok"]["id"]},
                                               {"subscriptionId", attached["ok"]["subscriptionId"]}})["ok"],
            nullptr);

  // This agent puts its terminal in raw mode before it prints "ready", then writes its input to
  // the record file unchanged.
  const json recorder = create("record");
  ASSERT_TRUE(recorder.contains("ok")) << recorder;
  const json id = recorder["ok"]["id"];
  const json watching =
      harness_->call("terminal_attach", {{"terminalId", id}, {"onEvent", {{"__channel", 8}}}});
  ASSERT_TRUE(watching.contains("ok")) << watching;
  // The agent's "ready" comes in the attach answer's snapshot when it was printed first, else on the channel.
  const std::string ready_before = decode_base64(watching["ok"]["outputBase64"].get<std::string>()).value();
  const std::uint64_t ready_after = watching["ok"]["sequence"].get<std::uint64_t>();
  // Typing has to wait for "ready". Before raw mode is set, the terminal would turn the Ctrl-C
  // byte into an interrupt and the carriage return into a line feed, and the recorded bytes would
  // differ.
  ASSERT_TRUE(harness_->wait_for([&](const json&) {
    return (ready_before + channel_output(8, ready_after)).find("ready") != std::string::npos;
  }));
  // Three characters without padding are not a full base64 group. The refused input must not reach
  // the agent, which the exact comparison of the record below also covers.
  EXPECT_EQ(harness_->call("terminal_write", {{"terminalId", id}, {"dataBase64", "YWJ"}})["err"],
            "terminal input was not valid base64");
  // The bytes are a letter, Ctrl-C and a carriage return, to show that `terminal_write` passes
  // control bytes through as they are.
  EXPECT_EQ(
      harness_->call("terminal_write",
                     {{"terminalId", id}, {"dataBase64", encode_base64(std::string("a\x03\r", 3))}})["ok"],
      nullptr);
  const json prompt = harness_->call("terminal_prompt", {{"terminalId", id}, {"prompt", "fix it\r\nnow\r"}});
  ASSERT_TRUE(prompt.contains("ok")) << prompt;
  EXPECT_TRUE(parses_as_uuid(prompt["ok"].get<std::string>()));
  // The prompt arrives as a bracketed paste, between ESC[200~ and ESC[201~, so that its line
  // breaks read as text. The CRLF and the lone CR inside it have both become a line feed, and the
  // one carriage return after the closing mark submits it.
  const std::string expected_input = std::string("a\x03\r", 3) + "\x1b[200~fix it\nnow\n\x1b[201~\r";
  // On failure the record is shown as a JSON string, which makes the control bytes readable.
  EXPECT_TRUE(eventually([&] { return read_text_file(record_.string()) == expected_input; }))
      << json(read_text_file(record_.string())).dump();
  EXPECT_EQ(harness_->call("terminal_resize", {{"terminalId", id}, {"rows", 40}, {"cols", 100}})["ok"],
            nullptr);
  // A negative row count is refused; the wording of the refusal is left open.
  EXPECT_NE(harness_->call("terminal_resize", {{"terminalId", id}, {"rows", -1}, {"cols", 100}})["err"],
            nullptr);
}

// The attach snapshot as a JSON-only window reads it, byte for byte: its members in their order, the kept
// output between the terminal and its sequence, for a live terminal and for one whose output was stored.
TEST_F(TerminalCommandsHarness, TheAttachSnapshotWritesItsMembersInOrder) {
  ASSERT_TRUE(bind().contains("ok"));
  const json idle = create("idle");
  ASSERT_TRUE(idle.contains("ok")) << idle;
  const json id = idle["ok"]["id"];
  // Attaches on the given channel and returns the answer as the raw line. The text itself is
  // needed because `nlohmann::json` sorts its keys, which would hide the order under test.
  const auto snapshot_line = [&](int channel) {
    const int request =
        harness_->send("terminal_attach", {{"terminalId", id}, {"onEvent", {{"__channel", channel}}}});
    // The comma closes the number: without it, a wait for request 5 would also accept the answer
    // to request 50.
    const std::string prefix = "{\"id\":" + std::to_string(request) + ",";
    // When no answer comes, the placeholder fails to parse in `expect_in_order`, so the failure
    // message says what happened.
    return harness_->wait_for_text([&](const std::string& line) { return line.starts_with(prefix); })
        .value_or("<no answer>");
  };
  // Returns nothing, as the ASSERT macros inside require; a failed one leaves this lambda, not the
  // test.
  const auto expect_in_order = [&](const std::string& line, std::string_view output) {
    // Parsed without exceptions, so a malformed line gives a discarded value that can be reported.
    // `ordered_json` keeps the members in the order they were written.
    const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    // Written compactly with nothing to escape, so the line is exactly what the parse dumps again.
    EXPECT_EQ(parsed.dump(), line);
    ASSERT_TRUE(parsed.contains("ok")) << line;
    std::vector<std::string> members;
    for (const auto& [key, value] : parsed["ok"].items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"subscriptionId", "terminal", "outputBase64", "sequence"}));
    const std::string shown = decode_base64(parsed["ok"]["outputBase64"].get<std::string>()).value();
    EXPECT_NE(shown.find(output), std::string::npos) << shown;
    EXPECT_GT(parsed["ok"]["sequence"].get<std::uint64_t>(), 0u);
  };

  std::string live;
  ASSERT_TRUE(eventually([&] {
    // The agent may not have printed yet, so the attach is repeated until the snapshot holds some
    // output. A missing answer ends the loop as well, and is then reported by the check that
    // follows.
    live = snapshot_line(3);
    return live.find(R"("outputBase64":"")") == std::string::npos;
  }));
  expect_in_order(live, "ready");

  // Archiving moves the check from the live terminal to the stored output, and the second snapshot
  // must have the same shape.
  ASSERT_TRUE(harness_->call("terminal_archive", {{"terminalId", id}}).contains("ok"));
  expect_in_order(snapshot_line(4), "ready");
}

// A window that stopped acknowledging while its agent flooded the terminal and exited: the exit waits
// behind the output the window has yet to take, and once the window acknowledges what it was sent, it
// gets the rest (or, when more waited than the ring holds, the ring) and then the exit, its screen ending
// with the agent's last line. Flooding by 600,000 bytes leaves output waiting; by 2,000,000, more than the
// ring holds.
TEST_F(TerminalCommandsHarness, AWindowThatIsBehindHearsTheExitOnceItAcknowledges) {
  ASSERT_TRUE(bind().contains("ok"));
  // Raised before each round, so the two floods use channels 21 and 22 and the messages of one
  // cannot enter the screen of the other.
  int channel = 20;
  for (const std::size_t flood : {600000u, 2000000u}) {
    SCOPED_TRACE(flood);
    ++channel;
    // The agent cuts the number out of this folder name and prints that many bytes, so the name
    // and `flood` have to agree.
    const std::filesystem::path folder = projects_ / ("flood-" + std::to_string(flood));
    const json created = create(folder.filename().string());
    ASSERT_TRUE(created.contains("ok")) << created;
    const json id = created["ok"]["id"];
    const json attached =
        harness_->call("terminal_attach", {{"terminalId", id}, {"onEvent", {{"__channel", channel}}}});
    ASSERT_TRUE(attached.contains("ok")) << attached;
    // The agent waits for this file. Creating it after the attach means that the window is there
    // from the first byte of the flood. The stream is a temporary, so the file is written and
    // closed by the end of the statement.
    std::ofstream(folder / "go") << "go";
    ASSERT_TRUE(harness_->wait_for(
        [&](const json& j) {
          // This is the broadcast change of the terminal's record, not the exit message on the
          // channel. It arrives although the window has acknowledged nothing.
          return j.value("event", "") == "zentravo-terminal-changed" && j["payload"]["id"] == id &&
                 j["payload"]["status"] == "exited";
        },
        std::chrono::seconds(30)));

    // The window's screen as it takes the messages in order: output appends, a skip shows the ring.
    struct Screen {
      // The starting sequence is 0 and not that of the attach answer, so a sequence above 0 later
      // on means that at least one message arrived on the channel.
      std::string bytes;
      std::uint64_t sequence = 0;
      std::optional<json> exited;
      bool anything_after_exit = false;
    };
    // Replays the channel from the attach snapshot each time it is called, so the two calls below
    // give the window's state before and after the acknowledgement.
    const auto screen = [&] {
      Screen seen;
      seen.bytes = decode_base64(attached["ok"]["outputBase64"].get<std::string>()).value();
      for (const json& line : harness_->lines()) {
        if (!line.contains("channel") || line["channel"] != channel) continue;
        const json& m = line["message"];
        // Runs before the message is looked at, so the exit does not flag itself, while whatever
        // follows it on this channel does.
        seen.anything_after_exit |= seen.exited.has_value();
        if (m["event"] == "output") {
          seen.bytes += decode_base64(m["data"]["dataBase64"].get<std::string>()).value();
          seen.sequence = m["data"]["sequence"];
        } else if (m["event"] == "skipped") {
          // A skip carries the ring's contents, so it replaces the screen where output would be
          // added to it. Appending here would repeat bytes the window already has.
          seen.bytes = decode_base64(m["data"]["outputBase64"].get<std::string>()).value();
          seen.sequence = m["data"]["sequence"];
        } else if (m["event"] == "exited") {
          seen.exited = m["data"];
        }
      }
      return seen;
    };
    // Still behind: the exit waits behind the output.
    const Screen behind = screen();
    // Guards the point of the test: if the exit had already come through, the acknowledgement
    // below would have nothing left to release.
    ASSERT_FALSE(behind.exited) << "this window was never behind";
    ASSERT_GT(behind.sequence, 0u);

    // Acknowledges up to the last message the window has taken, for this subscription. This is the
    // one acknowledgement of the round, and the rest of the output and the exit must follow from
    // it.
    const json acknowledged =
        harness_->call("terminal_acknowledge_output", {{"terminalId", id},
                                                       {"subscriptionId", attached["ok"]["subscriptionId"]},
                                                       {"sequence", behind.sequence}});
    EXPECT_EQ(acknowledged["ok"], nullptr) << acknowledged;
    ASSERT_TRUE(harness_->wait_for(
        [&](const json& j) {
          return j.contains("channel") && j["channel"] == channel && j["message"]["event"] == "exited";
        },
        std::chrono::seconds(10)));
    const Screen done = screen();
    ASSERT_TRUE(done.exited);
    // The exit code is the 3 the agent script ends with, so the real code of the process makes its
    // way to the window.
    EXPECT_EQ(*done.exited, (json{{"terminalId", id}, {"exitCode", 3}}));
    EXPECT_FALSE(done.anything_after_exit);
    EXPECT_TRUE(done.bytes.ends_with("y\r\nLAST-LINE\r\n")) << done.bytes.substr(done.bytes.size() - 40);
    // Complete output is expected just for the smaller flood, as the larger one may have been cut
    // down to the ring. 600,000 bytes of "y" and a line feed are 300,000 lines; with the carriage
    // return the terminal adds, they reach the window as 900,000 bytes, followed by the 11 bytes
    // of the last line.
    if (flood == 600000u) {
      std::string printed;
      for (std::size_t i = 0; i < flood / 2; ++i) printed += "y\r\n";
      EXPECT_EQ(done.bytes, printed + "LAST-LINE\r\n");
    }
  }
}

// The agent's hook blocks until the question is answered, so the order matters: wait for the
// question, try the refused answers while it is open, give the real one, then read what the hook
// printed.
TEST_F(TerminalCommandsHarness, APermissionQuestionFromTheHookToTheAgentsReply) {
  ASSERT_TRUE(bind().contains("ok"));
  const json created = create("ask");
  ASSERT_TRUE(created.contains("ok")) << created;
  auto asked = harness_->wait_for([](const json& j) {
    return j.value("event", "") == "zentravo-terminal-provider-event" &&
           j["payload"]["kind"] == "input.permission-requested";
  });
  ASSERT_TRUE(asked);
  // The ID from the event ties the listing, the answers and the settlement to the same question.
  const json event_id = (*asked)["payload"]["id"];

  // The padded workspace ID must still find the question, which belongs to "ws-1".
  const json listed = harness_->call("terminal_provider_events", {{"workspaceId", " ws-1 "}});
  ASSERT_TRUE(listed.contains("ok")) << listed;
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"][0]["id"], event_id);
  // Matches the `--delivery blocking` that the agent passes to its hook.
  EXPECT_EQ(listed["ok"][0]["blocking"], true);
  EXPECT_EQ(listed["ok"][0]["terminal"]["id"], created["ok"]["id"]);

  // The action is matched with its case, so "Deny" is refused. A refused answer must not use up
  // the question, since the proper one further down still has to be accepted.
  EXPECT_EQ(harness_->call("terminal_answer_event",
                           {{"eventId", event_id}, {"decision", {{"action", "Deny"}}}})["err"],
            "permission answers must be allow or deny");
  // An answer that names its action twice is refused whichever comes last, and the question still waits.
  for (const char* decision :
       {R"({"action":"allow","action":"deny"})", R"({"action":"deny","action":"allow"})"}) {
    SCOPED_TRACE(decision);
    // Built as text for the sake of the repeated key; `dump` puts the quotes around the event ID.
    const std::string args = R"({"eventId":)" + event_id.dump() + R"(,"decision":)" + decision + "}";
    EXPECT_EQ(harness_->answer(harness_->send_text("terminal_answer_event", args))["err"],
              "invalid args `decision` for command `terminal_answer_event`: duplicate field `action`");
  }
  EXPECT_EQ(harness_->call("terminal_answer_event",
                           {{"eventId", event_id},
                            {"decision", {{"action", "deny"}, {"message", "not this one"}}}})["ok"],
            nullptr);
  EXPECT_TRUE(harness_->wait_for([&](const json& j) {
    // The payload is compared whole, so it must hold these three members and no others.
    return j.value("event", "") == "zentravo-terminal-provider-event-settled" &&
           j["payload"] ==
               json{{"eventId", event_id}, {"terminalId", created["ok"]["id"]}, {"resolution", "answered"}};
  }));
  const std::string reply_file = record_.string() + ".reply";
  // The shell creates the reply file empty as soon as it starts the hook, so its existence says
  // nothing; the wait is for content.
  EXPECT_TRUE(eventually([&] { return !read_text_file(reply_file).empty(); }));
  // The decision and the message given to `terminal_answer_event` come out in the form the hook
  // prints for the agent, closed by a line feed.
  EXPECT_EQ(
      read_text_file(reply_file),
      R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"not this one"},"hookEventName":"PermissionRequest"}})"
      "\n");
  // An answered question leaves the list, and a second answer to it is refused even though it is
  // well formed.
  EXPECT_EQ(harness_->call("terminal_provider_events", {{"workspaceId", "ws-1"}})["ok"], json::array());
  EXPECT_EQ(harness_->call("terminal_answer_event",
                           {{"eventId", event_id}, {"decision", {{"action", "allow"}}}})["err"],
            "this terminal question is no longer waiting for an answer");
}

}  // namespace
}  // namespace zentravo::commands::terminal_commands_harness_test

namespace zentravo::commands::terminal_commands_harness_test {
namespace {

using namespace terminals;

// With terminals switched off, commands with readable arguments get the same refusal. Arguments
// that cannot be read are reported ahead of it.
TEST(TerminalCommandsHarnessDisabled, EveryCommandRefusesAndNoSessionIsChecked) {
  // This backend would accept any token, so the refused bind below is not down to the session.
  StandInBackend backend([](const std::string&) { return http_reply(200, R"({"session":{"userId":"u"}})"); });
  ::zentravo::testing::TempDir dir;
  // The home and configuration folders point into a temporary folder, and the switch that enables
  // terminals is passed without a value.
  HarnessSession harness(ZENTRAVO_HARNESS_BIN, {{"XDG_CONFIG_HOME", dir.path()},
                                                {"HOME", dir.path()},
                                                {"ZENTRAVO_ENABLE_DESKTOP_TERMINALS", std::nullopt}});
  ASSERT_TRUE(harness.wait_for([](const json& j) { return j.contains("ready"); }));
  const std::string disabled =
      "desktop terminals are disabled for this build; enable the internal terminal prototype explicitly";
  EXPECT_EQ(harness.call("terminal_bind_principal",
                         {{"apiBaseUrl", backend.origin()}, {"accessToken", "t"}})["err"],
            disabled);
  EXPECT_EQ(harness.call("terminal_clear_principal")["err"], disabled);
  EXPECT_EQ(
      harness.call("terminal_create", {{"input", {{"workspaceId", "w"}, {"provider", "codex"}}}})["err"],
      disabled);
  // The ID names no terminal. Getting the text about the switch shows that it is looked at before
  // the terminal is searched for.
  EXPECT_EQ(harness.call("terminal_attach", {{"terminalId", "t"}, {"onEvent", {{"__channel", 1}}}})["err"],
            disabled);
  EXPECT_EQ(harness.call("terminal_prompt", {{"terminalId", "t"}, {"prompt", "p"}})["err"], disabled);
  EXPECT_EQ(harness.call("terminal_provider_events", {{"workspaceId", "w"}})["err"], disabled);
  EXPECT_EQ(harness.call("terminal_provider_info")["err"], disabled);
  EXPECT_EQ(
      harness.call("terminal_resolve_provider_event", {{"eventId", "e"}, {"resolution", "dismissed"}})["err"],
      disabled);
  // Arguments are read before the switch is looked at.
  const std::string no_action =
      harness.call("terminal_answer_event", {{"eventId", "e"}, {"decision", {{"message", "m"}}}})["err"];
  // A prefix check, which leaves open what may follow the name of the missing field.
  EXPECT_EQ(no_action.rfind(
                "invalid args `decision` for command `terminal_answer_event`: missing field `action`", 0),
            0u)
      << no_action;
  EXPECT_EQ(
      harness.call("terminal_resolve_provider_event", {{"eventId", "e"}, {"resolution", "maybe"}})["err"],
      "invalid args `resolution` for command `terminal_resolve_provider_event`: unknown variant `maybe`, "
      "expected `answered` or `dismissed`");
  // Undecodable input is refused before the switch is looked at.
  EXPECT_EQ(harness.call("terminal_write", {{"terminalId", "t"}, {"dataBase64", "YWJ"}})["err"],
            "terminal input was not valid base64");
  // Checked after all the commands, the bind with a usable address among them: none of them may
  // have contacted the backend.
  EXPECT_TRUE(backend.requests().empty());
  // The device link let go of its principal first, also here.
  EXPECT_TRUE(harness.wait_for([](const json& j) { return j.value("event", "") == "device-link://status"; },
                               std::chrono::seconds(1)));
  // The process must still end by itself with code 0 after this run of refusals.
  EXPECT_EQ(harness.finish(std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace zentravo::commands::terminal_commands_harness_test
