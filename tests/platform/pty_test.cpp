// The pseudo-terminal layer with real programs on the child side.
#include "platform/os/pty.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zentravo::platform {
namespace {

// Everything the child side wrote, read from the master until the end of output.
std::string read_all(int fd) {
  std::string out;
  std::vector<char> buffer(8192);
  while (true) {
    auto n = read_pty(fd, buffer);
    // A failed read and an empty one both end the loop, because a master whose child side is fully
    // closed may report either. What was read so far is returned.
    if (!n || *n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

struct Ran {
  std::string output;
  std::uint32_t code = 0;
};

// Runs a shell script on a new terminal and returns its output and exit code. The output is
// drained before the wait: a child that fills the terminal's buffer blocks until someone reads, so
// waiting first could hang.
Ran run(const std::string& script, PtySize size = {}, std::vector<std::string> env = {"PATH=/usr/bin:/bin"},
        const std::string& cwd = "/") {
  auto pty = Pty::open(size);
  EXPECT_TRUE(pty) << pty.error().text;
  auto reader = pty->clone_reader();
  auto child = pty->spawn(PtyCommand{"sh", {"-c", script}, cwd, std::move(env)});
  EXPECT_TRUE(child) << child.error().text;
  Ran ran;
  ran.output = read_all(reader->get());  // ends only because this process holds no child side
  ran.code = child->wait().value();
  return ran;
}

TEST(Pty, TheProgramLeadsASessionWithTheTerminalAsItsControllingTerminal) {
  // exec puts cat in the shell's place, so the pid it reports is that of the process that was
  // spawned.
  const Ran ran = run("exec cat /proc/self/stat");
  // pid (comm) state ppid pgrp session tty_nr
  std::istringstream fields(ran.output.substr(ran.output.rfind(')') + 2));
  // The last ')' ends the name even if the name holds spaces or brackets. From "70 (cat) R 1 70 70
  // 34816" the stream gets "R 1 70 70 34816".
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
  fields >> state >> ppid >> pgrp >> session >> tty;
  // stol stops at the first character that is not a digit, so it reads just the leading pid.
  const long pid = std::stol(ran.output);
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  // A tty_nr of 0 would mean that there is no controlling terminal.
  EXPECT_NE(tty, 0);
  EXPECT_EQ(ran.code, 0u);
}

TEST(Pty, SizeFolderEnvironmentAndDescriptorsAreAsGiven) {
  const Ran ran = run("echo \"$(stty size) $(pwd) $ZV_VALUE\"; ls /proc/self/fd | tr '\\n' ' '", {40, 100},
                      {"PATH=/usr/bin:/bin", "ZV_VALUE=given"}, "/tmp");
  // The terminal turns the newline of echo into "\r\n" on its way out.
  EXPECT_NE(ran.output.find("40 100 /tmp given\r\n"), std::string::npos) << ran.output;
  // ls holds the terminal on 0-2 and its own listing on 3: nothing of this process leaked in.
  EXPECT_TRUE(ran.output.ends_with("\r\n0 1 2 3 ")) << ran.output;
}

TEST(Pty, ResizeReachesTheChild) {
  auto pty = Pty::open({24, 80});
  ASSERT_TRUE(pty);
  auto reader = pty->clone_reader();
  auto writer = pty->take_writer();
  // Resized before the spawn, so the child has to find 50 by 132 and not the 24 by 80 of the open.
  ASSERT_TRUE(resize_pty(pty->master(), {50, 132}));
  auto child = pty->spawn(PtyCommand{"sh", {"-c", "read x; stty size"}, "/", {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(child);
  // The terminal turns the carriage return into the newline that the shell's read waits for.
  ASSERT_TRUE(write_pty(writer->get(), "go\r"));
  const std::string out = read_all(reader->get());
  EXPECT_NE(out.find("50 132"), std::string::npos) << out;
  EXPECT_EQ(child->wait().value(), 0u);
}

TEST(Pty, ExitCodesAndAnEndBySignal) {
  EXPECT_EQ(run("echo done; exit 5").code, 5u);
  const Ran killed = run("echo before; kill -KILL $$");
  // An end by signal reads as 128 plus its number, here 137 for SIGKILL.
  EXPECT_EQ(killed.code, 128u + 9u);
  EXPECT_NE(killed.output.find("before"), std::string::npos);
}

TEST(Pty, AProgramThatCannotBeStartedIsReportedAndNothingRuns) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty);
  auto missing = pty->spawn(PtyCommand{"/nonexistent/agent", {}, "/", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  auto again = Pty::open({});
  // The program exists this time, so the same error text can come only from the folder.
  auto bad_folder = again->spawn(PtyCommand{"/bin/sh", {"-c", "true"}, "/nonexistent-folder", {}});
  ASSERT_FALSE(bad_folder);
  EXPECT_EQ(bad_folder.error().text, "No such file or directory (os error 2)");
}

TEST(Pty, KillEndsTheChildAndLaterKillsDoNothing) {
  auto pty = Pty::open({});
  ASSERT_TRUE(pty);
  auto child = pty->spawn(PtyCommand{"/bin/sleep", {"300"}, "/", {}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->pid());
  // The child is still asleep, so there is no code yet and the call returns without waiting.
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), 128u + 9u);
  EXPECT_TRUE(child->kill());  // reaped: no signal can reach a reused pid
  // The child was reaped by the first wait, so this answer has to come from a remembered code.
  EXPECT_EQ(child->wait().value(), 128u + 9u);
}

}  // namespace
}  // namespace zentravo::platform
