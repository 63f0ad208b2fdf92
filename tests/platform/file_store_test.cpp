/*
 * Exercises the FileStores registry on real files in a temporary folder, while an io_context on
 * its own thread runs the delayed saves. The usual path is to load a store by file name, change it
 * through the id that load returns, then compare the bytes on disk with what the store reports.
 * The save delay decides who writes: tests of automatic saving use a few milliseconds, while tests
 * of save, flush or close use ten seconds, so the timer cannot be what wrote the file. Results are
 * checked for success before they are read.
 */
#include "platform/desktop/file_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/subprocess.hpp"

namespace zentravo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads raw bytes with no newline or whitespace handling. A file that cannot be opened gives the
// same empty string as an empty file, so tests that must tell the two apart also ask whether the
// file exists.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next line runs. The folder must already exist.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A store folder with its auto-saves run by a thread of its own.
class FileStoreTest : public ::testing::Test {
 protected:
  ~FileStoreTest() override {
    // The order matters: the thread has to be joined before the members it uses are destroyed, and
    // destroying a thread that is still joinable ends the process.
    work_.reset();
    // Makes run() return without waiting for timers still pending; otherwise a test with a 10 s
    // delay could hold up the join for that long.
    io_.stop();
    thread_.join();
  }

  // Each call makes a separate registry over the same folder, so a second call sees only what the
  // first one put on disk.
  std::shared_ptr<FileStores> stores(std::chrono::milliseconds delay = 20ms) {
    return std::make_shared<FileStores>(folder(), io_.get_executor(), delay);
  }
  // Only names the path. The folder is not created here, so a test that plants files first has to
  // create it.
  fs::path folder() const { return fs::path(dir_.path()) / "data"; }

  // Waits up to a second for `predicate`.
  template <class P>
  bool eventually(P predicate) {
    // 100 rounds of 10 ms make the second.
    for (int i = 0; i < 100; ++i) {
      if (predicate()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look, for a change that came during the last sleep.
    return predicate();
  }

  testing::TempDir dir_;
  boost::asio::io_context io_;
  // Keeps run() from returning while no save is scheduled; without it the thread could end before
  // the first timer is set.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  // Declared last because members are initialised in order: the thread uses io_ as soon as it
  // starts, and the work guard must be in place by then.
  std::thread thread_{[this] { io_.run(); }};
};

TEST_F(FileStoreTest, OneStorePerFileNameSharesItsData) {
  auto s = stores();
  auto first = s->load("updates.json", AutoSave::yes);
  auto second = s->load("updates.json", AutoSave::no);
  auto other = s->load("auth.json", AutoSave::yes);
  ASSERT_TRUE(first && second && other);
  // These compare store ids, not contents.
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *other);
  ASSERT_TRUE(s->set(*first, "channel", "beta"));
  EXPECT_EQ(s->get(*second, "channel").value(), StoreJson("beta"));
  // A missing key is a successful answer holding nothing, which is different from the failure an
  // unknown id gives.
  EXPECT_EQ(s->get(*other, "channel").value(), std::nullopt);
  EXPECT_EQ(s->find("updates.json"), first.value());
  // find does not open a store: a permitted name that was never loaded is simply absent.
  EXPECT_EQ(s->find("settings.json"), std::nullopt);
}

TEST_F(FileStoreTest, RefusesNamesThatAreNotPlainFileNames) {
  auto s = stores();
  for (const char* name : {"", ".", "..", "../settings.json", "sub/settings.json", "/etc/passwd"}) {
    auto loaded = s->load(name, AutoSave::yes);
    ASSERT_FALSE(loaded) << name;
    EXPECT_NE(loaded.error().text.find("plain file name"), std::string::npos) << name;
  }
  // A refused name must not even bring the data folder into being.
  EXPECT_FALSE(fs::exists(folder()));
}

// The data folder also holds the desktop's own files; page script naming one (or any file that is not one
// of the page's stores) neither reads nor creates it.
TEST_F(FileStoreTest, OnlyThePagesOwnStoreFilesAreReached) {
  fs::create_directories(folder());
  const struct {
    const char* name;
    const char* bytes;  // nullptr: no such file
  } cases[] = {
      {"terminals.json", R"({"version":1,"terminals":[]})"},
      {"device-link.json", R"({"enabled":true})"},
      {"installation-id", "{}"},
      {"terminal-device-id", nullptr},
      {"notes.json", nullptr},
      {"settings.tmp", "{}"},
      {"Settings.json", nullptr},
      {"settings.json.bak", nullptr},
  };
  for (const auto& c : cases) {
    if (c.bytes) write_bytes(folder() / c.name, c.bytes);
    // A fresh registry for each row, so no row depends on what an earlier one loaded.
    auto s = stores();
    auto loaded = s->load(c.name, AutoSave::yes);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().text,
              std::string("\"") + c.name +
                  "\" is not one of the page's stores (settings.json, auth.json, updates.json)");
    EXPECT_EQ(s->find(c.name), std::nullopt) << c.name;
    // If the refused load had left a store behind, flush would be its chance to write, so the file
    // is checked only after this.
    s->flush();
    if (c.bytes) {
      EXPECT_EQ(read_bytes(folder() / c.name), c.bytes) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(folder() / c.name)) << c.name;
    }
  }
}

// A store file that is a symbolic link is refused on load and on reload, and what it points at is neither
// read into the store nor written.
TEST_F(FileStoreTest, ASymlinkedStoreFileIsNotFollowed) {
  fs::create_directories(folder());
  const auto outside = fs::path(dir_.path()) / "outside.json";
  const auto expected = std::string(
      "could not load the store auth.json: the file is a symbolic link, which a store never follows");
  // The dangling round matters because a check that follows the link would report the file as
  // missing, and a store could then create the target by writing through the link.
  for (const bool dangling : {false, true}) {
    fs::remove(outside);
    if (!dangling) write_bytes(outside, R"({"secret":"kept"})");
    // The link of the round before has to go first, since creating a symbolic link fails when the
    // name is taken.
    fs::remove(folder() / "auth.json");
    fs::create_symlink(outside, folder() / "auth.json");
    auto s = stores();
    auto loaded = s->load("auth.json", AutoSave::yes);
    ASSERT_FALSE(loaded) << dangling;
    EXPECT_EQ(loaded.error().text, expected);
    EXPECT_EQ(s->find("auth.json"), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(folder() / "auth.json"));
    EXPECT_EQ(fs::exists(outside), !dangling);
    if (!dangling) {
      EXPECT_EQ(read_bytes(outside), R"({"secret":"kept"})");
    }
  }

  // A link put in place of a store already open: the reload keeps what the store held.
  fs::remove(folder() / "auth.json");
  auto s = stores(10s);
  const auto id = s->load("auth.json", AutoSave::no).value();
  ASSERT_TRUE(s->set(id, "token", "mine"));
  ASSERT_TRUE(s->save(id));
  fs::remove(folder() / "auth.json");
  // The last round of the loop was the dangling one and left no target, so it is written again
  // here.
  write_bytes(outside, R"({"secret":"kept"})");
  fs::create_symlink(outside, folder() / "auth.json");
  auto reloaded = s->reload(id);
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().text,
            "could not reload the store auth.json: the file is a symbolic link, which a "
            "store never follows");
  EXPECT_EQ(s->get(id, "token").value(), StoreJson("mine"));
  EXPECT_EQ(read_bytes(outside), R"({"secret":"kept"})");
}

TEST_F(FileStoreTest, SaveWritesThePrivateFileInInsertionOrderAndNothingBeside) {
  auto s = stores();
  const auto id = s->load("settings.json", AutoSave::no).value();
  // "zoom" goes in before "accent" so that insertion order differs from alphabetical order; a
  // sorted dump would fail the comparison below.
  ASSERT_TRUE(s->set(id, "zoom", 1.5));
  ASSERT_TRUE(s->set(id, "accent", StoreJson{{"name", "teal"}}));
  EXPECT_FALSE(fs::exists(folder() / "settings.json"))
      << "a store that does not save by itself waits for save";
  ASSERT_TRUE(s->save(id));

  const auto file = folder() / "settings.json";
  // Parsing and dumping again takes the file's whitespace out of the comparison but keeps the
  // order of its keys.
  EXPECT_EQ(StoreJson::parse(read_bytes(file)).dump(), R"({"zoom":1.5,"accent":{"name":"teal"}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves only the permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry in the folder, so saving left no temporary file next to the store.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

  // Another process's view: a fresh registry reads what was saved, keys in the same order.
  auto again = stores();
  const auto reread = again->load("settings.json", AutoSave::no).value();
  EXPECT_EQ(again->contents(reread).value().dump(), R"({"zoom":1.5,"accent":{"name":"teal"}})");
}

TEST_F(FileStoreTest, AutoSaveWritesShortlyAfterTheLastChange) {
  auto s = stores(30ms);
  const auto id = s->load("auth.json", AutoSave::yes).value();
  ASSERT_TRUE(s->set(id, "token", "a"));
  ASSERT_TRUE(s->set(id, "token", "b"));
  const auto file = folder() / "auth.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
  EXPECT_EQ(StoreJson::parse(read_bytes(file)), StoreJson({{"token", "b"}}));

  // Erasing counts as a change too, so the file is rewritten by itself and ends up as an empty
  // object.
  ASSERT_TRUE(s->erase(id, "token"));
  EXPECT_TRUE(eventually([&] { return StoreJson::parse(read_bytes(file)) == StoreJson::object(); }));
}

TEST_F(FileStoreTest, FlushWritesPendingChangesAndEndsAutoSaving) {
  auto s = stores(10s);
  const auto id = s->load("updates.json", AutoSave::yes).value();
  ASSERT_TRUE(s->set(id, "dismissed", "1.2.0"));
  s->flush();
  // Read at once, without waiting: flush must have finished writing by the time it returns.
  EXPECT_EQ(StoreJson::parse(read_bytes(folder() / "updates.json")), StoreJson({{"dismissed", "1.2.0"}}));
}

TEST_F(FileStoreTest, CloseWritesPendingChangesAndForgetsTheStore) {
  auto s = stores(10s);
  const auto id = s->load("updates.json", AutoSave::yes).value();
  ASSERT_TRUE(s->set(id, "seen", true));
  EXPECT_EQ(s->close(id).value(), true);
  // Closing an id that is already closed is no error, it answers false; reading through that id
  // does fail.
  EXPECT_EQ(s->close(id).value(), false);
  EXPECT_FALSE(s->get(id, "seen"));
  EXPECT_EQ(StoreJson::parse(read_bytes(folder() / "updates.json")), StoreJson({{"seen", true}}));
}

// A damaged or hand-edited file is never replaced by an empty store.
TEST_F(FileStoreTest, BadFileContentIsRefusedAndTheFileKept) {
  // Two kinds of bad content: text that does not parse, which includes an empty file, and valid
  // JSON whose top level is not an object.
  const struct {
    const char* bytes;
    const char* reason;
  } cases[] = {
      {"{\"theme\": ", "is not valid JSON"},
      {"", "is not valid JSON"},
      {"[1, 2]", "does not hold a JSON object"},
      {"\"dark\"", "does not hold a JSON object"},
  };
  for (const auto& c : cases) {
    fs::create_directories(folder());
    const auto file = folder() / "settings.json";
    write_bytes(file, c.bytes);
    auto s = stores();
    auto loaded = s->load("settings.json", AutoSave::yes);
    ASSERT_FALSE(loaded) << c.bytes;
    EXPECT_EQ(loaded.error().text,
              std::string("could not load the store settings.json: the file ") + c.reason);
    EXPECT_EQ(read_bytes(file), c.bytes);
    EXPECT_EQ(s->find("settings.json"), std::nullopt);
  }
}

// What a store file has always loaded as: a byte-order mark in front is passed over, a member named twice
// keeps its first place and its last value, numbers keep their kind.
TEST(StoreFile, ReadsWhatTheStoresAlwaysLoaded) {
  // In the second row "b" stays ahead of "a" but takes the later value 3. In the third,
  // 18446744073709551615 is 2^64 - 1, which fits only an unsigned 64-bit integer, 1e3 stays a
  // floating-point number and so dumps as 1000.0, and the escaped é comes out as its two UTF-8
  // bytes.
  const struct {
    std::string bytes;
    std::string stored;
  } cases[] = {
      {"\xEF\xBB\xBF{\"theme\":\"dark\"}", R"({"theme":"dark"})"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {R"({"big":18446744073709551615,"neg":-3,"f":1.5,"e":1e3,"s":"\u00e9"})",
       "{\"big\":18446744073709551615,\"neg\":-3,\"f\":1.5,\"e\":1000.0,\"s\":\"\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_store_file(c.bytes);
    ASSERT_TRUE(parsed) << c.bytes;
    EXPECT_EQ(parsed->dump(), c.stored);
  }
}

TEST_F(FileStoreTest, ReloadReadsTheFileAgainAndKeepsTheStoreWhenTheFileIsBad) {
  auto s = stores(10s);
  const auto id = s->load("settings.json", AutoSave::yes).value();
  ASSERT_TRUE(s->set(id, "theme", "dark"));
  ASSERT_TRUE(s->save(id));
  // Changes the file behind the store's back; only reload brings the new value in.
  write_bytes(folder() / "settings.json", R"({"theme":"light"})");
  ASSERT_TRUE(s->reload(id));
  EXPECT_EQ(s->get(id, "theme").value(), StoreJson("light"));

  write_bytes(folder() / "settings.json", "not json");
  auto reloaded = s->reload(id);
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().text, "could not reload the store settings.json: the file is not valid JSON");
  EXPECT_EQ(s->get(id, "theme").value(), StoreJson("light"));
  // The failed reload must not count as a change, or this flush would write the store over the bad
  // file.
  s->flush();
  EXPECT_EQ(read_bytes(folder() / "settings.json"), "not json");
}

TEST_F(FileStoreTest, ClearEmptiesTheStoreAsAChange) {
  auto s = stores(10s);
  const auto id = s->load("settings.json", AutoSave::yes).value();
  ASSERT_TRUE(s->set(id, "a", 1));
  ASSERT_TRUE(s->set(id, "b", 2));
  ASSERT_TRUE(s->clear(id));
  EXPECT_EQ(s->contents(id).value(), StoreJson::object());
  EXPECT_EQ(s->has(id, "a").value(), false);
  s->flush();
  // Compares exact bytes: a saved file ends with a newline.
  EXPECT_EQ(read_bytes(folder() / "settings.json"), "{}\n");
}

}  // namespace
}  // namespace zentravo::platform
