/*
 * Checks how a terminal record becomes a command line and how that command reaches the supervisor
 * process. A record goes through provider_command to a program with arguments, through
 * build_supervisor_launch to a launch contract, and through prepare_launch_argument to one encoded
 * string that decode_launch_argument reads back. The supervisor's own command and environment are
 * built separately, from the record and a set of inputs. The tests share record_for for their
 * records, and the provider table swaps the process-wide SHELL variable for each row.
 */
#include "terminals/runtime/sessions/launch_command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/os/process.hpp"

namespace zentravo::terminals::launch_command_test {
namespace {

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The fixed ids reappear as literals in the expected JSON and environment below, so a change here
// must be made there too. The scope id contains double quotes, which makes the JSON test cover
// escaping. The session id is stored unchecked.
TerminalRecord record_for(TerminalProvider provider, std::optional<std::string> session_id = std::nullopt) {
  TerminalRecord record;
  record.id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  record.scope_id = R"(["https://app.example","user-1"])";
  record.workspace_id = "workspace-1";
  record.channel_id = "channel-1";
  record.cwd = "/srv/project";
  record.provider = provider;
  record.provider_session_id = std::move(session_id);
  return record;
}

// Sets SHELL for one test and puts the old value back.
class ShellVariable {
 public:
  // A null value unsets SHELL, while "" leaves it set but empty; the provider table tests the two
  // as separate cases.
  explicit ShellVariable(const char* value) {
    // Copied into a string before SHELL is changed, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("SHELL")) saved_ = old;
    if (value) {
      ::setenv("SHELL", value, 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
  ~ShellVariable() {
    if (saved_) {
      ::setenv("SHELL", saved_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }

 private:
  // Empty when SHELL was not set at all, so the destructor unsets it again instead of leaving an
  // empty value behind.
  std::optional<std::string> saved_;
};

// The same id is treated differently by provider. Without resume, claude_code still passes it as
// --session-id, while codex and cursor drop it. With resume, codex takes a "resume" subcommand and
// the other two a --resume option. A resume without an id, as in the kimi row, adds no arguments.
TEST(LaunchCommand, ProviderTable) {
  struct Row {
    const char* name;
    TerminalProvider provider;
    std::optional<std::string> session_id;
    bool resume;
    // With true, the text runs through /bin/sh -c and replaces the provider's program and its
    // resume arguments, whatever SHELL says; the label stays the provider's. With false, the
    // provider's command is left as it would be without a setup.
    std::optional<PluginSetupCommand> setup;
    const char* shell;
    ProviderCommand expected;
  };
  const std::vector<Row> rows = {
      {"claude new",
       TerminalProvider::claude_code,
       std::nullopt,
       false,
       std::nullopt,
       nullptr,
       {"claude", {}, "Claude Code"}},
      {"claude names its session",
       TerminalProvider::claude_code,
       kUuid,
       false,
       std::nullopt,
       nullptr,
       {"claude", {"--session-id", kUuid}, "Claude Code"}},
      {"claude resumes",
       TerminalProvider::claude_code,
       kUuid,
       true,
       std::nullopt,
       nullptr,
       {"claude", {"--resume", kUuid}, "Claude Code"}},
      {"codex with an id but no resume",
       TerminalProvider::codex,
       "thread-1",
       false,
       std::nullopt,
       nullptr,
       {"codex", {}, "Codex"}},
      {"codex resumes",
       TerminalProvider::codex,
       "thread-1",
       true,
       std::nullopt,
       nullptr,
       {"codex", {"resume", "thread-1"}, "Codex"}},
      {"cursor resumes",
       TerminalProvider::cursor,
       "chat-1",
       true,
       std::nullopt,
       nullptr,
       {"cursor-agent", {"--resume", "chat-1"}, "Cursor"}},
      {"cursor without resume",
       TerminalProvider::cursor,
       "chat-1",
       false,
       std::nullopt,
       nullptr,
       {"cursor-agent", {}, "Cursor"}},
      {"kimi",
       TerminalProvider::kimi_code,
       std::nullopt,
       true,
       std::nullopt,
       nullptr,
       {"kimi", {}, "Kimi Code"}},
      {"shell runs SHELL",
       TerminalProvider::shell,
       std::nullopt,
       false,
       std::nullopt,
       "/bin/bash",
       {"/bin/bash", {}, "Terminal"}},
      {"shell without SHELL",
       TerminalProvider::shell,
       std::nullopt,
       false,
       std::nullopt,
       nullptr,
       {"/bin/sh", {}, "Terminal"}},
      {"shell with an empty SHELL",
       TerminalProvider::shell,
       std::nullopt,
       false,
       std::nullopt,
       "",
       {"/bin/sh", {}, "Terminal"}},
      {"shell with SHELL not UTF-8",
       TerminalProvider::shell,
       std::nullopt,
       false,
       std::nullopt,
       "/bin/\xff",
       {"/bin/sh", {}, "Terminal"}},
      {"setup command in shell form",
       TerminalProvider::codex,
       "thread-1",
       true,
       PluginSetupCommand{"npx install-plugin && echo done", true},
       "/bin/bash",
       {"/bin/sh", {"-c", "npx install-plugin && echo done"}, "Codex"}},
      {"setup command to be typed",
       TerminalProvider::claude_code,
       std::nullopt,
       false,
       PluginSetupCommand{"/plugin install", false},
       nullptr,
       {"claude", {}, "Claude Code"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must stay alive across the provider_command call, which reads SHELL for shell rows. It is
    // restored at the end of each pass, so no row sees another's value.
    ShellVariable shell(row.shell);
    const ProviderCommand command = provider_command(record_for(row.provider, row.session_id),
                                                     row.resume ? Resume::yes : Resume::no, row.setup);
    EXPECT_EQ(command.program, row.expected.program);
    EXPECT_EQ(command.args, row.expected.args);
    EXPECT_EQ(command.label, row.expected.label);
  }
}

// For claude_code the id must be a UUID, in hyphenated, plain, braced, URN or upper-case form. For
// codex and cursor it is 1 to 200 ASCII characters that start with a letter or digit; a leading
// hyphen could otherwise be taken for an option on the command line. Kimi_code and shell accept no
// id here.
TEST(LaunchCommand, ProviderSessionIdRule) {
  using P = TerminalProvider;
  struct Row {
    P provider;
    std::string id;
    bool valid;
  };
  const std::vector<Row> rows = {
      {P::claude_code, kUuid, true},
      {P::claude_code, "0f8fad5bd9cb469fa16570867728950e", true},
      // Written out rather than joined to kUuid: GCC 12 misreads those joins at -O2 as reading past a buffer.
      {P::claude_code, "{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {P::claude_code, "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {P::claude_code, "0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {P::claude_code, "session-1", false},
      {P::claude_code, "0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {P::codex, "a-b.c/d:e_f9", true},
      {P::cursor, "Z", true},
      {P::cursor, "-resume", false},
      {P::cursor, "_x", false},
      {P::cursor, "a b", false},
      {P::cursor, "a\nb", false},
      {P::cursor, "caf\xc3\xa9", false},
      {P::cursor, std::string(200, 'a'), true},
      {P::cursor, std::string(201, 'a'), false},
      {P::codex, "", false},
      {P::kimi_code, "abc", false},
      {P::shell, "abc", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(to_text(row.provider)) + " " + row.id);
    EXPECT_EQ(validate_provider_session_id(row.provider, row.id), row.valid);
  }
}

TEST(LaunchCommand, ContractRoundTrip) {
  const TerminalRecord record = record_for(TerminalProvider::claude_code, kUuid);
  const ProviderCommand command = provider_command(record, Resume::yes);
  const SupervisorLaunch launch = build_supervisor_launch(record, "nonce-1", command);
  const auto argument = prepare_launch_argument(launch);
  ASSERT_TRUE(argument) << argument.error().text;
  EXPECT_EQ(argument->find_first_of("+/="), std::string::npos);  // URL-safe, without padding
  const auto back = decode_launch_argument(*argument);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->version, 1);
  EXPECT_EQ(back->terminal_id, record.id);
  EXPECT_EQ(back->scope_id, record.scope_id);
  EXPECT_EQ(back->run_nonce, "nonce-1");
  EXPECT_EQ(back->program, "claude");
  EXPECT_EQ(back->args, (std::vector<std::string>{"--resume", kUuid}));
  // Pins the exact bytes, including key order and the escaped quotes inside scope_id, which a
  // comparison of decoded fields would not notice.
  EXPECT_EQ(write_supervisor_launch_json(launch),
            std::string(R"({"version":1,"terminal_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)") +
                R"("scope_id":"[\"https://app.example\",\"user-1\"]","run_nonce":"nonce-1",)" +
                R"("program":"claude","args":["--resume",")" + kUuid + R"("]})");
}

TEST(LaunchCommand, ContractLimits) {
  const TerminalRecord record = record_for(TerminalProvider::codex);
  // Builds the ProviderCommand directly, so arguments can have sizes and bytes that
  // provider_command would not produce.
  auto launch_with = [&](std::vector<std::string> args, std::string nonce = "nonce-1") {
    return build_supervisor_launch(record, nonce, ProviderCommand{"codex", std::move(args), "Codex"});
  };
  // Three full-length arguments and a fourth that brings the JSON to exactly 65,536 bytes.
  const std::vector<std::string> full(3, std::string(16384, 'a'));
  std::vector<std::string> at_limit = full;
  at_limit.emplace_back();
  // The empty fourth argument already counts its quotes and comma, and each 'b' adds exactly one
  // byte because it needs no escaping. The three long arguments take 49,152 bytes, so the filler
  // comes out below 16,384 and stays shorter than they are.
  at_limit.back().assign(65536 - write_supervisor_launch_json(launch_with(at_limit)).size(), 'b');
  ASSERT_EQ(write_supervisor_launch_json(launch_with(at_limit)).size(), 65536u);
  std::vector<std::string> over_limit = at_limit;
  over_limit.back() += 'b';

  struct Row {
    const char* name;
    SupervisorLaunch launch;
    const char* error;  // none: accepted
  };
  // The third row breaks two rules at once, an empty nonce and an oversized JSON, and expects the
  // contract error: this fixes the order of the checks.
  const std::vector<Row> rows = {
      {"JSON of exactly 65,536 bytes", launch_with(at_limit), nullptr},
      {"one byte more", launch_with(over_limit), "terminal launch exceeded its supervisor limit"},
      {"the contract's own rules come first", launch_with(over_limit, ""),
       "terminal supervisor launch contract was invalid"},
      {"an argument that is not UTF-8", launch_with({"\xc3"}),
       "could not encode terminal launch: a text was not valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto argument = prepare_launch_argument(row.launch);
    if (row.error == nullptr) {
      ASSERT_TRUE(argument) << argument.error().text;
      const auto back = decode_launch_argument(*argument);
      ASSERT_TRUE(back) << back.error().text;
      // Accepting the launch is not enough at the limit; the decoder must also return the
      // arguments whole.
      EXPECT_EQ(back->args, row.launch.args);
    } else {
      ASSERT_FALSE(argument);
      EXPECT_EQ(argument.error().text, row.error);
    }
  }
}

TEST(LaunchCommand, SupervisorCommandAndEnvironmentOrder) {
  // The expected hook path is the running test binary, not inputs.executable, which differs on
  // purpose to tell the two apart.
  const auto self = platform::current_executable_path();
  ASSERT_TRUE(self);
  const TerminalRecord record = record_for(TerminalProvider::kimi_code);
  SupervisorCommandInputs inputs;
  inputs.executable = "/opt/zentravo/zentravo-desktop";
  inputs.lease_address = "fd:3";
  // Differs from the number in lease_address: the address goes into the arguments as given, and
  // this descriptor goes into inherited_socket.
  inputs.lease_socket = 17;
  inputs.launch_argument = "eyJ2ZXJzaW9uIjoxfQ";
  inputs.run_nonce = "nonce-1";
  inputs.events_url = "http://127.0.0.1:40000/v1/terminal-events";
  inputs.events_token = "token-1";
  inputs.search_path = "/usr/bin:/home/u/.local/bin";
  // Mixes variables to keep with ones to replace. PATH, TERM and the old ZENTRAVO_ entries must
  // not survive beside their new values, while EMPTY= must be kept although it has no value.
  const std::vector<std::string> inherited = {
      "HOME=/home/u", "PATH=/usr/bin", "ZENTRAVO_TERMINAL_HOOK_BIN=/stale/hook",
      "TERM=dumb",    "LANG=C.UTF-8",  "ZENTRAVO_TERMINAL_ID=old",
      "EMPTY=",
  };
  const platform::PtyCommand command = build_supervisor_command(record, inputs, inherited);
  EXPECT_EQ(command.program, "/opt/zentravo/zentravo-desktop");
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"--terminal-supervisor", "fd:3", "eyJ2ZXJzaW9uIjoxfQ", "nonce-1"}));
  EXPECT_EQ(command.inherited_socket, 17);
  EXPECT_EQ(command.cwd, "/srv/project");
  // Order matters, since the vectors are compared element by element: kept variables first in
  // their inherited order, then the ones set for this terminal. PATH therefore moves behind EMPTY
  // and carries search_path.
  const std::vector<std::string> expected = {
      "HOME=/home/u",
      "LANG=C.UTF-8",
      "EMPTY=",
      "PATH=/usr/bin:/home/u/.local/bin",
      "TERM=xterm-256color",
      "COLORTERM=truecolor",
      "ZENTRAVO_TERMINAL_EVENTS_URL=http://127.0.0.1:40000/v1/terminal-events",
      "ZENTRAVO_TERMINAL_EVENTS_TOKEN=token-1",
      "ZENTRAVO_TERMINAL_ID=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
      "ZENTRAVO_CHANNEL_ID=channel-1",
      "ZENTRAVO_WORKSPACE_ID=workspace-1",
      "ZENTRAVO_TERMINAL_RUN_NONCE=nonce-1",
      "ZENTRAVO_TERMINAL_HOOK_BIN=" + *self,
  };
  EXPECT_EQ(command.env, expected);
}

}  // namespace
}  // namespace zentravo::terminals::launch_command_test
