#pragma once
// The link session's log: one line on standard error, marked as the device link's.
//
// Thread affinity: any thread.
#include <string_view>

namespace zentravo::device_link {

void log_line(std::string_view text);

}  // namespace zentravo::device_link
