/*
 * Parses JSON text into a JsonValue tree and reads typed values out of it. parse_json tries the
 * quick reader and falls back to the complete one; the read_json functions then check a node's
 * kind and return its value or an error. Errors found here end with a line and column taken from
 * the positions stored in the tree, added by json_error. read_json_struct drives the others
 * through the callbacks in its field list, and the last functions copy a tree into nlohmann
 * values.
 */
#include "common/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace zentravo {
namespace {

// A float as error texts show it: the shortest digits that read back to the same double, positional up
// to 16 integer digits, scientific otherwise.
std::string format_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same double;
  // the code below only rearranges them.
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
  // from_chars takes a minus sign but no plus sign, and to_chars writes one, as in "1e+02".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |x| < 10^kk
  // `k` is the number of zeros needed after the digits to reach the decimal point. 100 has digits
  // "1", kk 3 and k 2, giving "100.0"; 1.5 has digits "15", kk 1 and k -1, so the point falls
  // inside them.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    // Small values stay positional down to kk -4: 0.001 has kk -2 and gets two zeros after "0.".
    // 0.000001 has kk -5 and becomes "1e-6", as 1e16 with kk 17 becomes "1e16".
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
          // In UTF-8, U+0080 to U+009F are the byte 0xC2 followed by a byte equal to the code
          // point itself, so that second byte is printed and skipped. Other non-ASCII bytes pass
          // through unchanged.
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

// An integer that does not fit T, such as 300 or -1 for u8, is an "invalid value"; any other kind,
// a floating number included, is an "invalid type".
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

// Makes one node without its children: scalars come out whole, arrays and objects come out empty.
// convert fills them in.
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
    // Assigning by name means that the last of several members with the same name wins, whereas
    // JsonValue::find returns the first.
    for (const JsonMember& member : value.members) out[member.name] = convert<Json>(member.value);
  }
  return out;
}

}  // namespace

// The destructor below would suppress the implicit moves, so all four operations are declared. The
// noexcept move lets a growing vector move its values instead of copying whole subtrees.
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

// Takes the tree apart with a list on the heap, because the default destruction would recurse once
// per nesting level and a deep document could exhaust the stack.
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
    // Moved out before detach_children runs, since that pushes onto `pending` and may reallocate
    // it under a reference.
    JsonValue next = std::move(pending.back());
    pending.pop_back();
    detach_children(next);
  }
}

// The pointer leads into this value's own members, so it ends with them. A value that is not an
// object has no members and gives null.
const JsonValue* JsonValue::find(std::string_view name) const {
  for (const JsonMember& member : members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

// A container is reported at the column just before its opening bracket, so one at column 1 gives
// column 0; a scalar is reported at its last character.
JsonPosition JsonValue::error_position() const {
  if (kind == JsonKind::array || kind == JsonKind::object) return JsonPosition{start.line, start.column - 1};
  return end;
}

// An empty result from the quick reader may mean an error or just something it leaves alone, such
// as a floating number, so the whole text is read again from the start. With long_strings_in_place
// the tree can hold views into `text`, which must then outlive it.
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

// The first element that is not a string ends the read with that element's own error; no partial
// list is returned.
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

// Returns an index into `texts`, so their order must match what the caller maps the index to. A
// name may stand alone as a string or as the single member of an object whose value is null: "a"
// and {"a":null} read alike.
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
    // The order of these checks decides which error is reported: an unknown name comes before a
    // non-null value, and that before a second member, which is placed at the end of the first
    // member's value.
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

// Accepts an object, matched by name, or an array, matched by the order of `fields`; reordering
// the list therefore changes how arrays are read. The callbacks run as the values are met, so
// after an error some fields may already have been read.
Result<void> read_json_struct(const JsonValue& value, std::string_view struct_name,
                              std::span<const JsonField> fields) {
  if (value.kind == JsonKind::object) {
    std::vector<bool> seen(fields.size(), false);
    for (const JsonMember& member : value.members) {
      auto field = std::find_if(fields.begin(), fields.end(),
                                [&](const JsonField& f) { return f.name == member.name; });
      // Unknown members are skipped, even when repeated or of an odd kind.
      if (field == fields.end()) continue;
      const auto index = static_cast<std::size_t>(field - fields.begin());
      // Tested before the callback, so a repeated member never reaches it a second time.
      if (seen[index]) return json_error("duplicate field `" + member.name + "`", member.name_end);
      seen[index] = true;
      if (auto read = field->read(member.value); !read) return read.error();
    }
    // Runs after the members are read, so a bad value is reported ahead of a missing field. Of
    // several missing fields, the first in list order is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::required && !seen[i]) {
        return json_error("missing field `" + std::string(fields[i].name) + "`", value.end);
      }
    }
    return {};
  }
  if (value.kind == JsonKind::array) {
    // Here `presence` plays no part; `positional_end` decides whether an array may stop early. Two
    // elements for three fields fail with "invalid length 2" if the third refuses, otherwise its
    // callback is not called.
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
    // Checked after the loop, so an error in a known position is reported before the surplus,
    // which is placed at the first extra element.
    if (value.elements.size() > fields.size()) {
      return json_error("trailing characters", value.elements[fields.size()].start);
    }
    return {};
  }
  return json_invalid_type(value, "struct " + std::string(struct_name));
}

// Covers every object in the tree, including members that read_json_struct would skip. Each object
// has its own set, so the same name at different levels is no repeat. Names are checked in text
// order: {"a":{"b":1,"b":2},"a":3} reports `b`.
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
// Gives a caller the node alone, without the cost of copying what is nested in it.
nlohmann::json to_nlohmann_shell(const JsonValue& value) {
  return shell_of<nlohmann::json>(value);
}

}  // namespace zentravo
