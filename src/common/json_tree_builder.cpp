// The complete reader: nlohmann/json's SAX pass feeding the tree, the one source of error texts.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json_grammar.hpp"
#include "common/json_reader.hpp"

namespace zentravo {
namespace {

using json_detail::is_digit;
using json_detail::kMaxDepth;

// Byte offsets → the line and column that error texts name. `position_of_index(i)` describes the place
// after the first i bytes: the line of byte i and the number of bytes before it on that line.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') newlines_.push_back(i);
    }
  }

  JsonPosition position_of_index(std::size_t i) const {
    auto it = std::lower_bound(newlines_.begin(), newlines_.end(), i);  // newlines before byte i
    std::size_t count = static_cast<std::size_t>(it - newlines_.begin());
    std::size_t line_start = count == 0 ? 0 : newlines_[count - 1] + 1;
    return JsonPosition{count + 1, i - line_start};
  }

  // The position of byte k itself (its 1-based column).
  JsonPosition position_of_byte(std::size_t k) const { return position_of_index(k + 1); }

 private:
  std::vector<std::size_t> newlines_;
};

// The input iterator handed to nlohmann's SAX parser. It counts the bytes the lexer has taken, which is
// how each callback learns where its token lies; nlohmann reports no positions to a SAX handler. A NUL
// byte is shown to the lexer as U+0001: nlohmann would take NUL for the end of input, and both are
// refused wherever they appear, with the same position.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  const char* at = nullptr;
  std::size_t* consumed = nullptr;

  char operator*() const { return *at == '\0' ? '\x01' : *at; }
  CountingIterator& operator++() {
    ++at;
    if (consumed != nullptr) ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::string_view input, const LineIndex& lines, const std::size_t& consumed, bool limit_nesting)
      : input_(input), lines_(lines), consumed_(consumed), limit_nesting_(limit_nesting) {}

  bool null() {
    JsonValue& v = place_token(consumed_);
    v.kind = JsonKind::null;
    return true;
  }

  bool boolean(bool b) {
    JsonValue& v = place_token(consumed_);
    v.kind = JsonKind::boolean;
    v.boolean = b;
    return true;
  }

  bool number_integer(number_integer_t n) {
    JsonValue& v = place_number();
    if (n == 0) {
      // "-0" is the floating-point -0.0 under the reading rules, so no integer reader accepts it.
      v.kind = JsonKind::floating;
      v.floating = -0.0;
      v.text = "-0";
    } else {
      v.kind = JsonKind::negative_integer;
      v.negative_integer = n;
    }
    return true;
  }

  bool number_unsigned(number_unsigned_t n) {
    JsonValue& v = place_number();
    v.kind = JsonKind::unsigned_integer;
    v.unsigned_integer = n;
    return true;
  }

  bool number_float(number_float_t x, const string_t& s) {
    JsonValue& v = place_number();
    v.kind = JsonKind::floating;
    v.floating = x;
    v.text = s;
    return true;
  }

  bool string(string_t& s) {
    JsonValue& v = place_token(consumed_);
    v.kind = JsonKind::string;
    v.text = std::move(s);
    return true;
  }

  bool binary(binary_t&) { return false; }  // never produced by the JSON lexer

  bool start_object(std::size_t) { return open(JsonKind::object); }
  bool start_array(std::size_t) { return open(JsonKind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    JsonValue& object = *stack_.back();
    object.members.push_back(JsonMember{std::move(name), lines_.position_of_byte(consumed_ - 1), {}});
    prev_end_ = consumed_;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_ = describe_parse_error(position, last_token, ex);
    return false;
  }

  std::optional<Error>& error() { return error_; }
  JsonValue take_root() { return std::move(root_); }

 private:
  // Where the next token starts: past white space and the separators, which have no callback.
  std::size_t token_start() const {
    std::size_t i = prev_end_;
    while (i < input_.size() && (is_json_space(input_[i]) || input_[i] == ',' || input_[i] == ':')) ++i;
    return i;
  }

  JsonValue& slot() {
    if (stack_.empty()) return root_;
    JsonValue& parent = *stack_.back();
    if (parent.kind == JsonKind::array) return parent.elements.emplace_back();
    return parent.members.back().value;
  }

  // A token that ends where the lexer stopped reading (strings, literals).
  JsonValue& place_token(std::size_t end) {
    std::size_t start = token_start();
    JsonValue& v = slot();
    v.start = lines_.position_of_byte(start);
    v.end = lines_.position_of_byte(end - 1);
    prev_end_ = end;
    if (stack_.empty()) top_end_ = end;
    return v;
  }

  // The lexer reads one byte past a number, so its end is found from the number grammar instead.
  JsonValue& place_number() {
    std::size_t i = token_start();
    auto at = [&](std::size_t k) { return k < input_.size() ? input_[k] : '\0'; };
    if (at(i) == '-') ++i;
    if (at(i) == '0') {
      ++i;
    } else {
      while (is_digit(at(i))) ++i;
    }
    if (at(i) == '.') {
      ++i;
      while (is_digit(at(i))) ++i;
    }
    if (at(i) == 'e' || at(i) == 'E') {
      ++i;
      if (at(i) == '+' || at(i) == '-') ++i;
      while (is_digit(at(i))) ++i;
    }
    return place_token(i);
  }

  bool open(JsonKind kind) {
    std::size_t start = consumed_ - 1;
    if (limit_nesting_ && stack_.size() >= kMaxDepth) {
      error_ = json_error("recursion limit exceeded", lines_.position_of_byte(start));
      return false;
    }
    JsonValue& v = slot();
    v.kind = kind;
    v.start = lines_.position_of_byte(start);
    stack_.push_back(&v);
    prev_end_ = consumed_;
    return true;
  }

  bool close() {
    JsonValue& v = *stack_.back();
    v.end = lines_.position_of_byte(consumed_ - 1);
    stack_.pop_back();
    prev_end_ = consumed_;
    if (stack_.empty()) top_end_ = consumed_;
    return true;
  }

  bool previous_non_space_is_comma(std::size_t offset) const {
    while (offset > 0) {
      char c = input_[offset - 1];
      if (!is_json_space(c)) return c == ',';
      --offset;
    }
    return false;
  }

  // Turns nlohmann's exception into the system's parse-error wording and position. `position` is the number
  // of bytes the lexer has read, counting the end of input as one when it was reached.
  Error describe_parse_error(std::size_t position, const std::string& last_token,
                             const nlohmann::detail::exception& ex) const {
    const std::string what = ex.what();
    auto has = [&](std::string_view part) { return what.find(part) != std::string::npos; };
    const bool at_eof = position > input_.size();
    const JsonPosition eof_position = lines_.position_of_index(input_.size());

    if (has("; expected end of input")) {
      std::size_t i = top_end_;
      while (i < input_.size() && is_json_space(input_[i])) ++i;
      return json_error("trailing characters", lines_.position_of_byte(i));
    }
    if (ex.id == 406) {  // a float beyond the range of double
      return json_error("number out of range", lines_.position_of_index(std::min(position, input_.size())));
    }
    if (has("; last read: '")) {  // the lexer refused the token
      if (at_eof) {
        return json_error(has("invalid string") ? "EOF while parsing a string" : "EOF while parsing a value",
                          eof_position);
      }
      const JsonPosition here = lines_.position_of_index(position);
      const bool in_value = has("while parsing value");
      if (!in_value && (has("invalid literal") || has("invalid number"))) {
        // A bad bare word where a key, ":", "," or a closing bracket belongs: the error names what was
        // expected there, at the word's first byte.
        std::size_t begin = position - 1;
        while (begin > 0 && is_word_byte(input_[begin - 1])) --begin;
        return json_error(expected_in_context(has), lines_.position_of_byte(begin));
      }
      if (has("control character")) {
        return json_error("control character (\\u0000-\\u001F) found while parsing a string", here);
      }
      if (has("forbidden character after backslash") || has("must be followed by 4 hex digits")) {
        return json_error("invalid escape", here);
      }
      if (has("U+D800..U+DBFF must be followed"))
        return json_error("lone leading surrogate in hex escape", here);
      if (has("invalid string")) return json_error("invalid unicode code point", here);
      if (has("invalid number")) return json_error("invalid number", here);
      if (has("invalid literal")) {
        // A broken true, false or null is "expected ident"; any other bad word is "expected value".
        std::size_t begin = position - 1;
        while (begin > 0 && input_[begin - 1] >= 'a' && input_[begin - 1] <= 'z') --begin;
        const char first = input_[begin];
        const bool ident = begin < position - 1 && (first == 't' || first == 'f' || first == 'n');
        return json_error(ident ? "expected ident" : "expected value", here);
      }
      return json_error(nlohmann_description(what), here);
    }
    if (has("unexpected end of input") || at_eof) {
      if (has("while parsing object") || has("while parsing object key") || has("object separator")) {
        return json_error("EOF while parsing an object", eof_position);
      }
      if (has("while parsing array")) return json_error("EOF while parsing a list", eof_position);
      if (!stack_.empty() && stack_.back()->kind == JsonKind::array && stack_.back()->elements.empty()) {
        return json_error("EOF while parsing a list", eof_position);
      }
      return json_error("EOF while parsing a value", eof_position);
    }
    // A whole token arrived where it does not belong: point at its first byte.
    std::size_t start = position == 0 ? 0 : position - 1;
    const char last = position == 0 ? '\0' : input_[position - 1];
    const bool punctuation =
        last == '[' || last == ']' || last == '{' || last == '}' || last == ',' || last == ':';
    if (!punctuation && last_token.size() <= position) start = position - last_token.size();
    const JsonPosition here = lines_.position_of_byte(start);
    if ((last == '}' || last == ']') && previous_non_space_is_comma(start) &&
        (has("while parsing object key") || has("while parsing value"))) {
      return json_error("trailing comma", here);
    }
    return json_error(expected_in_context(has), here);
  }

  // What the error text says was expected, from the context nlohmann names.
  template <class Has>
  static const char* expected_in_context(const Has& has) {
    if (has("while parsing object key")) return "key must be a string";
    if (has("object separator")) return "expected `:`";
    if (has("while parsing array")) return "expected `,` or `]`";
    if (has("while parsing object")) return "expected `,` or `}`";
    return "expected value";
  }

  static bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '+' ||
           c == '.' || static_cast<unsigned char>(c) >= 0x80;
  }

  // nlohmann's own text without its "[json.exception...] parse error at line 1, column 2: " prefix.
  static std::string nlohmann_description(const std::string& what) {
    std::string_view rest = what;
    if (rest.starts_with("[json.exception.")) {
      auto close = rest.find("] ");
      if (close != std::string_view::npos) rest.remove_prefix(close + 2);
    }
    if (rest.starts_with("parse error")) {
      auto colon = rest.find(": ");
      if (colon != std::string_view::npos) rest.remove_prefix(colon + 2);
    }
    return std::string(rest);
  }

  std::string_view input_;
  const LineIndex& lines_;
  const std::size_t& consumed_;
  const bool limit_nesting_;
  std::size_t prev_end_ = 0;
  std::size_t top_end_ = 0;
  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::optional<Error> error_;
};

}  // namespace

namespace json_detail {

Result<JsonValue> parse_json_complete(std::string_view text, JsonReadOptions options) {
  LineIndex lines(text);
  if (text.starts_with("\xEF\xBB\xBF")) return json_error("expected value", lines.position_of_byte(0));
  std::size_t consumed = 0;
  TreeBuilder builder(text, lines, consumed, options.limit_nesting);
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), nullptr};
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (builder.error()) return std::move(*builder.error());
  if (!ok) return json_error("invalid JSON", lines.position_of_index(consumed));
  return builder.take_root();
}

}  // namespace json_detail

}  // namespace zentravo
