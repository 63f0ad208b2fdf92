#include "device_link/secret_scan.hpp"

#include <algorithm>

namespace zentravo::device_link::secret_scan {

namespace {

constexpr std::string_view kOpening = "\"'`([{<";
constexpr std::string_view kClosing = "\"'`)]}>,;.!?:";

char lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool has_alphanumeric(std::string_view text) {
  return std::any_of(text.begin(), text.end(), is_ascii_alphanumeric);
}

std::size_t run_end(std::string_view text, std::size_t at, bool (*member)(char)) {
  while (at < text.size() && member(text[at])) ++at;
  return at;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  return run_end(text, at, is_blank);
}

std::size_t word_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_ascii_space(text[at])) ++at;
  return at;
}

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_ascii_alphanumeric(c)) {
      finish();
      continue;
    }
    if (i > 0 && !word.empty()) {
      const char before = name[i - 1];
      const bool lower_to_upper = is_ascii_lower(before) && is_ascii_upper(c);
      const bool last_capital =
          is_ascii_upper(before) && is_ascii_upper(c) && i + 1 < name.size() && is_ascii_lower(name[i + 1]);
      const bool digit_change = is_ascii_digit(before) != is_ascii_digit(c);
      if (lower_to_upper || last_capital || digit_change) finish();
    }
    word.push_back(lower(c));
  }
  finish();
  return words;
}

bool is_no_break_space_at(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && text[at] == '\xC2' && text[at + 1] == '\xA0';
}

std::size_t skip_blanks_and_no_break(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (is_blank(text[at])) {
      ++at;
    } else if (is_no_break_space_at(text, at)) {
      at += 2;
    } else {
      break;
    }
  }
  return at;
}

std::size_t line_end(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
  return at;
}

std::optional<Span> quoted_value(std::string_view text, std::size_t at) {
  std::string_view quote = text.substr(at, 1);
  if (text[at] == '\\' && at + 1 < text.size() && is_quote(text[at + 1])) quote = text.substr(at, 2);
  if (!is_quote(quote.back())) return std::nullopt;
  const std::size_t begin = at + quote.size();
  for (std::size_t i = begin; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') return Span{begin, i};
    // A backslash escapes the next byte inside double quotes, the way JSON and shells write them.
    if (quote.size() == 1 && quote[0] == '"' && text[i] == '\\') {
      ++i;
      continue;
    }
    if (text.substr(i, quote.size()) == quote) return Span{begin, i};
  }
  return Span{begin, text.size()};
}

namespace {

// Whether a shell word goes on after a closing quote: another quote or a bare character, not the
// punctuation that ends a member of a list or an object.
bool continues_shell_word(char c) {
  return !is_ascii_space(c) && c != ',' && c != ';' && c != ')' && c != ']' && c != '}' && c != '&' &&
         c != '|' && c != '<' && c != '>';
}

// The end of a shell word that begins at `at`: quoted pieces and bare characters glued together, up to
// white space or an operator outside quotes; a quote that never closes reaches to the end of its line.
std::size_t shell_word_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const Span inside = *quoted_value(text, i);
      i = inside.end < text.size() && text[inside.end] == c ? inside.end + 1 : inside.end;
      if (i < text.size() && !continues_shell_word(text[i])) break;
      continue;
    }
    if (is_ascii_space(c) || is_shell_operator_char(c)) break;
    ++i;
  }
  return i;
}

}  // namespace

Span value_at(std::string_view text, std::size_t at, ValueReach reach, bool glued) {
  if (at >= text.size()) return Span{at, at};
  if (is_quote(text[at]) || text[at] == '\\') {
    if (auto quoted = quoted_value(text, at)) {
      if (!glued || text[at] == '\\' || text[at] == '`') return *quoted;
      const std::size_t end = shell_word_end(text, at);
      // One quoted piece alone keeps its quotes in sight; glued pieces are masked as one.
      if (end <= quoted->end + 1) return *quoted;
      const bool closes = is_quote(text[end - 1]) && end - 1 > quoted->end;
      return Span{quoted->begin, closes ? end - 1 : end};
    }
  }
  std::size_t end = at;
  switch (reach) {
    case ValueReach::word:
      while (end < text.size() && !is_ascii_space(text[end])) ++end;
      break;
    case ValueReach::delimited:
      while (end < text.size() && !is_ascii_space(text[end]) && text[end] != '&' && text[end] != ';' &&
             !is_quote(text[end]) && text[end] != '#') {
        ++end;
      }
      break;
    case ValueReach::line:
      while (end < text.size() && text[end] != '\n' && text[end] != '\r') {
        if (text[end] == '#' && end > at && is_blank(text[end - 1])) break;
        ++end;
      }
      break;
    case ValueReach::to_quote:
      while (end < text.size() && text[end] != '\n' && text[end] != '\r' && !is_quote(text[end])) ++end;
      break;
  }
  // A word's closing punctuation is the sentence's; a setting's line is its value to the end.
  while (end > at && (is_blank(text[end - 1]) || (reach != ValueReach::line &&
                                                  kClosing.find(text[end - 1]) != std::string_view::npos))) {
    --end;
  }
  return Span{at, end};
}

Span word_core(std::string_view text, std::size_t begin, std::size_t end) {
  while (begin < end && kOpening.find(text[begin]) != std::string_view::npos) ++begin;
  while (end > begin && kClosing.find(text[end - 1]) != std::string_view::npos) --end;
  return Span{begin, end};
}

}  // namespace zentravo::device_link::secret_scan
