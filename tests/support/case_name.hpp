#pragma once
// Readable names for the cases of a value-parameterised suite, so a listing (and ctest) shows what each
// case is about instead of an index and a dump of the parameter's bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace zentravo::case_names {

// The case's index, then the words of `text` with every run of other bytes turned into one "_"; the
// index keeps names unique, and names may hold only letters, digits and "_".
inline std::string case_name(std::size_t index, std::string_view text, std::size_t max_length = 48) {
  std::string name = std::to_string(index);
  bool gap = true;
  for (const char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (word) {
      if (gap) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
    if (name.size() >= max_length) break;
  }
  return name;
}

}  // namespace zentravo::case_names
