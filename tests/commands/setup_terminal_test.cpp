// Setup terminals: the embedded catalog read strictly, each recipe as it reaches the launch, each refusal
// in its order, and setup terminals launched on a live runtime with stand-in agents.
#include "commands/setup_terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/integrations_catalog.hpp"
#include "common/json_reader.hpp"
#include "terminals/session_fixture.hpp"

namespace zentravo::commands::setup_terminal_test {
namespace {

using namespace terminals;

using terminals::testing::SessionFixture;
using terminals::testing::write_executable;
using zentravo::testing::eventually;
using zentravo::testing::read_text_file;

// Takes any result that tests true on success and carries `error().text` on refusal. A success
// comes back as "<ok>", so a row that was accepted against expectation shows as a readable text
// mismatch instead of reading an error that is not there.
std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().text;
}

// The embedded catalog with its first occurrence of `from` replaced by `to`.
std::string catalog_with(const std::string& from, const std::string& to) {
  // The edit works on an owned copy, so the embedded text stays the same for the other rows.
  std::string text(embedded_plugin_catalog());
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Replacing at npos would throw, so a missing `from` leaves the text unchanged; the expectation
  // above has already marked the test as failed by then. The match is on exact text, spaces
  // included, so reformatting the catalog makes these edits fail here.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A shell recipe comes out as one line, its step inputs joined by `&&` so that a failing step
// stops the ones after it. A prompt recipe comes out as a single input with the shell flag false:
// the Kimi Code recipe also holds a `/plugins reload` step, which a test below edits, yet its text
// here is the install line alone.
TEST(IntegrationsCatalog, EachRecipeBecomesItsSetupCommand) {
  struct Row {
    TerminalProvider provider;
    std::string text;
    bool shell;
  };
  const std::vector<Row> rows = {
      {TerminalProvider::claude_code,
       "claude plugin marketplace add zen-travo/plugin && claude plugin install zentravo@zentravo && claude "
       "mcp "
       "login plugin:zentravo:zentravo && claude plugin list",
       true},
      {TerminalProvider::codex,
       "codex plugin marketplace add zen-travo/plugin && codex plugin add zentravo@zentravo && codex mcp "
       "login "
       "zentravo && codex plugin list",
       true},
      {TerminalProvider::cursor, "/add-plugin https://github.com/zen-travo/plugin", false},
      {TerminalProvider::kimi_code, "/plugins install https://github.com/zen-travo/plugin", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(to_text(row.provider)));
    auto setup = find_plugin_setup(row.provider);
    ASSERT_TRUE(setup) << setup.error().text;
    EXPECT_EQ(setup->text, row.text);
    EXPECT_EQ(setup->run_as_shell_command, row.shell);
  }
  EXPECT_EQ(error_of(find_plugin_setup(TerminalProvider::shell)), "generic shell setup is not supported");
  // Two-space indentation with the keys in their documented order, and the links all name one repository.
  const std::string_view text = embedded_plugin_catalog();
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // prefix check: the same text further in would give npos, not 0.
  EXPECT_EQ(
      text.rfind("{\n  \"schema\": \"zentravo.desktop-terminal-integrations.v1\",\n  \"catalogVersion\": 1,\n"
                 "  \"pluginRepository\": \"https://github.com/zen-travo/plugin\",\n  \"providers\": [\n",
                 0),
      0u);
}

// Several rows ask for one provider while the fault sits in the recipe of another, which shows
// that the whole catalog is read and type-checked before a recipe is picked. Schema, recipe, mode
// and step checks come after that reading.
TEST(IntegrationsCatalog, ACatalogIsReadStrictlyAndRefusedInOrder) {
  const std::string invalid = "the embedded plugin setup catalog was invalid: ";
  struct Row {
    const char* what;
    std::string catalog;
    TerminalProvider provider;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"shell reads no catalog", "not json", TerminalProvider::shell, "generic shell setup is not supported"},
      {"trailing text", std::string(embedded_plugin_catalog()) + "x", TerminalProvider::codex,
       invalid + "trailing characters at line 84 column 1"},
      {"schema twice", catalog_with("\"catalogVersion\"", "\"schema\""), TerminalProvider::codex,
       invalid + "duplicate field `schema` at line 3 column 10"},
      {"no providers", "{\"schema\": \"zentravo.desktop-terminal-integrations.v1\"}", TerminalProvider::codex,
       invalid + "missing field `providers` at line 1 column 55"},
      {"step without input", catalog_with("\"input\": \"codex plugin list\"", "\"inputs\": \"x\""),
       TerminalProvider::cursor, invalid + "missing field `input` at line 47 column 9"},
      {"mode not text", catalog_with("\"mode\": \"shell\"", "\"mode\": 1"), TerminalProvider::kimi_code,
       invalid + "invalid type: integer `1`, expected a string at line 8 column 15"},
      {"schema off by one", catalog_with("integrations.v1", "integrations.v2"), TerminalProvider::codex,
       "the embedded plugin setup catalog schema was unsupported"},
      {"no recipe", catalog_with("\"provider\": \"codex\"", "\"provider\": \"Codex\""),
       TerminalProvider::codex, "no reviewed plugin setup exists for Codex"},
      {"unknown mode", catalog_with("\"mode\": \"provider-prompt\"", "\"mode\": \"prompt\""),
       TerminalProvider::cursor, "the embedded plugin setup mode was unsupported"},
      {"blank later step", catalog_with("\"/plugins reload\"", "\" \\t \""), TerminalProvider::kimi_code,
       "plugin setup command is required"},
      {"line feed", catalog_with("\"claude plugin list\"", "\"claude plugin list\\nrm -rf ~\""),
       TerminalProvider::claude_code, "plugin setup command is invalid"},
      {"too long", catalog_with("\"/mcp\"", "\"" + std::string(2001, 'm') + "\""), TerminalProvider::cursor,
       "plugin setup command is invalid"},
      {"no steps",
       "{\"schema\": \"zentravo.desktop-terminal-integrations.v1\", \"providers\": "
       "[{\"provider\": \"cursor\", \"mode\": \"provider-prompt\", \"steps\": []}]}",
       TerminalProvider::cursor, "the embedded plugin setup had no first step"},
      {"no shell steps",
       "{\"schema\": \"zentravo.desktop-terminal-integrations.v1\", \"providers\": "
       "[{\"provider\": \"codex\", \"mode\": \"shell\", \"steps\": []}]}",
       TerminalProvider::codex, "the embedded plugin setup had no first step"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Calls the variant that takes the catalog as an argument, so the embedded one stays out of
    // play and each row controls exactly what is read.
    EXPECT_EQ(error_of(find_plugin_setup_in(row.catalog, row.provider)), row.text);
  }

  // Inputs are trimmed, unread keys may hold anything, and the first recipe of a provider wins.
  auto setup = find_plugin_setup_in(
      "{\"catalogVersion\": {\"any\": []}, \"schema\": \"zentravo.desktop-terminal-integrations.v1\", "
      "\"providers\": [{\"label\": 1, \"provider\": \"codex\", \"mode\": \"shell\", \"steps\": [{\"input\": "
      "\" a \"}, {\"input\": \"b\\t\", \"label\": null}]}, {\"provider\": \"codex\", \"mode\": \"nope\", "
      "\"steps\": []}]}",
      TerminalProvider::codex);
  ASSERT_TRUE(setup) << setup.error().text;
  // " a " and "b" with a tab become "a && b". The second codex recipe has an unknown mode and no
  // steps, and either would be refused if that recipe were looked at.
  EXPECT_EQ(setup->text, "a && b");
}

class SetupTerminals : public SessionFixture {
 protected:
  // The workspace ID is padded with blanks on purpose: the shell recipe test expects it back as
  // "ws-1", which covers the trimming. With no `cwd` given the request leaves the folder open.
  CreateSetupTerminalInput input(TerminalProvider provider, std::optional<std::string> cwd = std::nullopt) {
    CreateSetupTerminalInput in;
    in.workspace_id = " ws-1 ";
    in.provider = provider;
    in.cwd = std::move(cwd);
    return in;
  }
  std::filesystem::path record_file_ = root_ / "received";
};

// The first three rows carry a second fault that belongs to a later check, so the text returned
// tells which check ran first. The blank workspace row, for example, also has an empty channel ID,
// and the row with the 201-character channel ID also names a folder that is expected not to exist.
TEST_F(SetupTerminals, RefusalsComeInOrderAndLeaveNothingBehind) {
  struct Row {
    const char* what;
    CreateSetupTerminalInput in;
    std::string text;
  };
  // Starts from a valid codex request and applies one change to it, so whatever is refused comes
  // from that change alone.
  auto with = [&](auto change) {
    CreateSetupTerminalInput in = input(TerminalProvider::codex);
    change(in);
    return in;
  };
  const std::vector<Row> rows = {
      {"shell first", with([](auto& in) {
         in.provider = TerminalProvider::shell;
         in.workspace_id = "";
       }),
       "generic shell setup is not supported"},
      {"workspace", with([](auto& in) {
         in.workspace_id = " ";
         in.channel_id = "";
       }),
       "workspace ID is required"},
      {"channel", with([](auto& in) {
         in.channel_id = std::string(201, 'c');
         in.cwd = "/nowhere";
       }),
       "channel ID is invalid"},
      {"folder", with([&](auto& in) { in.cwd = "~/nope"; }),
       "could not open " + (home_ / "nope").string() + ": No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(error_of(create_setup_terminal(runtime_, row.in)), row.text);
  }
  // Checked after all the rows have run: a refused request must not leave a terminal record
  // behind.
  EXPECT_EQ(runtime_->records().count(), 0u);
  runtime_->principal().seed_for_test({"scope-1", std::nullopt, false});
  // The first row still holds the shell provider and an empty workspace ID, so getting the pause
  // message shows that access is checked ahead of both.
  EXPECT_EQ(error_of(create_setup_terminal(runtime_, rows[0].in)),
            "terminal access is paused during the account transition");
}

TEST_F(SetupTerminals, AShellRecipeRunsItsStepsThroughTheInterpreterInTheHomeFolder) {
  // Each step's program records its arguments; the chain goes on only while they succeed.
  write_executable(bin_ / "codex", "#!/bin/sh\necho \"$PWD: $*\" >> \"$STANDIN_RECORD\"\n");
  ::setenv("STANDIN_RECORD", record_file_.c_str(), 1);
  // STANDIN_RECORD has to be in the environment before this call, because the launched steps take
  // the path of their record file from it.
  auto created = create_setup_terminal(runtime_, input(TerminalProvider::codex));
  ASSERT_TRUE(created) << error_of(created);
  EXPECT_EQ(created->title, "Set up Codex");
  EXPECT_EQ(created->purpose, TerminalPurpose::plugin_setup);
  // The request named neither a folder nor a channel, so the home folder and a channel derived
  // from the terminal's own ID are filled in.
  EXPECT_EQ(created->cwd, home_.string());
  EXPECT_EQ(created->workspace_id, "ws-1");
  EXPECT_EQ(created->channel_id, "terminal:" + created->id);
  EXPECT_EQ(created->launch_guard_version, 1);
  const std::string h = home_.string();
  EXPECT_TRUE(eventually([&] {
    // The comparison covers the whole file, so it fails on a missing, repeated or reordered step
    // as well as on a wrong folder. It is polled because the steps run in processes of their own.
    return read_text_file(record_file_) == h + ": plugin marketplace add zen-travo/plugin\n" + h +
                                               ": plugin add zentravo@zentravo\n" + h +
                                               ": mcp login zentravo\n" + h + ": plugin list\n";
  })) << read_text_file(record_file_);
  // The terminal ends with its commands.
  EXPECT_TRUE(eventually([&] { return stored(created->id)->status != TerminalStatus::running; }));
}

// The prompt recipe goes through the agent itself, so the text is looked for in what the agent
// prints back, not in a record file.
TEST_F(SetupTerminals, APromptRecipeStartsTheAgentWithoutASessionAndTypesTheFirstStep) {
  std::filesystem::create_directories(home_ / "sub");
  ::setenv("STANDIN_MODE", "echo", 1);
  // The folder is given as "~/sub" and must come back expanded under the home folder.
  auto created = create_setup_terminal(runtime_, input(TerminalProvider::cursor, "~/sub"));
  ASSERT_TRUE(created) << error_of(created);
  EXPECT_EQ(created->title, "Set up Cursor");
  EXPECT_EQ(created->cwd, (home_ / "sub").string());
  EXPECT_EQ(created->status, TerminalStatus::running);
  EXPECT_FALSE(created->provider_session_id);
  EXPECT_FALSE(created->resume_capability_verified);
  auto session = session_of(created->id);
  ASSERT_TRUE(session);
  EXPECT_TRUE(eventually([&] {
    // A search, not an equality, since the ring may hold other output of the agent around the
    // typed line.
    return session->output_copy().ring.contents().find(
               "got:/add-plugin https://github.com/zen-travo/plugin") != std::string::npos;
  })) << session->output_copy().ring.contents();

  // Claude Code gets no session id either, and the home folder is no refusal here.
  write_executable(bin_ / "claude", "#!/bin/sh\nexit 0\n");
  auto claude = create_setup_terminal(runtime_, input(TerminalProvider::claude_code, "~"));
  ASSERT_TRUE(claude) << error_of(claude);
  EXPECT_FALSE(claude->provider_session_id);
  EXPECT_EQ(stored(claude->id)->title, "Set up Claude Code");
}

// A title of 7 would be a type error if it were read, so a successful parse shows that the key is
// passed over.
TEST(SetupTerminalInput, ATitleIsIgnoredAndTheOtherKeysReadAsForAWorkTerminal) {
  auto parsed = parse_json(R"({"workspaceId":"w","provider":"kimi-code","title":7,"rows":null,"cols":90})");
  ASSERT_TRUE(parsed);
  auto input = read_create_setup_terminal_input(*parsed);
  ASSERT_TRUE(input) << input.error().text;
  EXPECT_EQ(input->provider, TerminalProvider::kimi_code);
  // A null counts as not given, while the number beside it is kept.
  EXPECT_FALSE(input->rows);
  EXPECT_EQ(input->cols, 90);
  for (const char* bad : {R"({"provider":"codex"})", R"({"workspaceId":"w","provider":"codex","cwd":1})",
                          R"({"workspaceId":"w","workspaceId":"x","provider":"codex"})"}) {
    SCOPED_TRACE(bad);
    // The three texts are well-formed JSON, so the refusals come from the reader: a missing
    // workspace ID, a folder that is not text, and a key given twice.
    EXPECT_FALSE(read_create_setup_terminal_input(*parse_json(bad)));
  }
}

}  // namespace
}  // namespace zentravo::commands::setup_terminal_test
