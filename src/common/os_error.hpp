#pragma once
// The text of an operating-system error as the system shows it: the C library's description followed by
// " (os error N)", e.g. "No such file or directory (os error 2)". This is the `{e}` wherever the system
// reports an I/O error's text; callers add their own prefix.
//
// Thread affinity: any thread.
#include <string>

namespace zentravo {

std::string os_error_text(int error_number);

}  // namespace zentravo
