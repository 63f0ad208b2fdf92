// The desktop's private folders (the data folder, the scrollback folder): made or fixed up to be this
// user's alone, and never reached through a symbolic link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/os/paths.hpp"
#include "support/subprocess.hpp"

namespace zentravo::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  // lstat describes a link itself, not its target. A path that cannot be read gives 07777, which
  // can never pass for the 0700 expected below.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
  // bits.
  return st.st_mode & 07777;
}

TEST(PrivateDir, IsMadeOrFixedUpToBeThisUsersAloneAndKeepsItsFiles) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> before;  // what is there already
  } cases[] = {
      {"a new folder below new parents", [](const fs::path&) {}},
      {"a folder open to everyone",
       [](const fs::path& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0777);
       }},
      {"a folder the group may read",
       [](const fs::path& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0750);
       }},
      {"a sticky folder open to everyone",
       [](const fs::path& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 01777);
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    // Two levels below a fresh root, so in the first row the parent is missing as well and both
    // have to be made.
    const fs::path dir = fs::path(root.path()) / "config" / "app";
    c.before(dir);
    // The first row has no folder yet and so gets no file; in the other rows this file shows that
    // fixing the mode leaves the contents alone.
    if (fs::exists(dir)) std::ofstream(dir / "terminals.json") << "{}";
    ASSERT_TRUE(create_private_dir(dir)) << c.name;
    // The sticky bit counts too: 01777 has to become 0700, not 01700.
    EXPECT_EQ(mode_of(dir), 0700u) << c.name;
    if (fs::exists(dir / "terminals.json")) {
      std::ifstream in(dir / "terminals.json");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}") << c.name;
    }
  }
}

TEST(PrivateDir, RefusesALinkAFileAndAFolderOfAnotherUserAndChangesNothing) {
  const struct {
    const char* name;
    // Sets up `dir`; returns the path whose mode must stay as it was.
    std::function<fs::path(const fs::path& dir, const fs::path& root)> before;
    const char* error;
  } cases[] = {
      {"a link to a folder open to everyone",
       [](const fs::path& dir, const fs::path& root) {
         fs::create_directories(root / "shared");
         ::chmod((root / "shared").c_str(), 0777);
         // Only the parent is made, which leaves the name itself free for the link.
         fs::create_directories(dir.parent_path());
         fs::create_directory_symlink(root / "shared", dir);
         return root / "shared";
       },
       "is a symbolic link"},
      {"a dangling link",
       [](const fs::path& dir, const fs::path& root) {
         fs::create_directories(dir.parent_path());
         // The target is never created, so a check that followed the link would report a missing
         // path instead of a link.
         fs::create_directory_symlink(root / "nowhere", dir);
         // There is no target to watch here, so the link's own mode is compared.
         return dir;
       },
       "is a symbolic link"},
      {"a plain file",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir.parent_path());
         // The temporary stream closes at the end of this statement, so the file exists before its
         // mode is set.
         std::ofstream(dir) << "x";
         ::chmod(dir.c_str(), 0644);
         return dir;
       },
       "not a directory"},
      {"a folder of another user",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0777);
         // Only an administrator can hand a folder to someone else; otherwise the row shows nothing.
         if (::chown(dir.c_str(), 65534, 65534) != 0) return fs::path();
         return dir;
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    const fs::path dir = fs::path(root.path()) / "config" / "app";
    const fs::path kept = c.before(dir, root.path());
    // An empty path is the row's signal that its setup was not possible, so the row is skipped
    // rather than failed.
    if (kept.empty()) {
      std::printf("skipped \"%s\": this account cannot hand a folder to another user\n", c.name);
      continue;
    }
    // Read after the setup and before the call, so the later comparison shows only what the call
    // did. For the first row this is the 0777 of the link's target.
    const mode_t mode = mode_of(kept);
    auto made = create_private_dir(dir);
    ASSERT_FALSE(made) << c.name;
    EXPECT_NE(made.error().text.find(c.error), std::string::npos) << c.name << ": " << made.error().text;
    // The message must also name the path that was asked for, not just the reason.
    EXPECT_NE(made.error().text.find(dir.string()), std::string::npos) << c.name << ": " << made.error().text;
    EXPECT_EQ(mode_of(kept), mode) << c.name;
  }
}

}  // namespace
}  // namespace zentravo::platform
