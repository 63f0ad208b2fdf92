#include "platform/os/relaunch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zentravo::platform {
namespace {

TEST(Relaunch, RunsThePathReadAtStartUpWithTheSameArguments) {
  const struct {
    const char* link;
    const char* executable;
  } links[] = {
      {"/opt/zentravo/zentravo-desktop", "/opt/zentravo/zentravo-desktop"},
      // After an update renamed a new file over the path, the link names the old file as deleted.
      {"/opt/zentravo/zentravo-desktop (deleted)", "/opt/zentravo/zentravo-desktop"},
      {"/home/a b/zentravo (deleted) (deleted)", "/home/a b/zentravo (deleted)"},
  };
  for (const auto& l : links) EXPECT_EQ(executable_from_link(l.link), l.executable) << l.link;

  // argv[0] as started (a relative name or a symlink) gives way to the path actually run.
  LaunchCommand command{"/opt/zentravo/zentravo-desktop",
                        {"./zd", "--automation", "zentravo-desktop-beta://x"}};
  EXPECT_EQ(relaunch_argv(command), (std::vector<std::string>{"/opt/zentravo/zentravo-desktop",
                                                              "--automation", "zentravo-desktop-beta://x"}));
  EXPECT_EQ(relaunch_argv({"/bin/zd", {}}), std::vector<std::string>{"/bin/zd"});
}

TEST(Relaunch, RefusesAnExecutableThatCannotRunBeforeAnythingStops) {
  const struct {
    const char* executable;
    const char* error;
  } cases[] = {
      {"", "the executable's path is unknown"},
      {"zentravo-desktop", "the executable's path is unknown"},
      {"/nonexistent/zentravo-desktop", "the executable /nonexistent/zentravo-desktop cannot be run"},
      {"/tmp", "the executable /tmp cannot be run"},
  };
  for (const auto& c : cases) {
    auto checked = check_relaunch({c.executable, {}});
    ASSERT_FALSE(checked) << c.executable;
    EXPECT_EQ(checked.error().text, c.error);
  }
  EXPECT_TRUE(check_relaunch({"/bin/sh", {}}));

  auto own = capture_launch_command();
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_TRUE(check_relaunch(*own));
  ASSERT_FALSE(own->args.empty());
}

}  // namespace
}  // namespace zentravo::platform
