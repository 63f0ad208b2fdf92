#pragma once
// The small tokenizer under the secret rules: character classes, the words of a name, and where a value
// that follows a name begins and ends (quoted, one word, or the rest of its line). Everything works on
// byte offsets into the text, so the rules can mark spans and the text keeps its shape around them.
//
// Thread affinity: any thread; everything here is pure.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentravo::device_link::secret_scan {

// Bytes [begin, end) of the text that a rule found to be a secret.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

inline bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
inline bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_alphanumeric(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}
inline bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A space or a tab: white space that stays within a line.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
inline bool is_quote(char c) {
  return c == '"' || c == '\'' || c == '`';
}
// What a name is written with: letters, digits, "_", "-" and ".".
inline bool is_name_char(char c) {
  return is_ascii_alphanumeric(c) || c == '_' || c == '-' || c == '.';
}
inline bool is_base64url_char(char c) {
  return is_ascii_alphanumeric(c) || c == '-' || c == '_';
}
inline bool is_shell_operator_char(char c) {
  return c == '|' || c == '&' || c == ';' || c == '<' || c == '>';
}

bool has_alphanumeric(std::string_view text);

// The end of the run of bytes from `at` for which `member` holds.
std::size_t run_end(std::string_view text, std::size_t at, bool (*member)(char));
std::size_t skip_blanks(std::string_view text, std::size_t at);
// The end of the word that starts at `at`: the next white space or the end of the text.
std::size_t word_end(std::string_view text, std::size_t at);

// The lower-case words of a name, split at "_", "-", ".", at a change from lower to upper case
// ("secretAccessKey"), before the last capital of a run of them ("APIKey"), and between letters and
// digits ("password2").
std::vector<std::string> name_words(std::string_view name);

// A no-break space (U+00A0) is white space between an option and its value too.
bool is_no_break_space_at(std::string_view text, std::size_t at);
// Spaces, tabs and no-break spaces from `at`.
std::size_t skip_blanks_and_no_break(std::string_view text, std::size_t at);

// The inside of a quoted value whose opening quote (or backslash and quote, as in JSON inside a JSON
// string) is at `at`, up to its closing quote on the same line; a quote that never closes reaches to the
// end of its line.
std::optional<Span> quoted_value(std::string_view text, std::size_t at);

// How far a value without quotes reaches.
enum class ValueReach {
  word,       // to the next white space, without closing punctuation at its end
  delimited,  // in a query, a form body or a connection string: also to the next "&" or ";"
  line,       // to the end of its line (a setting), before a " #" comment
  to_quote,   // to the end of its line or the next quote (a header value such as a cookie list)
};

// The value that begins at `at` (after its separator and blanks). Quoted, it is the inside of its quotes,
// and in a shell word (`glued`) the quoted and bare pieces glued to them ('a'"'"'b'); without quotes, as
// far as `reach` says. Empty when nothing is there.
Span value_at(std::string_view text, std::size_t at, ValueReach reach, bool glued = false);

// The word at [begin, end) without its opening quotes or brackets and closing punctuation.
Span word_core(std::string_view text, std::size_t begin, std::size_t end);

// The end of the line that holds `at`.
std::size_t line_end(std::string_view text, std::size_t at);

}  // namespace zentravo::device_link::secret_scan
