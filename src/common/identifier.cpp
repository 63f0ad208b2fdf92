/*
 * Trims an identifier and then checks what is left, so surrounding line breaks and spaces neither
 * fail it nor count towards the limit.
 */
#include "common/identifier.hpp"

#include "common/text.hpp"

namespace zentravo {

Result<std::string> validate_identifier(std::string_view text, std::string_view label,
                                        std::size_t max_scalars) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail(std::string(label) + " is required");
  // The explicit length 3 keeps the leading NUL in the set.
  if (trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos ||
      count_scalars(trimmed) > max_scalars) {
    return fail(std::string(label) + " is invalid");
  }
  return std::string(trimmed);
}

}  // namespace zentravo
