#pragma once
// Access tokens are cleared from memory as soon as they are no longer needed, so a core dump or a reused
// allocation does not carry them further.
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace zentravo {

inline void wipe_secret(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// Whether a presented secret equals the expected one, in a time that depends on the lengths alone:
// every byte of the longer text is read (volatile reads, so no compiler may stop at the first
// difference), and a length difference is folded into the result rather than returned early, so
// neither where the texts part nor how much of a prefix was right shows in how long the answer takes.
inline bool secrets_equal(std::string_view presented, std::string_view expected) {
  const std::size_t length = std::max(presented.size(), expected.size());
  const volatile unsigned char* a = reinterpret_cast<const unsigned char*>(presented.data());
  const volatile unsigned char* b = reinterpret_cast<const unsigned char*>(expected.data());
  unsigned difference = presented.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned x = i < presented.size() ? a[i] : 0U;
    const unsigned y = i < expected.size() ? b[i] : 0U;
    difference |= x ^ y;
  }
  return difference == 0;
}

}  // namespace zentravo
