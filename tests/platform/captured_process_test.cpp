/*
 * Runs small shell scripts through run_captured and checks the exit code, both output streams and
 * the deadline. shell_request builds the common request, and each test changes the one field it is
 * about before running it.
 */
#include "platform/os/captured_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zentravo::platform {
namespace {

using namespace std::chrono_literals;

// The deadline is a point in time fixed here, not a duration, so a request has to be built just
// before its run.
CapturedRunRequest shell_request(std::string script) {
  CapturedRunRequest request;
  request.program = "sh";
  request.args = {"-c", std::move(script)};
  request.path = "/usr/bin:/bin";
  request.deadline = std::chrono::steady_clock::now() + 10s;
  return request;
}

TEST(CapturedProcess, ExitCodesAndStreams) {
  struct Row {
    const char* script;
    std::optional<int> exit_code;
    std::string out;
    std::string err;
  };
  // Death by a signal is reported as 128 plus its number, so TERM gives 143. The last row prints
  // 200000 bytes and keeps 100, yet still counts as complete with exit code 0.
  const std::vector<Row> rows = {
      {"printf out; printf err >&2", 0, "out", "err"},
      {"echo $0; exit 7", 7, "sh\n", ""},
      {"kill -TERM $$", 128 + 15, "", ""},
      {"cat; echo \"[$PATH]\"", 0, "[/usr/bin:/bin]\n", ""},  // input is /dev/null, PATH the given one
      {"head -c 200000 /dev/zero | tr '\\0' x", 0, std::string(100, 'x'), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    CapturedRunRequest request = shell_request(row.script);
    request.output_limit = 100;
    const auto run = run_captured(request);
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(run->exit_code, row.exit_code);
    EXPECT_TRUE(run->output_complete);
    EXPECT_EQ(run->standard_output, row.out);
    EXPECT_EQ(run->standard_error, row.err);
  }
}

TEST(CapturedProcess, MissingProgramIsAnError) {
  CapturedRunRequest request = shell_request("");
  // A program that cannot be started fails the run itself and yields no exit code.
  request.program = "zentravo-no-such-tool";
  const auto run = run_captured(request);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, "No such file or directory (os error 2)");
}

TEST(CapturedProcess, DeadlineEndsTheRun) {
  // With exec, sleep takes the shell's place, so no child is left holding the output open.
  CapturedRunRequest request = shell_request("printf early; exec sleep 30");
  request.deadline = std::chrono::steady_clock::now() + 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_captured(request);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A run cut off by its deadline is still a result: it has no exit code but keeps what was
  // printed.
  EXPECT_FALSE(run->exit_code);
  EXPECT_FALSE(run->output_complete);
  EXPECT_EQ(run->standard_output, "early");
}

}  // namespace
}  // namespace zentravo::platform
