/*
 * Prints the text by its length, so it needs no terminating null.
 */
#include "device_link/session_log.hpp"

#include <cstdio>

namespace zentravo::device_link {

void log_line(std::string_view text) {
  std::fprintf(stderr, "[device link] %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace zentravo::device_link
