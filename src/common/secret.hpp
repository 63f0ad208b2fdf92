#pragma once
// Access tokens are cleared from memory as soon as they are no longer needed, so a core dump or a reused
// allocation does not carry them further.
#include <string.h>

#include <string>

namespace zentravo {

inline void wipe_secret(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace zentravo
