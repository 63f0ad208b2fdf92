#pragma once
// A short-lived program whose printed text is wanted, such as an agent tool's help: standard input from
// /dev/null, standard output and error captured through pipes, in a session and process group of its
// own so that whatever it starts can be stopped with it. Every step, reading included, ends at the
// caller's deadline: a program that never exits, or a process it left behind holding the pipes, cannot
// hold the caller longer.
//
// Thread affinity: any thread; `run_captured` blocks until the deadline at most (plus the reaping of a
// child killed there).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zentravo::platform {

struct CapturedRunRequest {
  std::string program;            // a path, or a bare name looked up in `path`
  std::vector<std::string> args;  // after argv[0], which is `program` as given
  std::string path;  // the child's PATH; every other variable and the working folder are inherited
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds poll_interval{20};  // how often the child is checked for its exit
  std::size_t output_limit = 4 * 1024 * 1024;   // per stream; later bytes are still read, and dropped
};

struct CapturedRun {
  // The exit code (128 + the signal for a child ended by one), when the child ended before the deadline.
  // None when it was still running there and was killed.
  std::optional<int> exit_code;
  // Both pipes reached their end before the deadline. False when something the child started kept them
  // open: that process group was killed at the deadline and the text is what arrived until then.
  bool output_complete = false;
  std::string standard_output;
  std::string standard_error;
};

// Starts the program and waits for its exit and the end of both pipes until the deadline, reading the
// pipes all the while so a text larger than a pipe buffer never blocks the child. At the deadline the
// child's process group is killed and the child reaped. Errors: the program could not be started (the
// system's text; nothing is left running); the child could not be checked for its exit or reaped (the
// system's text; the child is then not signalled, since its pid can no longer be trusted).
Result<CapturedRun> run_captured(const CapturedRunRequest& request);

}  // namespace zentravo::platform
