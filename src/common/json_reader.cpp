#include "common/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace zentravo {
namespace {

// The system's nesting limit: the 128th nested container fails, as the error texts stored and shown
// elsewhere expect.
constexpr std::size_t kMaxDepth = 127;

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
bool is_digit(char c) {
  return c >= '0' && c <= '9';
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

// The quick reader: the same grammar and the same tree as the SAX path below for the documents the
// system writes (objects, arrays, strings, integers, literals), in one pass with no lexer per byte.
// String bodies are scanned a word at a time for the bytes that need a closer look ('"', '\', control
// bytes, non-ASCII). It declines whatever it does not take itself: every error, and floating numbers,
// "-0", integers beyond 64 bits, escapes of NUL and lone surrogates, and nesting beyond the system's limit
// even where the caller lifts it (this reader recurses). A declined text goes whole to the SAX path,
// which words every error, so this reader can never accept what that one refuses.
//
// Written by hand: the fast readers at hand (simdjson, Boost.JSON) give no positions and no exact split
// between unsigned, negative and floating numbers, and both copy every string into their own tree, so
// the tree here would need a second pass and a second copy of every Base64 text; this reader already
// runs at a small fraction of the time the file takes to read.
class QuickReader {
 public:
  QuickReader(std::string_view text, JsonReadOptions options)
      : at_(text.data()), end_(text.data() + text.size()), line_start_(text.data()), options_(options) {}

  std::optional<JsonValue> parse() {
    JsonValue root;
    skip_space();
    if (!value(root, 0)) return std::nullopt;
    skip_space();
    if (at_ != end_) return std::nullopt;
    return root;
  }

 private:
  static constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  static constexpr std::uint64_t kHighs = 0x8080808080808080ull;

  // Strings cannot hold a raw line break, so only white space moves the line.
  JsonPosition position_of(const char* byte) const {
    return JsonPosition{line_, static_cast<std::size_t>(byte - line_start_) + 1};
  }

  void skip_space() {
    while (at_ != end_) {
      const char c = *at_;
      if (c == '\n') {
        ++line_;
        line_start_ = at_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++at_;
    }
  }

  bool value(JsonValue& v, std::size_t depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return object(v, depth);
      case '[':
        return array(v, depth);
      case '"':
        v.kind = JsonKind::string;
        v.start = position_of(at_);
        if (!string(v.text, options_.long_strings_in_place ? &v.text_in_place : nullptr)) return false;
        v.end = position_of(at_ - 1);
        return true;
      case 't':
        return literal(v, "true", JsonKind::boolean, true);
      case 'f':
        return literal(v, "false", JsonKind::boolean, false);
      case 'n':
        return literal(v, "null", JsonKind::null, false);
      default:
        return number(v);
    }
  }

  bool literal(JsonValue& v, std::string_view word, JsonKind kind, bool truth) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
      return false;
    }
    v.kind = kind;
    v.boolean = truth;
    v.start = position_of(at_);
    at_ += word.size();
    v.end = position_of(at_ - 1);
    return true;
  }

  bool number(JsonValue& v) {
    const char* first = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    std::uint64_t magnitude = 0;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ != end_ && is_digit(*at_)) {
        const auto digit = static_cast<std::uint64_t>(*at_ - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
        ++at_;
      }
    }
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    constexpr std::uint64_t kLowest = std::uint64_t{1} << 63;  // the magnitude of the lowest int64
    if (negative) {
      if (magnitude == 0 || magnitude > kLowest) return false;
      v.kind = JsonKind::negative_integer;
      v.negative_integer = magnitude == kLowest ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude);
    } else {
      v.kind = JsonKind::unsigned_integer;
      v.unsigned_integer = magnitude;
    }
    v.start = position_of(first);
    v.end = position_of(at_ - 1);
    return true;
  }

  bool object(JsonValue& v, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    v.kind = JsonKind::object;
    v.start = position_of(at_);
    ++at_;
    skip_space();
    if (at_ != end_ && *at_ == '}') return close(v);
    while (true) {
      if (at_ == end_ || *at_ != '"') return false;
      JsonMember& member = v.members.emplace_back();
      if (!string(member.name, nullptr)) return false;
      member.name_end = position_of(at_ - 1);
      skip_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      skip_space();
      if (!value(member.value, depth + 1)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == '}') return close(v);
      if (*at_ != ',') return false;
      ++at_;
      skip_space();
    }
  }

  bool array(JsonValue& v, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    v.kind = JsonKind::array;
    v.start = position_of(at_);
    ++at_;
    skip_space();
    if (at_ != end_ && *at_ == ']') return close(v);
    while (true) {
      if (!value(v.elements.emplace_back(), depth + 1)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ']') return close(v);
      if (*at_ != ',') return false;
      ++at_;
      skip_space();
    }
  }

  bool close(JsonValue& v) {
    v.end = position_of(at_);
    ++at_;
    return true;
  }

  // Whether some byte of the word is '"', '\', below 0x20 or above 0x7F. Borrows only run towards
  // later bytes, so the first byte it flags is a true one.
  static std::uint64_t special_bytes(std::uint64_t word) {
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (word - kOnes * 0x20) | word;
  }

  // Reads the string that starts at the opening quote into `out`, or, when `in_place` is given and the
  // string is long and has no escape, into `in_place`; leaves `at_` past the closing quote.
  bool string(std::string& out, std::string_view* in_place) {
    ++at_;
    const char* const body = at_;
    const char* run = at_;  // bytes taken as they are since the last escape
    while (true) {
      while (end_ - at_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at_, 8);
        if constexpr (std::endian::native != std::endian::little) word = byteswap(word);
        const std::uint64_t flagged = special_bytes(word) & kHighs;
        if (flagged != 0) {
          at_ += std::countr_zero(flagged) / 8;
          break;
        }
        at_ += 8;
      }
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        if (in_place != nullptr && run == body &&
            static_cast<std::size_t>(at_ - body) >= kJsonInPlaceMinimum) {
          *in_place = std::string_view(body, static_cast<std::size_t>(at_ - body));
        } else {
          out.append(run, at_);
        }
        ++at_;
        return true;
      }
      if (c == '\\') {
        out.append(run, at_);
        if (!escape(out)) return false;
        run = at_;
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length(at_, end_);
        if (length == 0) return false;
        at_ += length;
      } else {
        ++at_;  // a byte the word test flagged only through a borrow
      }
    }
  }

  static std::uint64_t byteswap(std::uint64_t word) {
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | ((word >> (8 * i)) & 0xFF);
    return out;
  }

  // The length of the well-formed UTF-8 sequence at `p`, or 0.
  static std::size_t utf8_sequence_length(const char* p, const char* end) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    const auto available = static_cast<std::size_t>(end - p);
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (available < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return length;
  }

  bool hex4(std::uint32_t& unit) {
    if (end_ - at_ < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *at_++;
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // At the backslash; leaves `at_` past the escape.
  bool escape(std::string& out) {
    ++at_;
    if (at_ == end_) return false;
    const char c = *at_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code) || code == 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return true;
  }

  const char* at_;
  const char* const end_;
  std::size_t line_ = 1;
  const char* line_start_;  // the first byte of the present line
  const JsonReadOptions options_;
};

// A float as error texts show it: the shortest digits that read back to the same double, positional up
// to 16 integer digits, scientific otherwise.
std::string format_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |x| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A string as error texts name an unexpected one: quoted, with \" \\ \n \r \t \0 and other control
// characters as \u{..}.
std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out += '}';
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          const auto c1 = static_cast<unsigned char>(text[++i]);  // C1 control characters
          out += "\\u{";
          out.push_back(kHex[c1 >> 4]);
          out.push_back(kHex[c1 & 0xf]);
          out += '}';
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

template <class T>
Result<T> read_unsigned(const JsonValue& value, std::string_view expected) {
  switch (value.kind) {
    case JsonKind::unsigned_integer:
      if (value.unsigned_integer > std::numeric_limits<T>::max()) {
        return json_error("invalid value: integer `" + std::to_string(value.unsigned_integer) +
                              "`, expected " + std::string(expected),
                          value.end);
      }
      return static_cast<T>(value.unsigned_integer);
    case JsonKind::negative_integer:
      return json_error("invalid value: integer `" + std::to_string(value.negative_integer) + "`, expected " +
                            std::string(expected),
                        value.end);
    default:
      return json_invalid_type(value, expected);
  }
}

template <class Json>
Json shell_of(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::null:
      return Json(nullptr);
    case JsonKind::boolean:
      return Json(value.boolean);
    case JsonKind::unsigned_integer:
      return Json(value.unsigned_integer);
    case JsonKind::negative_integer:
      return Json(value.negative_integer);
    case JsonKind::floating:
      return Json(value.floating);
    case JsonKind::string:
      return Json(std::string(value.string_text()));
    case JsonKind::array:
      return Json::array();
    case JsonKind::object:
      return Json::object();
  }
  return Json(nullptr);
}

template <class Json>
Json convert(const JsonValue& value) {
  Json out = shell_of<Json>(value);
  if (value.is_array()) {
    for (const JsonValue& element : value.elements) out.push_back(convert<Json>(element));
  } else if (value.is_object()) {
    for (const JsonMember& member : value.members) out[member.name] = convert<Json>(member.value);
  }
  return out;
}

}  // namespace

JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

JsonValue::~JsonValue() {
  auto nests = [](const JsonValue& v) { return !v.elements.empty() || !v.members.empty(); };
  if (!nests(*this)) return;
  // Every nested container moves out onto `pending` before its parent goes, so each value released here
  // holds only scalars and emptied shells, and the recursion stays one level deep.
  std::vector<JsonValue> pending;
  auto detach_children = [&](JsonValue& v) {
    for (JsonValue& element : v.elements) {
      if (nests(element)) pending.push_back(std::move(element));
    }
    for (JsonMember& member : v.members) {
      if (nests(member.value)) pending.push_back(std::move(member.value));
    }
  };
  detach_children(*this);
  while (!pending.empty()) {
    JsonValue next = std::move(pending.back());
    pending.pop_back();
    detach_children(next);
  }
}

const JsonValue* JsonValue::find(std::string_view name) const {
  for (const JsonMember& member : members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

JsonPosition JsonValue::error_position() const {
  if (kind == JsonKind::array || kind == JsonKind::object) return JsonPosition{start.line, start.column - 1};
  return end;
}

namespace json_detail {

std::optional<JsonValue> parse_json_quick(std::string_view text, JsonReadOptions options) {
  return QuickReader(text, options).parse();
}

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

Result<JsonValue> parse_json(std::string_view text, JsonReadOptions options) {
  if (auto quick = json_detail::parse_json_quick(text, options)) return std::move(*quick);
  return json_detail::parse_json_complete(text, options);
}

Error json_error(std::string_view message, JsonPosition at) {
  return fail(std::string(message) + " at line " + std::to_string(at.line) + " column " +
              std::to_string(at.column));
}

std::string describe_json_value(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::unsigned_integer:
      return "integer `" + std::to_string(value.unsigned_integer) + "`";
    case JsonKind::negative_integer:
      return "integer `" + std::to_string(value.negative_integer) + "`";
    case JsonKind::floating:
      return "floating point `" + format_float(value.floating) + "`";
    case JsonKind::string:
      return "string " + debug_quote(value.string_text());
    case JsonKind::array:
      return "sequence";
    case JsonKind::object:
      return "map";
  }
  return "value";
}

Error json_invalid_type(const JsonValue& value, std::string_view expected) {
  return json_error("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected),
                    value.error_position());
}

Result<std::uint8_t> read_json_u8(const JsonValue& value) {
  return read_unsigned<std::uint8_t>(value, "u8");
}
Result<std::uint16_t> read_json_u16(const JsonValue& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}
Result<std::uint32_t> read_json_u32(const JsonValue& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> read_json_u64(const JsonValue& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

Result<bool> read_json_bool(const JsonValue& value) {
  if (value.kind != JsonKind::boolean) return json_invalid_type(value, "a boolean");
  return value.boolean;
}

Result<std::string> read_json_string(const JsonValue& value) {
  if (value.kind != JsonKind::string) return json_invalid_type(value, "a string");
  return std::string(value.string_text());
}

Result<std::vector<std::string>> read_json_string_array(const JsonValue& value) {
  if (value.kind != JsonKind::array) return json_invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.elements.size());
  for (const JsonValue& element : value.elements) {
    auto text = read_json_string(element);
    if (!text) return text.error();
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::size_t> read_json_variant(const JsonValue& value, std::span<const std::string_view> texts) {
  auto unknown = [&](const std::string& text, JsonPosition at) {
    std::string expected;
    if (texts.empty()) {
      expected = "there are no variants";
    } else if (texts.size() == 1) {
      expected = "`" + std::string(texts[0]) + "`";
    } else if (texts.size() == 2) {
      expected = "`" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
    } else {
      expected = "one of ";
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) expected += ", ";
        expected += "`" + std::string(texts[i]) + "`";
      }
    }
    return json_error("unknown variant `" + text + "`, expected " + expected, at);
  };
  auto index_of = [&](std::string_view text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return i;
    }
    return std::nullopt;
  };
  if (value.kind == JsonKind::string) {
    if (auto i = index_of(value.string_text())) return *i;
    return unknown(std::string(value.string_text()), value.end);
  }
  if (value.kind == JsonKind::object) {
    if (value.members.empty()) return json_error("expected value", value.end);
    const JsonMember& member = value.members.front();
    auto i = index_of(member.name);
    if (!i) return unknown(member.name, member.name_end);
    if (!member.value.is_null()) return json_invalid_type(member.value, "unit");
    if (value.members.size() > 1) return json_error("expected value", member.value.end);
    return *i;
  }
  // An enumeration is read only from a string or an object; anything else fails at its first byte.
  return json_error("expected value", value.start);
}

Result<void> read_json_struct(const JsonValue& value, std::string_view struct_name,
                              std::span<const JsonField> fields) {
  if (value.kind == JsonKind::object) {
    std::vector<bool> seen(fields.size(), false);
    for (const JsonMember& member : value.members) {
      auto field = std::find_if(fields.begin(), fields.end(),
                                [&](const JsonField& f) { return f.name == member.name; });
      if (field == fields.end()) continue;
      const auto index = static_cast<std::size_t>(field - fields.begin());
      if (seen[index]) return json_error("duplicate field `" + member.name + "`", member.name_end);
      seen[index] = true;
      if (auto read = field->read(member.value); !read) return read.error();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::required && !seen[i]) {
        return json_error("missing field `" + std::string(fields[i].name) + "`", value.end);
      }
    }
    return {};
  }
  if (value.kind == JsonKind::array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < value.elements.size()) {
        if (auto read = fields[i].read(value.elements[i]); !read) return read.error();
      } else if (fields[i].positional_end == PositionalEnd::refused) {
        return json_error("invalid length " + std::to_string(i) + ", expected struct " +
                              std::string(struct_name) + " with " + std::to_string(fields.size()) +
                              " elements",
                          value.end);
      }
    }
    if (value.elements.size() > fields.size()) {
      return json_error("trailing characters", value.elements[fields.size()].start);
    }
    return {};
  }
  return json_invalid_type(value, "struct " + std::string(struct_name));
}

Result<void> refuse_repeated_members(const JsonValue& value) {
  if (value.kind == JsonKind::object) {
    std::unordered_set<std::string_view> names;
    for (const JsonMember& member : value.members) {
      if (!names.insert(member.name).second) {
        return json_error("duplicate field `" + member.name + "`", member.name_end);
      }
      if (auto inner = refuse_repeated_members(member.value); !inner) return inner;
    }
  } else if (value.kind == JsonKind::array) {
    for (const JsonValue& element : value.elements) {
      if (auto inner = refuse_repeated_members(element); !inner) return inner;
    }
  }
  return {};
}

nlohmann::json to_nlohmann_json(const JsonValue& value) {
  return convert<nlohmann::json>(value);
}
nlohmann::ordered_json to_ordered_json(const JsonValue& value) {
  return convert<nlohmann::ordered_json>(value);
}
nlohmann::json to_nlohmann_shell(const JsonValue& value) {
  return shell_of<nlohmann::json>(value);
}

}  // namespace zentravo
