// The quick reader that parse_json tries first on every text.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/json_grammar.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#define ZENTRAVO_JSON_SSE2 1
#endif

namespace zentravo {
namespace {

using json_detail::is_digit;
using json_detail::kMaxDepth;

// The quick reader: the same grammar and the same tree as the SAX path (json_tree_builder.cpp) for the
// documents the system writes (objects, arrays, strings, integers, literals), in one pass with no lexer
// per byte.
// String bodies are scanned sixteen bytes at a time (eight where the processor has no vector registers)
// for the bytes that need a closer look ('"', '\', control bytes, non-ASCII). It declines whatever it does
// not take itself: every error, and floating numbers,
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
      skip_plain_vectors();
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
        const Utf8Sequence sequence = utf8_sequence_at(std::string_view(at_, end_), 0);
        if (!sequence.valid) return false;
        at_ += sequence.length;
      } else {
        ++at_;  // a byte the word test flagged only through a borrow
      }
    }
  }

  // Moves `at_` over whole vectors of bytes that a string takes as they are, up to the first vector that
  // holds a byte needing a closer look, and to that byte. One signed comparison finds both the control
  // bytes and the non-ASCII ones, which are negative as signed bytes.
  void skip_plain_vectors() {
#ifdef ZENTRAVO_JSON_SSE2
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - at_ >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                       _mm_cmplt_epi8(bytes, space));
      const auto flagged = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (flagged != 0) {
        at_ += std::countr_zero(flagged);
        return;
      }
      at_ += 16;
    }
#endif
  }

  static std::uint64_t byteswap(std::uint64_t word) {
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | ((word >> (8 * i)) & 0xFF);
    return out;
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

}  // namespace

namespace json_detail {

std::optional<JsonValue> parse_json_quick(std::string_view text, JsonReadOptions options) {
  return QuickReader(text, options).parse();
}

}  // namespace json_detail

}  // namespace zentravo
