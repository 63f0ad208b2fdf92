#include "device_link/secret_scan.hpp"

#include <algorithm>

namespace zentravo::device_link::secret_scan {

namespace {

// A quoted value longer than this is not looked for: it keeps the scan linear on texts full of quotes.
constexpr std::size_t kLongestQuotedValue = 4096;

constexpr std::string_view kOpening = "\"'`([{<";
constexpr std::string_view kClosing = "\"'`)]}>,;.!?:";

bool ends_word_value(char c) {
  return is_ascii_space(c) || is_quote(c) || c == ',' || c == ';' || c == '&' || c == '|' || c == '<' ||
         c == '>' || c == ')' || c == ']' || c == '}' || c == '#';
}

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

std::optional<Span> quoted_value(std::string_view text, std::size_t at) {
  std::string_view quote = text.substr(at, 1);
  if (text[at] == '\\' && at + 1 < text.size() && is_quote(text[at + 1])) quote = text.substr(at, 2);
  if (!is_quote(quote.back())) return std::nullopt;
  const std::size_t begin = at + quote.size();
  const std::size_t limit = std::min(text.size(), begin + kLongestQuotedValue);
  for (std::size_t i = begin; i < limit; ++i) {
    if (text[i] == '\n') return std::nullopt;
    // A backslash escapes the next byte inside double quotes, the way JSON and shells write them.
    if (quote.size() == 1 && quote[0] == '"' && text[i] == '\\') {
      ++i;
      continue;
    }
    if (text.substr(i, quote.size()) == quote) return Span{begin, i};
  }
  return std::nullopt;
}

Span value_at(std::string_view text, std::size_t at, ValueReach reach) {
  if (at >= text.size()) return Span{at, at};
  if (is_quote(text[at]) || text[at] == '\\') {
    if (auto quoted = quoted_value(text, at)) return *quoted;
  }
  std::size_t end = at;
  switch (reach) {
    case ValueReach::word:
      while (end < text.size() && !ends_word_value(text[end])) ++end;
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
  while (end > at && (is_blank(text[end - 1]) || kClosing.find(text[end - 1]) != std::string_view::npos)) {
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
