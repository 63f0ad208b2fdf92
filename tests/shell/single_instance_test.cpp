#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "shell/app_config.hpp"
#include "support/subprocess.hpp"

namespace zentravo::platform {
namespace {

struct Received {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> handovers;

  void add(std::string cwd, std::vector<std::string> args) {
    std::lock_guard g(lock);
    handovers.emplace_back(std::move(cwd), std::move(args));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock g(lock);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return handovers.size() >= n; });
  }
};

TEST(SingleInstance, SecondAcquireHandsOverToTheFirst) {
  const std::string key = SingleInstance::instance_key("test.identifier", "/tmp/single-instance-" + std::to_string(getpid()));
  auto first = SingleInstance::acquire(key, "/", {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  Received received;
  (*first)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  auto second = SingleInstance::acquire(key, "/work", {"zentravo-desktop-beta://env?preset=test", "x"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.handovers[0].first, "/work");
  EXPECT_EQ(received.handovers[0].second,
            (std::vector<std::string>{"zentravo-desktop-beta://env?preset=test", "x"}));

  // Another data root is another instance.
  auto other = SingleInstance::acquire(SingleInstance::instance_key("test.identifier", "/elsewhere"), "/", {});
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);

  // Once the first is gone, the name is free again.
  first->reset();
  auto again = SingleInstance::acquire(key, "/", {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// A second start of the real executable hands over its arguments and exits 0, without a display and
// without creating the data folder.
TEST(SingleInstance, SecondDesktopStartExitsAfterHandingOver) {
  testing::TempDir config;
  const std::string key = SingleInstance::instance_key(shell::kIdentifier, config.path());
  auto running = SingleInstance::acquire(key, "/", {});
  ASSERT_TRUE(running);
  ASSERT_TRUE(*running);
  Received received;
  (*running)->listen([&](std::string cwd, std::vector<std::string> args) { received.add(cwd, args); });

  testing::ProcessOptions options;
  options.env = {{"XDG_CONFIG_HOME", config.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"zentravo-desktop-beta://env?preset=local"}}) {
    std::vector<std::string> argv = {ZENTRAVO_DESKTOP_BIN};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = testing::run_process(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_TRUE(received.handovers[0].second.empty());
  EXPECT_EQ(received.handovers[1].second, (std::vector<std::string>{"zentravo-desktop-beta://env?preset=local"}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(config.path()) / std::string(shell::kIdentifier)));
}

}  // namespace
}  // namespace zentravo::platform
