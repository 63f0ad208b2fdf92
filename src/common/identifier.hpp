#pragma once
// The one rule for identifiers the system accepts from outside (terminal ids, owner keys, tokens, the
// installation id, backend URLs): white space around them is not part of them, and a line break or NUL
// inside one would split a stored line or a header.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo {

// The text without surrounding white space (Unicode). "{label} is required" when nothing is left;
// "{label} is invalid" when it holds NUL, CR or LF, or more than `max_scalars` characters.
Result<std::string> validate_identifier(std::string_view text, std::string_view label,
                                        std::size_t max_scalars);

}  // namespace zentravo
