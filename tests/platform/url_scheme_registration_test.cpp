/*
 * Checks the desktop entry that makes the application the handler of its own link scheme on Linux.
 * desktop_entry_text builds the entry, write_desktop_entry stores it when the file is missing or
 * differs, and user_applications_dir finds the folder from the environment. The writing test uses
 * a temporary folder, while the folder test changes the process's environment and puts it back at
 * the end.
 */
#include "platform/desktop/url_scheme_registration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/subprocess.hpp"

namespace zentravo::platform {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Besides the executable, the values are the scheme in the MimeType line, the displayed name and
// the file name of the entry.
UrlSchemeHandler handler(std::string executable) {
  return {"zentravo-desktop-beta", "Zentravo Beta", std::move(executable),
          "com.zentravo.desktop.beta.desktop"};
}

TEST(UrlSchemeRegistration, TheEntryNamesTheSchemeAndPassesTheLinkToTheExecutable) {
  EXPECT_EQ(desktop_entry_text(handler("/opt/zentravo/zentravo-desktop")),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zentravo Beta\n"
            "Exec=\"/opt/zentravo/zentravo-desktop\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/zentravo-desktop-beta;\n");

  // Paths with characters special to launchers still reach exec unchanged.
  const struct {
    const char* path;
    const char* exec_line;
  } paths[] = {
      {"/home/a b/zd", "Exec=\"/home/a b/zd\" %u\n"},
      {"/home/100%/zd", "Exec=\"/home/100%%/zd\" %u\n"},
      {"/home/$x`y`/zd", "Exec=\"/home/\\\\$x\\\\`y\\\\`/zd\" %u\n"},
      {"/home/q\"/zd", "Exec=\"/home/q\\\\\"/zd\" %u\n"},
      {"/home/back\\slash/zd", "Exec=\"/home/back\\\\\\\\slash/zd\" %u\n"},
  };
  for (const auto& p : paths) {
    const std::string text = desktop_entry_text(handler(p.path));
    EXPECT_NE(text.find(p.exec_line), std::string::npos) << text;
  }
  // A line break in the name cannot add a key of its own.
  auto odd = handler("/zd");
  odd.name = "Zentravo\nExec=/bin/evil";
  // The searched text starts with a line break, so the words may remain inside the name's value
  // but must not begin a line.
  EXPECT_EQ(desktop_entry_text(odd).find("\nExec=/bin/evil"), std::string::npos);
}

TEST(UrlSchemeRegistration, TheEntryIsWrittenOnlyWhenMissingOrDifferent) {
  testing::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "share" / "applications";
  const fs::path file = folder / "com.zentravo.desktop.beta.desktop";

  // The folder does not exist yet, so the call has to create it. True means that the file was
  // written, false that it already held the right text.
  EXPECT_EQ(write_desktop_entry(folder, handler("/opt/a/zd")).value(), true);
  EXPECT_EQ(read_bytes(file), desktop_entry_text(handler("/opt/a/zd")));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(write_desktop_entry(folder, handler("/opt/a/zd")).value(), false);
  // The executable moved: the entry follows it.
  EXPECT_EQ(write_desktop_entry(folder, handler("/opt/b/zd")).value(), true);
  EXPECT_EQ(read_bytes(file), desktop_entry_text(handler("/opt/b/zd")));
  // A single entry in the folder shows that the rewrite replaced the same file and left no
  // temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(UrlSchemeRegistration, TheUsersApplicationsFolderFollowsTheDataHome) {
  const char* old_data = std::getenv("XDG_DATA_HOME");
  // The values are copied because a later setenv or unsetenv may invalidate the pointers from
  // getenv. The pointers themselves serve afterwards just to tell whether a variable was set.
  const std::string saved_data = old_data ? old_data : "";
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";

  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_DATA_HOME", "/data/u", 1);
  EXPECT_EQ(user_applications_dir().value(), fs::path("/data/u/applications"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  EXPECT_EQ(user_applications_dir().value(), fs::path("/home/u/.local/share/applications"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(user_applications_dir().value(), fs::path("/home/u/.local/share/applications"));

  // No unset branch is needed here, because the last step above already removed XDG_DATA_HOME.
  // HOME still holds the test's value and needs both branches.
  if (old_data) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace zentravo::platform
