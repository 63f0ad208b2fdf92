#pragma once
// Standard error carries two kinds of line, each written by one function here and nowhere else:
//
// - problems the system can only report (a background task that failed, a file it could not read), as
//   "[subsystem] text", where the subsystem is the name a reader looks for ("desktop terminals",
//   "device link");
// - lines meant for a person or a peer program, whose texts are an interface of their own: why a mode could
//   not start, the supervisor's notices in the agent's terminal.
//
// Each line goes out in a single write, so lines from several threads never interleave.
//
// Thread affinity: any thread. Neither writer throws: they are called where an error is already being
// handled.
#include <string>
#include <string_view>

namespace zentravo {

// "[subsystem] text", without the line end: a reported problem as the log shows it.
std::string problem_text(std::string_view subsystem, std::string_view text);

void log_problem(std::string_view subsystem, std::string_view text) noexcept;

// Writes `line` and a line end as they are, with no subsystem in front.
void write_user_line(std::string_view line) noexcept;

}  // namespace zentravo
