#pragma once
// A problem the runtime can only report: one line on standard error, "[desktop terminals] {text}", written
// in one piece so that lines from several threads never interleave.
//
// Thread affinity: any thread.
#include <cstdio>
#include <string>
#include <string_view>

namespace zentravo::terminals {

inline void report_terminal_problem(std::string_view text) {
  std::string line = "[desktop terminals] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zentravo::terminals
