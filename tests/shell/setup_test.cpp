// Whole starts through the harness: setup against hand-made data folders.
#include "shell/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/subprocess.hpp"
#include "terminals/runtime/records/terminal_history.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the harness executable as a child process on a temporary config folder and checks its
// answers, its standard error and the files it leaves behind. A test first seeds the data folder
// if it needs to, then calls `start`, which feeds JSON commands to the process and parses its
// output once it has ended; answers are then picked out by id. Seeding has to come first because
// each call is a complete start and exit, and a second call on the same folder acts as a restart.
// The device name test alone calls the shell functions directly.
std::vector<json> lines_of(const std::string& out) {
  // `json::parse` throws on a line that is not JSON, a blank one included, so stray text on
  // standard output fails the test.
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

// The ready line carries no id, and `[]` with a missing key on a const object is undefined, so
// `contains` has to be asked first.
json answer_for(const std::vector<json>& lines, int id) {
  for (const auto& l : lines) {
    if (l.contains("id") && l["id"] == id) return l;
  }
  // This becomes a JSON null. Indexing the returned temporary with "ok" gives another null, so a
  // missing answer fails the comparison with true or false.
  return nullptr;
}

// A missing file reads as an empty string, so a test that cares about existence must check it
// separately.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty `bytes` still create a file. The temporary stream closes at the end of its statement, so
// the content is complete before a child process starts.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// `lines` stays empty after a failed start, so tests assert the exit code before they index it.
struct Start {
  testing::ProcessResult result;
  std::vector<json> lines;
};

// Id 1 asks the device link half and id 2 the terminal half; the tests look answers up by these
// numbers.
constexpr const char* kStatus = R"({"id":1,"cmd":"device_link_status"})"
                                "\n"
                                R"({"id":2,"cmd":"terminal_runtime_enabled"})"
                                "\n";

Start start(const std::string& home, std::optional<std::string> terminals, const std::string& input = kStatus,
            std::optional<std::string> computer = "WORKSTATION.local") {
  testing::ProcessOptions options;
  options.env = {{"XDG_CONFIG_HOME", home},
                 {"ZENTRAVO_ENABLE_DESKTOP_TERMINALS", terminals},
                 {"COMPUTERNAME", computer}};
  options.input = input;
  auto r = testing::run_process({ZENTRAVO_HARNESS_BIN}, options);
  Start s{r, {}};
  // Output of a failed start is not parsed, so the test reports the exit code and standard error
  // instead of a parse exception.
  if (r.exit_code == 0) s.lines = lines_of(r.out);
  return s;
}

TEST(Setup, TerminalsOnPreparesEveryFileAndBothStates) {
  testing::TempDir home;
  const fs::path data = fs::path(home.path()) / "com.zentravo.desktop.beta";
  // The switch ignores case and surrounding blanks; "1" below turns it on too.
  auto s = start(home.path(), " TRUE ");
  ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
  EXPECT_EQ(s.lines[0], json({{"ready", true}}));
  EXPECT_EQ(answer_for(s.lines, 2)["ok"], true);
  const auto status = answer_for(s.lines, 1)["ok"];
  EXPECT_EQ(status["state"], "signedOut");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["deviceName"], "WORKSTATION (Zentravo Beta)");
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["appLine"], "beta");
  EXPECT_EQ(status["appVersion"], "0.1.0-build.103");
  // This flag is separate from the runtime switch: it is false although command 2 has just
  // answered true.
  EXPECT_EQ(status["terminals"], false);

  EXPECT_TRUE(fs::is_regular_file(data / "terminals.json"));  // the first save creates it
  EXPECT_TRUE(fs::is_directory(data / "terminal-scrollback"));
  EXPECT_TRUE(fs::is_regular_file(data / "terminal-device-id"));
  const std::string installation = read_bytes(data / "installation-id");
  EXPECT_EQ(installation.size(), 36u);
  EXPECT_EQ(status["installationId"], installation);
  EXPECT_FALSE(fs::exists(data / "device-link.json"));  // never written at start

  // The next start reads the same identities and changes no file.
  const std::string device_id = read_bytes(data / "terminal-device-id");
  auto again = start(home.path(), "1");
  ASSERT_EQ(again.result.exit_code, 0) << again.result.err;
  EXPECT_EQ(read_bytes(data / "installation-id"), installation);
  EXPECT_EQ(read_bytes(data / "terminal-device-id"), device_id);
}

TEST(Setup, TerminalsOffLeaveTheTerminalFilesAlone) {
  testing::TempDir home;
  const fs::path data = fs::path(home.path()) / "com.zentravo.desktop.beta";
  // "yes" does not turn the switch on, yet the device link half still starts and the installation
  // id is still created.
  auto s = start(home.path(), "yes", kStatus, std::nullopt);
  ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
  EXPECT_EQ(answer_for(s.lines, 2)["ok"], false);
  EXPECT_EQ(answer_for(s.lines, 1)["ok"]["state"], "signedOut");
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::exists(data / "installation-id"));
  for (const char* name : {"terminals.json", "terminal-scrollback", "terminal-device-id"}) {
    EXPECT_FALSE(fs::exists(data / name)) << name;
  }
}

TEST(Setup, DamagedHistoryEndsStartUpAndStaysUntouched) {
  // An empty file, JSON cut short, and valid JSON of the wrong shape.
  for (const std::string& damaged : {std::string(""), std::string("{\"version\":1,"), std::string("[]")}) {
    testing::TempDir home;
    const fs::path history = fs::path(home.path()) / "com.zentravo.desktop.beta" / "terminals.json";
    write_bytes(history, damaged);
    auto s = start(home.path(), "true", "");
    EXPECT_NE(s.result.exit_code, 0);
    EXPECT_EQ(s.result.out, "");
    // `rfind` with position 0 matches only at the start of the text, so this is a prefix check.
    EXPECT_EQ(s.result.err.rfind("Failed to setup app: ", 0), 0u) << s.result.err;
    EXPECT_EQ(read_bytes(history), damaged);
  }
}

// A journal that start-up cannot use, or that was damaged after its first frames, costs at most its own
// unreadable frames: the desktop starts, says what it kept, and the terminal keeps its stored output.
TEST(Setup, DamagedScrollbackJournalsDoNotBlockTheStart) {
  // A frame is an 8-byte sequence and a 4-byte length, both lowest byte first, then the chunk.
  // `announced` is passed apart from the chunk so that a case can write a false length.
  const auto frame = [](std::uint64_t sequence, std::string_view chunk, std::uint32_t announced) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((sequence >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((announced >> (8 * i)) & 0xFF);
    return out + std::string(chunk);
  };
  const std::string magic("ZTOUT01\n", 8);
  struct Case {
    const char* name;
    std::string journal;  // empty: a folder in its place
    std::string ring;     // the stored output after the start
    std::uint64_t sequence;
    std::string report;  // the start of the line on standard error
  };
  // The stored history ends at sequence 2, so frame 3 continues it. The magic is 8 bytes and each
  // frame 12 + 1 = 13, which makes 8 + 39 = 47 in all and 8 + 13 = 21 up to the end of the first
  // frame. The flipped bit announces 65537 bytes, far more than remain, so only "c" is added. With
  // a gap after frame 3 the whole journal is set aside, and "c" is not added either.
  const std::vector<Case> cases = {
      {"a length bit flipped in the second frame",
       magic + frame(3, "c", 1) + frame(4, "d", 1 + (1 << 16)) + frame(5, "e", 1), "storedc", 3,
       "[desktop terminals] terminal scrollback journal for t1 was damaged after 1 whole frame (21 of 47 "
       "bytes); a copy of it was kept as "},
      {"a sequence gap", magic + frame(3, "c", 1) + frame(5, "e", 1), "stored", 2,
       "[desktop terminals] scrollback journal of terminal t1 was set aside as "},
      {"a folder", "", "stored", 2,
       "[desktop terminals] scrollback journal of terminal t1 was set aside as "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const fs::path data = fs::path(home.path()) / "com.zentravo.desktop.beta";
    const fs::path journals = data / "terminal-scrollback";
    fs::create_directories(journals);
    {
      // The history is written by the runtime's own save, so only the journal is damaged.
      terminals::TerminalRuntimeConfig config;
      config.history_path = data / "terminals.json";
      terminals::TerminalRecord record;
      record.id = "t1";
      record.scope_id = "scope-1";
      record.device_id = "device-1";
      record.title = "Build";
      record.provider = terminals::TerminalProvider::codex;
      record.cwd = "/";
      record.status = terminals::TerminalStatus::exited;
      record.launch_guard_version = 1;
      config.records.emplace(record.id, record);
      config.stored_outputs.emplace(
          "t1", terminals::OutputState{terminals::ScrollbackRing::from_bytes("stored"), 2});
      terminals::TerminalRuntime writer(std::move(config));
      ASSERT_TRUE(terminals::save_terminal_history(writer));
    }
    if (c.journal.empty()) {
      // The inner folder keeps this one from being empty, so a plain remove could not clear it out
      // of the way.
      fs::create_directories(journals / "t1.journal" / "inside");
    } else {
      write_bytes(journals / "t1.journal", c.journal);
    }

    auto s = start(home.path(), "1");
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    EXPECT_EQ(s.lines[0], json({{"ready", true}}));
    EXPECT_EQ(answer_for(s.lines, 2)["ok"], true);
    EXPECT_EQ(s.result.err.rfind(c.report, 0), 0u) << s.result.err;
    // Read from disk after the process has ended, so this checks what the start left there, not
    // what it held in memory.
    auto history = terminals::load_terminal_history(data / "terminals.json");
    ASSERT_TRUE(history) << history.error().text;
    EXPECT_EQ(history->outputs.at("t1").ring.contents(), c.ring);
    EXPECT_EQ(history->outputs.at("t1").output_sequence, c.sequence);
    // Everything the journal held is still on disk beside it.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(journals)) {
      if (entry.path().filename().string().starts_with("t1.journal.corrupt-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    if (!c.journal.empty()) {
      EXPECT_EQ(read_bytes(kept[0]), c.journal);
    }
    // The name's ending varies, so `report` stops before the path and the full path is checked
    // here.
    EXPECT_NE(s.result.err.find(kept[0].string()), std::string::npos) << s.result.err;
  }
}

TEST(Setup, DeviceLinkHalfFailsSoft) {
  struct Case {
    std::string installation_id;  // empty: no file
    std::optional<std::string> settings;
    std::string expect;                              // the link's state, or "unavailable"
    std::string why = "device installation ID is ";  // the start of the unavailable reason
  };
  // An overlong or blank id and one that is not UTF-8 make the link unavailable, while a trailing
  // newline is accepted. Without a settings file the link is signed out, but a file that lacks
  // `remoteControl` or cannot be parsed disables it.
  const std::vector<Case> cases = {
      {std::string(201, 'a'), std::nullopt, "unavailable"},
      {" \n", std::nullopt, "unavailable"},
      {"id-\xff\n", std::nullopt, "unavailable",
       "could not read the device installation ID: stream did not contain valid UTF-8\n"},
      {"id-1\n", std::nullopt, "signedOut"},
      {"", "{}", "disabled"},
      {"", R"({"remoteControl":true})", "signedOut"},
      {"", "{broken", "disabled"},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    const fs::path data = fs::path(home.path()) / "com.zentravo.desktop.beta";
    if (!c.installation_id.empty()) write_bytes(data / "installation-id", c.installation_id);
    if (c.settings) write_bytes(data / "device-link.json", *c.settings);
    auto s = start(home.path(), "1");
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    EXPECT_EQ(answer_for(s.lines, 2)["ok"], true);  // the terminal half is unaffected
    const auto status = answer_for(s.lines, 1);
    if (c.expect == "unavailable") {
      // An unavailable link answers with an error instead of a state; the reason appears only on
      // standard error.
      EXPECT_NE(status["err"].get<std::string>().find("`runtime` on command `device_link_status`"),
                std::string::npos);
      EXPECT_NE(s.result.err.find("[device link] unavailable: " + c.why), std::string::npos) << s.result.err;
    } else {
      EXPECT_EQ(status["ok"]["state"], c.expect) << c.installation_id;
    }
    // Settings stay byte for byte as they were, even when they could not be parsed.
    if (c.settings) {
      EXPECT_EQ(read_bytes(data / "device-link.json"), *c.settings);
    }
  }
}

TEST(Setup, DeviceNameFromTheComputerName) {
  using shell::device_name_for;
  using shell::strip_local_suffix;
  // The suffix is removed repeatedly, but only in lower case and only at the very end.
  EXPECT_EQ(strip_local_suffix("host.local.local"), "host");
  EXPECT_EQ(strip_local_suffix("host.LOCAL"), "host.LOCAL");
  EXPECT_EQ(strip_local_suffix("host.local."), "host.local.");
  EXPECT_EQ(device_name_for("DESKTOP-4F2", "Zentravo Beta"), "DESKTOP-4F2 (Zentravo Beta)");
  // Blanks must go before the suffix does, or the tab would hide ".local".
  EXPECT_EQ(device_name_for(" WORKSTATION.local\t", "Zentravo Beta"), "WORKSTATION (Zentravo Beta)");
  // Nothing is left after stripping, so the app name stands alone without parentheses; a null or
  // invalid UTF-8 name ends the same way.
  EXPECT_EQ(device_name_for(".local", "Zentravo Beta"), "Zentravo Beta");
  EXPECT_EQ(device_name_for(nullptr, "Zentravo Beta"), "Zentravo Beta");
  EXPECT_EQ(device_name_for("\xff", "Zentravo Beta"), "Zentravo Beta");
}

}  // namespace
}  // namespace zentravo
