/*
 * Pins down how terminal records and their scrollback are saved to one JSON file and loaded back,
 * byte for byte. A save merges three sources, the records, the stored outputs and the live
 * sessions, commits them through a temporary file and only then clears the journals which the new
 * file covers. A load parses and checks the file, after which the journals can be replayed on top
 * to regain newer output. Sequence numbers link the two: a journal frame above the saved sequence
 * is output that the file lacks. Each test works in its own data folder.
 */
#include "terminals/runtime/records/terminal_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "common/base64.hpp"
#include "terminals/data_folder_fixture.hpp"
#include "terminals/runtime/scrollback/scrollback_journal.hpp"
#include "terminals/runtime/terminal_runtime.hpp"

namespace zentravo::terminals::terminal_history_test {
namespace {

using testing::DataFolder;
using testing::file_mode;
using testing::journal_bytes;
using testing::read_bytes;
using testing::sample_record;
using testing::write_bytes;
namespace fs = std::filesystem;

// The largest 64-bit value cannot survive a trip through a double, so it reveals any number that
// is written or parsed as floating point.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Appending to the ring does not touch the sequence, so the two are set separately and a test can
// pair a few bytes with any number.
OutputState output_of(std::string_view bytes, std::uint64_t sequence) {
  OutputState state;
  state.ring.append(bytes);
  state.output_sequence = sequence;
  return state;
}

// The session gets an empty identity and empty descriptors. There is no process behind it; the
// save needs nothing but its output.
std::shared_ptr<TerminalSession> live_session(std::string_view bytes, std::uint64_t sequence) {
  return std::make_shared<TerminalSession>("", ProcessIdentity{}, "", platform::UniqueFd(),
                                           platform::UniqueFd(), platform::UniqueFd(),
                                           output_of(bytes, sequence));
}

// Empty lists stay on one line and no newline follows the closing brace. The exact text matters
// because the comparison is by bytes.
TEST(TerminalHistorySave, EmptyRuntimeWritesTheFiveLineDocument) {
  DataFolder folder;
  auto runtime = folder.runtime();
  ASSERT_TRUE(save_terminal_history(*runtime));
  EXPECT_EQ(read_bytes(folder.history),
            "{\n"
            "  \"version\": 1,\n"
            "  \"terminals\": [],\n"
            "  \"outputs\": []\n"
            "}");
  // History holds terminal output, so the file must be readable and writable by its owner alone.
  // The temporary must be gone too, as the commit turns it into the history file.
  EXPECT_EQ(file_mode(folder.history), 0600u);
  EXPECT_FALSE(fs::exists(folder.root / "terminals.json.tmp"));
}

TEST(TerminalHistorySave, WritesTheExactLayoutAndLoadsEveryValueBack) {
  DataFolder folder;
  auto runtime = folder.runtime();

  TerminalRecord older = sample_record("bbbb", 5);
  // This is the top of the unsigned 32-bit range; written through a signed type it would come out
  // as -1.
  older.exit_code = 4294967295u;
  TerminalRecord newer = sample_record("aaaa", kMax64);
  newer.scope_id = "scope-2";
  newer.title = "Say \"hi\"\t";
  newer.status = TerminalStatus::running;
  newer.process_id = 4294967295u;
  // The start time ends in 1 on purpose: doubles of this size are 128 apart, so the last digits
  // would be lost in one, and the identity would no longer match its process.
  newer.process_identity = ProcessIdentity{4242, 4242, 638'500'000'000'000'001ull, "/usr/bin/zentravo"};
  newer.run_nonce = "n";
  newer.archived_at = kMax64 - 1;
  // The records go in as aaaa, then bbbb, but the file lists bbbb first, the one stamped 5. The
  // outputs run the other way, aaaa before bbbb, so the two lists must not be paired by position.
  runtime->records().put(newer);
  runtime->records().put(older);
  runtime->records().store_output("aaaa", output_of("hello", kMax64));
  runtime->records().store_output("bbbb", output_of("stale", 1));   // the live session's ring wins
  runtime->records().store_output("zzzz", output_of("orphan", 1));  // no record: not written
  // 2^53 + 1 is the first whole number that a double cannot hold; it must appear in the file as
  // 9007199254740993.
  runtime->sessions().insert_for_test("bbbb", live_session("hi!", (1ull << 53) + 1));

  ASSERT_TRUE(save_terminal_history(*runtime));
  // Unset optional members come in two kinds. Process id, process identity and run nonce are left
  // out, as for bbbb, while members such as stopReason and exitCode are written as null. The
  // base64 is padded: the 5 bytes of hello end in one equals sign, the 3 bytes of hi! in none.
  const std::string expected = R"json({
  "version": 1,
  "terminals": [
    {
      "id": "bbbb",
      "scopeId": "scope-1",
      "deviceId": "device-1",
      "workspaceId": "ws",
      "channelId": "ch",
      "title": "Build",
      "provider": "codex",
      "purpose": "work",
      "cwd": "/home/u/work",
      "status": "exited",
      "stopReason": null,
      "providerSessionId": null,
      "providerSessionEstablished": false,
      "resumeCapabilityVerified": false,
      "launchGuardVersion": 1,
      "createdAt": 5,
      "updatedAt": 5,
      "archivedAt": null,
      "exitCode": 4294967295,
      "lastError": null
    },
    {
      "id": "aaaa",
      "scopeId": "scope-2",
      "deviceId": "device-1",
      "workspaceId": "ws",
      "channelId": "ch",
      "title": "Say \"hi\"\t",
      "provider": "codex",
      "purpose": "work",
      "cwd": "/home/u/work",
      "status": "running",
      "stopReason": null,
      "providerSessionId": null,
      "providerSessionEstablished": false,
      "resumeCapabilityVerified": false,
      "processId": 4294967295,
      "processIdentity": {
        "processId": 4242,
        "processGroupId": 4242,
        "startedAt": 638500000000000001,
        "executable": "/usr/bin/zentravo"
      },
      "runNonce": "n",
      "launchGuardVersion": 1,
      "createdAt": 18446744073709551615,
      "updatedAt": 18446744073709551615,
      "archivedAt": 18446744073709551614,
      "exitCode": null,
      "lastError": null
    }
  ],
  "outputs": [
    {
      "terminalId": "aaaa",
      "scopeId": "scope-2",
      "deviceId": "device-1",
      "sequence": 18446744073709551615,
      "outputBase64": "aGVsbG8="
    },
    {
      "terminalId": "bbbb",
      "scopeId": "scope-1",
      "deviceId": "device-1",
      "sequence": 9007199254740993,
      "outputBase64": "aGkh"
    }
  ]
})json";
  EXPECT_EQ(read_bytes(folder.history), expected);

  auto loaded = load_terminal_history(folder.history);
  ASSERT_TRUE(loaded) << loaded.error().text;
  std::map<std::string, TerminalRecord> kept;
  // Rebuilds the expected map from the runtime itself, so a field that is saved but not loaded, or
  // the reverse, breaks the equality without being named here.
  for (const TerminalRecord& record : runtime->records().all()) kept.emplace(record.id, record);
  EXPECT_EQ(loaded->records, kept);
  ASSERT_EQ(loaded->outputs.size(), 2u);
  EXPECT_EQ(loaded->outputs.at("aaaa").ring.contents(), "hello");
  EXPECT_EQ(loaded->outputs.at("aaaa").output_sequence, kMax64);
  EXPECT_EQ(loaded->outputs.at("bbbb").ring.contents(), "hi!");
  EXPECT_EQ(loaded->outputs.at("bbbb").output_sequence, (1ull << 53) + 1);
}

TEST(TerminalHistorySave, DeletesOnlyTheJournalsTheNewFileCovers) {
  DataFolder folder;
  auto runtime = folder.runtime();
  for (const char* id : {"stored", "ahead", "silent", "live", "torn"}) {
    runtime->records().put(sample_record(id, 1));
  }
  runtime->records().store_output("stored", output_of("abc", 3));
  runtime->records().store_output("ahead", output_of("abc", 3));
  runtime->records().store_output("torn", output_of("ab", 2));
  runtime->records().store_output("orphan", output_of("x", 1));
  runtime->sessions().insert_for_test("live", live_session("seven", 7));

  auto journal = [&](const char* id) { return folder.journals / (std::string(id) + ".journal"); };
  // A journal may go when its last frame is not above the sequence just saved. For stored that is
  // 3 against 3, for live 7 against 7, for torn 2 against 2, and the stray tail of torn does not
  // hold it back. The journal of ahead reaches 4 against 3 and stays. Those of silent and orphan
  // stay because the file has no output for them: silent has none stored and orphan has no record.
  write_bytes(journal("stored"), journal_bytes({{2, "b"}, {3, "c"}}));
  // Frames past the stored sequence belong to a session that is out of the sessions map while it is
  // being stopped; only this journal still holds them.
  write_bytes(journal("ahead"), journal_bytes({{3, "c"}, {4, "d"}}));
  write_bytes(journal("silent"), journal_bytes({{1, "first"}}));
  write_bytes(journal("live"), journal_bytes({{7, "n"}}));
  write_bytes(journal("torn"), journal_bytes({{2, "b"}}) + "\x03\0\0");
  write_bytes(journal("orphan"), journal_bytes({{1, "x"}}));

  ASSERT_TRUE(save_terminal_history(*runtime));
  EXPECT_FALSE(fs::exists(journal("stored")));
  EXPECT_TRUE(fs::exists(journal("ahead")));
  EXPECT_TRUE(fs::exists(journal("silent")));
  EXPECT_FALSE(fs::exists(journal("live")));
  EXPECT_FALSE(fs::exists(journal("torn")));
  EXPECT_TRUE(fs::exists(journal("orphan")));
}

// A transition takes a live session out of the sessions map while its pump still writes. A save then,
// and a crash before the transition's own save, must still leave file and journal holding every chunk.
TEST(TerminalHistorySave, ASaveWhileASessionIsTakenOutWritesItsNewestOutputAndKeepsNewerFrames) {
  DataFolder folder;
  auto runtime = folder.runtime();
  runtime->records().put(sample_record("t1", 1));
  runtime->records().store_output("t1", output_of("a", 1));  // the copy kept when it was launched
  auto session = live_session("a", 1);
  runtime->sessions().insert_for_test("t1", session);
  // Ring and journal are changed under one hold on the history write, so a save cannot fall
  // between them and see a chunk in one but not the other. The callback receives the sequence the
  // chunk is given: a is 1, so b becomes 2 and c becomes 3.
  const auto pump = [&](std::string_view chunk) {
    auto history = runtime->records().hold_history_write();
    (void)session->append_output(chunk, [&](std::uint64_t next) {
      ASSERT_TRUE(append_journal_frame(folder.journals, "t1", next, chunk));
    });
  };
  const auto journal = folder.journals / "t1.journal";

  pump("b");
  pump("c");
  // This file holds abc at sequence 3, which covers frames 2 and 3, so the journal goes. The next
  // chunk, d, starts a new one with frame 4.
  ASSERT_TRUE(save_terminal_history(*runtime));  // a checkpoint while it is live
  EXPECT_FALSE(fs::exists(journal));
  pump("d");

  // Taking the session out must also store its current output in the records. Otherwise the next
  // save would fall back to the launch copy, a at sequence 1, and lose b and c, whose frames are
  // already deleted.
  const SessionList taken = runtime->records().take_sessions(runtime->sessions(), {"t1"});
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_FALSE(runtime->sessions().contains("t1"));
  ASSERT_TRUE(save_terminal_history(*runtime));
  // The session is out of the map but still writes. Chunk e gets frame 5 while the stored output
  // stays at 4, so the second save must leave the journal alone.
  pump("e");
  ASSERT_TRUE(save_terminal_history(*runtime));
  EXPECT_TRUE(fs::exists(journal));

  auto loaded = load_terminal_history(folder.history);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->outputs.at("t1").ring.contents(), "abcd");
  EXPECT_EQ(loaded->outputs.at("t1").output_sequence, 4u);
  // Replay needs the loaded records and outputs, so it comes after the load. It adds what lies
  // above the saved sequence: abcd at 4 becomes abcde at 5.
  ASSERT_TRUE(load_scrollback_journals(folder.journals, loaded->records, loaded->outputs));
  EXPECT_EQ(loaded->outputs.at("t1").ring.contents(), "abcde");
  EXPECT_EQ(loaded->outputs.at("t1").output_sequence, 5u);
}

TEST(TerminalHistorySave, AJournalThatCannotBeDeletedIsReportedAndTheSaveSucceeds) {
  DataFolder folder;
  auto runtime = folder.runtime();
  runtime->records().put(sample_record("live", 1));
  runtime->sessions().insert_for_test("live", live_session("x", 1));
  // A folder with something in it, placed where the journal belongs, cannot be deleted as a file.
  // The history is committed by then, so the failure is logged and the save still counts as done.
  fs::create_directories(folder.journals / "live.journal" / "inside");

  ::testing::internal::CaptureStderr();
  auto saved = save_terminal_history(*runtime);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(
      err,
      "[desktop terminals] could not clear committed scrollback journal: Is a directory (os error 21)\n");
  EXPECT_TRUE(fs::exists(folder.history));
}

TEST(TerminalHistorySave, AFailedSaveLeavesTheFileAndTheJournals) {
  struct Case {
    const char* name;
    void (*break_folder)(const DataFolder&);
    const char* error;
  };
  // The two cases fail at different steps: the first when the temporary is opened, the second when
  // it is moved over the history. The message tells them apart, prepare against commit.
  const Case cases[] = {
      {"a folder where the temporary goes",
       [](const DataFolder& f) { fs::create_directory(f.root / "terminals.json.tmp"); },
       "could not prepare terminal history: Is a directory (os error 21)"},
      {"a folder where the history goes",
       [](const DataFolder& f) {
         fs::remove(f.history);
         fs::create_directories(f.history / "inside");
       },
       "could not commit terminal history: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder folder;
    write_bytes(folder.history, "previous");
    const auto journal = folder.journals / "t1.journal";
    write_bytes(journal, journal_bytes({{1, "x"}}));
    auto runtime = folder.runtime();
    runtime->records().put(sample_record("t1", 1));
    runtime->records().store_output("t1", output_of("x", 1));
    // The folder is broken after the seeding, because the second case removes the history file
    // written above and puts a folder in its place.
    c.break_folder(folder);

    auto saved = save_terminal_history(*runtime);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, c.error);
    if (fs::is_regular_file(folder.history)) {
      EXPECT_EQ(read_bytes(folder.history), "previous");
    }
    // Frame 1 is covered by the stored sequence 1, so a successful save would have deleted this
    // journal. That it is still there shows that deletion waits for the commit.
    EXPECT_TRUE(fs::exists(journal));
    // Asks for a regular file, not for mere existence, since in the first case the folder with
    // this name is still there.
    EXPECT_FALSE(fs::is_regular_file(folder.root / "terminals.json.tmp"));
  }
}

// The save encodes each ring from its two pieces in steps; whatever the ring's size and wherever it
// wraps, the file must load back to the same bytes, from a kept output and from a live session alike.
TEST(TerminalHistorySave, RingsOfEverySizeComeBackByteForByte) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  auto random_bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  constexpr std::size_t kMiB = ScrollbackRing::kCapacity;
  struct Case {
    std::string id;
    std::vector<std::size_t> chunks;  // appended in turn
    bool live;
  };
  // Sizes 1, 2 and 3 cover the three base64 endings: two padding signs, one and none. The case
  // beyond one step has 786433 bytes, a multiple of three plus one, so its last group is short.
  // The wrapped case appends 12341 bytes more than the ring holds and must lose exactly its oldest
  // 12341.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"one", {1}, false},
      {"two", {2}, true},
      {"three", {3}, false},
      {"four", {4}, true},
      {"beyond_one_step", {3 * 256 * 1024 + 1}, false},
      {"full", {kMiB}, false},
      {"full_live", {kMiB}, true},
      {"wrapped", {kMiB - 5, 12346}, false},
      {"wrapped_live", {kMiB, 700'001}, true},
      {"wrapped_by_one", {kMiB, 1}, false},
  };
  DataFolder folder;
  auto runtime = folder.runtime();
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) {
    runtime->records().put(sample_record(c.id, 1));
    OutputState output;
    std::string all;
    for (std::size_t size : c.chunks) {
      const std::string chunk = random_bytes(size);
      // The sequence rises by one for each chunk, whatever its size, which is why it is compared
      // with the number of chunks at the end.
      append_scrollback(output, chunk);
      all += chunk;
    }
    // Keeps the newest bytes up to the ring's capacity. Taking the smaller of the two sizes stops
    // the subtraction from wrapping around for short outputs: with 1 byte the start is 1 - 1 = 0.
    expected[c.id] = all.substr(all.size() - std::min(all.size(), kMiB));
    if (c.live) {
      // The live session gets all the bytes in a single append, even when they exceed the
      // capacity, so its ring must trim one oversized piece to the same tail. The sequence is
      // carried over from the chunked output.
      runtime->sessions().insert_for_test(c.id, live_session(all, output.output_sequence));
    } else {
      runtime->records().store_output(c.id, std::move(output));
    }
  }
  ASSERT_TRUE(save_terminal_history(*runtime));
  const std::string file = read_bytes(folder.history);
  auto loaded = load_terminal_history(folder.history);
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_EQ(loaded->outputs.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(loaded->outputs.at(c.id).ring.contents(), expected[c.id]);
    EXPECT_EQ(loaded->outputs.at(c.id).output_sequence, c.chunks.size());
    // Looks for the base64 of the whole output in the raw file. An encoder that padded at the end
    // of each step, or at the point where the ring wraps, would put equals signs in the middle and
    // not match.
    EXPECT_NE(file.find("\"outputBase64\": \"" + encode_base64(expected[c.id]) + "\""), std::string::npos);
  }
}

// --- load -------------------------------------------------------------------------------------------

std::string record_json(std::string_view id, std::string_view scope = "s", std::string_view device = "d") {
  return R"({"id":")" + std::string(id) + R"(","scopeId":")" + std::string(scope) + R"(","deviceId":")" +
         std::string(device) +
         R"(","workspaceId":"w","channelId":"c","title":"T","provider":"shell","cwd":"/","status":"exited","createdAt":1,"updatedAt":2})";
}

// The base64 goes in as given, without escaping or checking, so a test can place broken text
// there. The sequence is the 64-bit maximum, which the loader must accept.
std::string output_json(std::string_view id, std::string_view base64, std::string_view scope = "s",
                        std::string_view device = "d") {
  return R"({"terminalId":")" + std::string(id) + R"(","scopeId":")" + std::string(scope) +
         R"(","deviceId":")" + std::string(device) + R"(","sequence":18446744073709551615,"outputBase64":")" +
         std::string(base64) + R"("})";
}

std::string history_json(std::string_view terminals, std::string_view outputs) {
  return R"({"version":1,"terminals":[)" + std::string(terminals) + R"(],"outputs":[)" +
         std::string(outputs) + "]}";
}

TEST(TerminalHistoryLoad, RefusesEachFaultAndLeavesTheFileUntouched) {
  const std::string mebibyte_and_one = encode_base64(std::string(1024 * 1024 + 1, 'x'));
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  // Rows with two faults fix the order of the checks: scrollback that is both orphaned and
  // repeated is reported as orphaned. Columns count from 1: the empty document is 41 characters,
  // the space is 42 and the stray x is 43. In the row with unused bits, aGk= is the proper form of
  // hi, and aGl= differs from it just in a bit that no byte uses, so a lenient decoder would
  // accept both.
  const Case cases[] = {
      {"empty file", "",
       "terminal history is malformed; it was left untouched: EOF while parsing a value at line 1 column 0"},
      {"trailing text", history_json("", "") + " x",
       "terminal history is malformed; it was left untouched: trailing characters at line 1 column 43"},
      {"no terminals", R"({"version":1})",
       "terminal history is malformed; it was left untouched: missing field `terminals` at line 1 column 13"},
      {"outputs null", R"({"version":1,"terminals":[],"outputs":null})",
       "terminal history is malformed; it was left untouched: invalid type: null, expected a sequence at "
       "line 1 "
       "column 42"},
      {"a record's repeated member", history_json(R"({"title":"a","title":"b"})", ""),
       "terminal history is malformed; it was left untouched: duplicate field `title` at line 1 column 46"},
      {"short positional document", "[1]",
       "terminal history is malformed; it was left untouched: invalid length 1, expected struct "
       "StoredTerminals "
       "with 3 elements at line 1 column 3"},
      {"version 2", R"({"version":2,"terminals":[]})", "terminal history version 2 is not supported"},
      {"duplicate ids", history_json(record_json("t1") + "," + record_json("t1"), ""),
       "terminal history contains duplicate terminal IDs"},
      {"orphan", history_json(record_json("t1"), output_json("t2", "aGk=")),
       "terminal history contains orphaned scrollback"},
      {"another scope", history_json(record_json("t1"), output_json("t1", "aGk=", "S")),
       "terminal history scrollback ownership did not match its record"},
      {"another device", history_json(record_json("t1"), output_json("t1", "aGk=", "s", "d ")),
       "terminal history scrollback ownership did not match its record"},
      {"white space in base64", history_json(record_json("t1"), output_json("t1", "aGk= ")),
       "terminal scrollback was not valid base64"},
      {"unused bits set", history_json(record_json("t1"), output_json("t1", "aGl=")),
       "terminal scrollback was not valid base64"},
      {"padding missing", history_json(record_json("t1"), output_json("t1", "aGk")),
       "terminal scrollback was not valid base64"},
      {"one byte over a mebibyte", history_json(record_json("t1"), output_json("t1", mebibyte_and_one)),
       "terminal scrollback exceeded its persisted limit"},
      {"duplicate scrollback",
       history_json(record_json("t1"), output_json("t1", "") + "," + output_json("t1", "")),
       "terminal history contains duplicate scrollback"},
      {"orphaned duplicate",
       history_json(record_json("t1"), output_json("t2", "") + "," + output_json("t2", "")),
       "terminal history contains orphaned scrollback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder folder;
    write_bytes(folder.history, c.file);
    auto loaded = load_terminal_history(folder.history);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, c.error);
    // A refused file must keep its exact bytes, so that a fault in it never costs the user the
    // history that is still there.
    EXPECT_EQ(read_bytes(folder.history), c.file);
  }
}

// The link points at a valid, empty history, so the refusal comes from the link itself and not
// from what it leads to.
TEST(TerminalHistoryLoad, RefusesALinkOrAFolderInPlaceOfTheFile) {
  DataFolder folder;
  write_bytes(folder.root / "elsewhere.json", history_json("", ""));
  fs::create_symlink(folder.root / "elsewhere.json", folder.history);
  auto through_link = load_terminal_history(folder.history);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().text,
            "could not read terminal history: Too many levels of symbolic links (os error 40)");

  // Removing a symbolic link deletes the link and leaves its target, which frees the name for the
  // folder.
  fs::remove(folder.history);
  fs::create_directory(folder.history);
  auto folder_there = load_terminal_history(folder.history);
  ASSERT_FALSE(folder_there);
  EXPECT_EQ(folder_there.error().text, "could not read terminal history: Is a directory (os error 21)");
}

TEST(TerminalHistoryLoad, AcceptsEveryPermittedShape) {
  // Exactly at the limit; one byte more is refused in the test of faults above.
  const std::string mebibyte = encode_base64(std::string(1024 * 1024, 'y'));
  struct Case {
    std::string name;
    std::string file;
    std::size_t records;
    std::size_t outputs;
  };
  // Members may come in any order, unknown ones are skipped, and outputs may be missing, though
  // the fault table shows that it may not be null. A document or an output may also be an array,
  // read by position: an output is then terminal id, scope, device, sequence and base64.
  const Case cases[] = {
      {"no outputs member", R"({"terminals":[)" + record_json("t1") + R"(],"version":1})", 1, 0},
      {"other members skipped", R"({"rows":[1,{"a":null}],"version":1,"terminals":[],"outputs":[]})", 0, 0},
      {"exactly a mebibyte", history_json(record_json("t1"), output_json("t1", mebibyte)), 1, 1},
      {"positional", "[1,[" + record_json("t1") + "],[[\"t1\",\"s\",\"d\",3,\"aGk=\"]]]", 1, 1},
      {"positional without outputs", "[1,[]]", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder folder;
    write_bytes(folder.history, c.file);
    auto loaded = load_terminal_history(folder.history);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->records.size(), c.records);
    EXPECT_EQ(loaded->outputs.size(), c.outputs);
  }
}

// A first start has no file, and that is not an error. Loading must not create one either; the
// file appears with the first save and must then load.
TEST(TerminalHistoryLoad, AMissingFileIsAnEmptyHistoryAndTheFirstSaveCreatesIt) {
  DataFolder folder;
  auto loaded = load_terminal_history(folder.history);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->records.empty());
  EXPECT_TRUE(loaded->outputs.empty());
  EXPECT_FALSE(fs::exists(folder.history));

  auto runtime = folder.runtime();
  ASSERT_TRUE(save_terminal_history(*runtime));
  EXPECT_TRUE(load_terminal_history(folder.history));
}

}  // namespace
}  // namespace zentravo::terminals::terminal_history_test
