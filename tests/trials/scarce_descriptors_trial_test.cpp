// The desktop killed while descriptors are scarce: it starts with a soft limit of 256 open files (the
// hard limit left as it is), and once its first terminal runs, more idle local connections than that
// are opened to its event endpoint and held, never sending a byte. Terminals must still be created,
// their output journalled, and a kill must lose nothing a window was shown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "trials/crash_trials.hpp"

namespace zentravo::terminals::trials {
namespace {

constexpr int kHarnessSoftLimit = 256;
constexpr int kIdleConnections = 300;

// The port of "http://127.0.0.1:PORT/...", or 0.
int endpoint_port(const std::string& url) {
  const auto colon = url.find(':', url.find("//"));
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// Connections that stay open and silent until the object goes.
class IdleConnections {
 public:
  IdleConnections(int port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  ~IdleConnections() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

TEST_F(CrashTrials, AKillWhileIdleConnectionsHoldTheDescriptorsLosesNothingThatWasShown) {
  SCOPED_TRACE("seed " + std::to_string(seed_) + " (ZENTRAVO_TRIAL_SEED repeats it)");
  // This process holds the idle connections, so it needs more descriptors than the desktop gets.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, static_cast<rlim_t>(kIdleConnections + 64));
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  launcher_ = {"/bin/sh", "-c", "ulimit -Sn " + std::to_string(kHarnessSoftLimit) + " && exec \"$0\""};
  std::unique_ptr<IdleConnections> idle;
  on_created_ = [&](const std::string&) {
    if (idle) return;
    std::string url;
    eventually([&] { return std::getline(std::ifstream(endpoint_), url) && !url.empty(); });
    ASSERT_GT(endpoint_port(url), 0) << url;
    idle = std::make_unique<IdleConnections>(endpoint_port(url), kIdleConnections);
    // Give the endpoint time to take every connection it will.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(2500, 4000)(random_));
  SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
  const auto start = std::chrono::steady_clock::now();
  // The kill waits for the third terminal too: on a loaded machine the creations alone can outlast the
  // delay, and a run killed before them would say nothing of terminals made while descriptors are scarce.
  // A creation that fails leaves the kill to the run's own limit, and the count below reports it.
  const KilledRun run = run_until_killed(3, [&](const KilledRun& progress) {
    return progress.created.size() == 3 && std::chrono::steady_clock::now() - start >= delay;
  });
  ASSERT_TRUE(idle);
  EXPECT_GE(idle->size(), static_cast<std::size_t>(kHarnessSoftLimit)) << "too few connections were held";
  EXPECT_EQ(run.created.size(), 3u) << "terminals could not be created while the connections were held";
  idle.reset();
  restart_and_check(run);
}

}  // namespace
}  // namespace zentravo::terminals::trials
