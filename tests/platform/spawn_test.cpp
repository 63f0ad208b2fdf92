// Children started through the one spawn: what they inherit, how a failed start reads, and that a child
// nobody waits for is still reaped.
#include "platform/os/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/os/proc.hpp"
#include "platform/os/process.hpp"
#include "platform/os/socket.hpp"

namespace zentravo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string link_of(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

TEST(Spawn, AHelperGetsItsOwnSessionNullStandardIoAndNoStrayDescriptor) {
  // A descriptor opened without close-on-exec, as a library might: it must not reach the child.
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  auto child = spawn_process({"sleep", {"5"}, /*new_session=*/true, /*null_standard_io=*/true});
  ASSERT_TRUE(child) << child.error().text;
  const auto pid = static_cast<pid_t>(*child->pid());
  const auto stat = proc::read_stat(*child->pid());
  ASSERT_TRUE(stat && *stat);
  EXPECT_EQ((*stat)->session, *child->pid());
  EXPECT_EQ((*stat)->process_group, *child->pid());
  for (int fd : {0, 1, 2}) EXPECT_EQ(link_of(pid, fd), "/dev/null") << fd;
  const std::string stray_pipe = link_of(::getpid(), stray[0]);
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(entry.path(), ec).string(), stray_pipe) << entry.path();
  }
  ::close(stray[0]);
  ::close(stray[1]);
  ASSERT_TRUE(child->kill(Signal::terminate));
  EXPECT_EQ(child->wait().value(), 128u + SIGTERM);
}

// The one socket handed to a child is its descriptor 3, past exec; another end open here at the same
// time reaches nobody, so its peer sees the end of the stream as soon as this process lets go of it.
TEST(Spawn, TheInheritedSocketIsTheChildsDescriptorThreeAndNothingElseIs) {
  auto handed = open_socket_pair();
  auto kept = open_socket_pair();
  ASSERT_TRUE(handed && kept);
  const std::string handed_link = link_of(::getpid(), handed->theirs.get());
  SpawnRequest request{"/bin/sh", {"-c", "echo hi >&3; exec sleep 5"}, true, true, handed->theirs.get()};
  auto child = spawn_process(request);
  ASSERT_TRUE(child) << child.error().text;
  const auto pid = static_cast<pid_t>(*child->pid());
  handed->theirs.reset();
  kept->theirs.reset();

  ASSERT_TRUE(set_receive_timeout(handed->ours.get(), 5s));
  char said[3] = {};
  const auto received = receive_some(handed->ours.get(), said, sizeof said);
  ASSERT_EQ(received.status, ReceiveStatus::data);
  EXPECT_EQ(std::string(said, received.size), "hi\n");
  char byte = 0;
  EXPECT_EQ(receive_now(kept->ours.get(), &byte, 1).status, ReceiveStatus::end_of_stream);

  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string() == "sleep";
  }));
  std::vector<std::string> descriptors;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    descriptors.push_back(entry.path().filename().string());
  }
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(link_of(pid, 3), handed_link);

  ASSERT_TRUE(child->kill(Signal::kill));
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(receive_some(handed->ours.get(), &byte, 1).status, ReceiveStatus::end_of_stream);
}

// A helper takes up its inherited end only when it is one: a local stream socket whose peer is its own
// user. Taking it up makes it close-on-exec, so no program the helper starts holds it.
TEST(Spawn, AnInheritedSocketIsTakenUpOnlyWhenItIsOne) {
  auto pair = open_socket_pair();
  ASSERT_TRUE(pair);
  ASSERT_EQ(::fcntl(pair->theirs.get(), F_SETFD, 0), 0);
  const int number = pair->theirs.get();
  auto adopted = adopt_inherited_socket(pair->theirs.release());
  ASSERT_TRUE(adopted) << adopted.error().text;
  EXPECT_EQ(adopted->get(), number);
  EXPECT_EQ(::fcntl(adopted->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[1]);
  EXPECT_EQ(adopt_inherited_socket(pipe_ends[0]).error().text,
            "the inherited descriptor was not a local stream socket");
  EXPECT_EQ(::fcntl(pipe_ends[0], F_GETFD), -1) << "a refused descriptor is still closed";
  EXPECT_EQ(adopt_inherited_socket(pipe_ends[0]).error().text, "Bad file descriptor (os error 9)");
}

TEST(Spawn, AFailedStartIsTheSystemsTextAndLeavesNoChild) {
  const fs::path folder = fs::temp_directory_path() / ("zentravo-spawn-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path plain = folder / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string program;
    std::string text;
  };
  const Case cases[] = {
      {plain.string(), "Permission denied (os error 13)"},
      {(folder / "missing").string(), "No such file or directory (os error 2)"},
      {"zentravo-no-such-program", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    SpawnSpec spec;
    spec.program = c.program;
    spec.search_path = "/usr/bin:/bin";
    auto child = spawn(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text, c.text);
  }
  fs::remove_all(folder);
}

TEST(Spawn, AChildNobodyWaitsForIsReapedOnceItEnds) {
  pid_t pid = -1;
  {
    auto child = spawn_process({"sleep", {"0.2"}});
    ASSERT_TRUE(child) << child.error().text;
    pid = static_cast<pid_t>(*child->pid());
  }
  // A zombie still answers the null signal; only a reaped child is gone for it.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST(ProcessTable, TheStatLineIsReadPastAParenthesisedNameAndAZombieHasEnded) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)::prctl(PR_SET_NAME, "a) (b c", 0, 0, 0);
    ::pause();
    ::_exit(0);
  }
  const auto id = static_cast<std::uint32_t>(pid);
  ASSERT_TRUE(eventually([&] {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "a) (b c";
  }));
  const auto running = proc::read_stat(id);
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->process_group, static_cast<std::uint32_t>(::getpgrp()));
  EXPECT_EQ((*running)->session, static_cast<std::uint32_t>(::getsid(0)));
  EXPECT_FALSE((*running)->has_ended());
  EXPECT_GT((*running)->start_ticks, 0u);

  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    const auto stat = proc::read_stat(id);
    return stat && *stat && (*stat)->has_ended();
  }));
  const auto pids = proc::list_pids();
  ASSERT_TRUE(pids);
  EXPECT_NE(std::find(pids->begin(), pids->end(), id), pids->end());
  ChildProcess(pid).wait().value();
  const auto reaped = proc::read_stat(id);
  ASSERT_FALSE(reaped);
  EXPECT_EQ(reaped.error().number, ENOENT);
}

}  // namespace
}  // namespace zentravo::platform
