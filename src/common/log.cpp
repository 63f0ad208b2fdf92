#include "common/log.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

namespace zentravo {
namespace {

// The standard error stream is unbuffered and locked for the length of each call, so one call is one
// write that no other thread's line can split.
void write_whole(std::string_view line) noexcept {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Without memory for the whole line, as much of it as a fixed buffer holds still goes out in one piece.
void write_cut(std::initializer_list<std::string_view> parts) noexcept {
  std::array<char, 1024> buffer{};
  std::size_t used = 0;
  for (std::string_view part : parts) {
    const std::size_t n = std::min(part.size(), buffer.size() - 1 - used);
    part.copy(buffer.data() + used, n);
    used += n;
  }
  buffer[used++] = '\n';
  write_whole(std::string_view(buffer.data(), used));
}

}  // namespace

std::string problem_text(std::string_view subsystem, std::string_view text) {
  std::string line;
  line.reserve(subsystem.size() + text.size() + 3);
  line += '[';
  line += subsystem;
  line += "] ";
  line += text;
  return line;
}

void log_problem(std::string_view subsystem, std::string_view text) noexcept {
  try {
    std::string line = problem_text(subsystem, text);
    line += '\n';
    write_whole(line);
  } catch (...) {
    write_cut({"[", subsystem, "] ", text});
  }
}

void write_user_line(std::string_view line) noexcept {
  try {
    std::string whole(line);
    whole += '\n';
    write_whole(whole);
  } catch (...) {
    write_cut({line});
  }
}

}  // namespace zentravo
