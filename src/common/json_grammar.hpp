#pragma once
// What the two readers of JSON text share: the system's nesting limit and the grammar's digits.
#include <cstddef>

namespace zentravo::json_detail {

// The system's nesting limit: the 128th nested container fails, as the error texts stored and shown
// elsewhere expect.
inline constexpr std::size_t kMaxDepth = 127;

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace zentravo::json_detail
