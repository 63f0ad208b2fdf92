/*
 * Checks how a device identifier is loaded from one file: created when the path is absent, read
 * back otherwise. Each case gets a fresh temporary folder, so it begins with no identifier, then
 * writes bytes or places a directory there before the single load under test. Comparing the raw
 * bytes afterwards shows that loading an existing file, accepted or refused, does not alter it.
 */
#include "terminals/runtime/records/terminal_device_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/uuid.hpp"
#include "terminals/data_folder_fixture.hpp"

namespace zentravo::terminals::terminal_device_id_test {
namespace {

using testing::file_mode;
using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

struct DeviceIdFolder {
  // Must stay declared before `path`, whose initializer reads `dir`; members are initialized in
  // declaration order.
  zentravo::testing::TempDir dir;
  fs::path path = fs::path(dir.path()) / "terminal-device-id";
};

TEST(TerminalDeviceId, IsCreatedOnceAndThenReadBackUnchanged) {
  DeviceIdFolder f;
  auto created = load_terminal_device_id(f.path);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_TRUE(is_canonical_uuid(*created));
  EXPECT_EQ(read_bytes(f.path), *created);
  EXPECT_EQ(file_mode(f.path), 0600u);
  EXPECT_FALSE(fs::exists(f.path.string() + ".tmp"));

  // Equal bytes alone would not reveal a rewrite of the same identifier, so the modification time
  // is compared as well.
  const auto written = fs::last_write_time(f.path);
  auto again = load_terminal_device_id(f.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(read_bytes(f.path), *created);
  EXPECT_EQ(fs::last_write_time(f.path), written);
}

TEST(TerminalDeviceId, AcceptsAnyValidIdentifierTrimmedWithoutRewritingIt) {
  // 200 characters of two bytes each make 400 bytes. Accepting this while 201 ASCII letters are
  // refused shows that the limit counts characters, not bytes.
  const std::string two_byte_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    std::string file;
    std::string identity;
  };
  const Case cases[] = {
      {"0b7c4f4e-3a55-4c1e-9a55-2f6b8f1d2e3a\n", "0b7c4f4e-3a55-4c1e-9a55-2f6b8f1d2e3a"},
      {"\xE2\x80\x83 machine\tone \r\n", "machine\tone"},  // an em space and CR LF around it
      {two_byte_200, two_byte_200},
  };
  for (const Case& c : cases) {
    DeviceIdFolder f;
    write_bytes(f.path, c.file);
    auto read = load_terminal_device_id(f.path);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, c.identity);
    EXPECT_EQ(read_bytes(f.path), c.file);
  }
}

TEST(TerminalDeviceId, RefusesAnInvalidFileAndLeavesIt) {
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  };
  // An empty or blank file is an error, not a missing file: no new identifier replaces it. The NUL
  // case passes the length 7 because a plain C string would end after "abc".
  const Case cases[] = {
      {"empty", "", "terminal device ID is required"},
      {"blank", " \n\t", "terminal device ID is required"},
      {"201 characters", std::string(201, 'a'), "terminal device ID is invalid"},
      {"a line feed inside", "abc\ndef", "terminal device ID is invalid"},
      {"a carriage return inside", "abc\rdef", "terminal device ID is invalid"},
      {"a NUL inside", std::string("abc\0def", 7), "terminal device ID is invalid"},
      {"not UTF-8", "abc\xFF", "could not read terminal device identity: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceIdFolder f;
    write_bytes(f.path, c.file);
    auto read = load_terminal_device_id(f.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, c.error);
    EXPECT_EQ(read_bytes(f.path), c.file);
  }
}

TEST(TerminalDeviceId, ReportsEachFileFailureWithItsText) {
  {
    DeviceIdFolder f;
    fs::create_directory(f.path);
    auto read = load_terminal_device_id(f.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "could not read terminal device identity: Is a directory (os error 21)");
  }
  {
    DeviceIdFolder f;
    // With no file at `path`, the load goes on to create one, and the directory occupying the
    // ".tmp" name makes that fail. The final check shows that no identifier file is left behind.
    fs::create_directory(f.path.string() + ".tmp");
    auto created = load_terminal_device_id(f.path);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text,
              "could not create terminal device identity: Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(f.path));
  }
}

}  // namespace
}  // namespace zentravo::terminals::terminal_device_id_test
