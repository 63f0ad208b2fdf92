#pragma once
// The one strict JSON reader of the system (the reading rules that every persisted or received document
// follows): nlohmann/json's SAX pass feeds a small tree of our own, which keeps repeated members
// (so typed readers can refuse them by name), keeps integers exact (unsigned 64-bit, or signed 64-bit when
// negative; never through floating point) and carries the position of every value. The typed readers
// below word their errors the way the system's stored and displayed texts expect, each ending with
// " at line L column C".
//
// Stored histories run to hundreds of megabytes, so a quick reader of our own builds the same tree first
// and hands any text it does not fully take (every error among them) to the SAX pass, the one source
// of error texts.
//
// Three sources: the SAX pass and its tree builder (json_tree_builder.cpp), the quick reader
// (json_quick_reader.cpp), and the tree's own members with the typed readers (json_reader.cpp).
//
// Thread affinity: any thread; everything here is pure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zentravo {

// A place in the input: 1-based line, and the byte column within that line (1-based; 0 names the
// position just before the line's first byte).
struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const JsonPosition&) const = default;
};

enum class JsonKind {
  null,
  boolean,
  unsigned_integer,  // 0 .. 2^64-1
  negative_integer,  // -2^63 .. -1
  floating,          // anything with a fraction or exponent, "-0", and integers beyond 64 bits
  string,
  array,
  object,
};

struct JsonMember;

struct JsonValue {
  JsonValue() = default;
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  // Takes nested containers apart one level at a time, so that a tree nested however deep (see
  // JsonReadOptions::limit_nesting) is released without recursing as deep as it is nested.
  ~JsonValue();

  JsonKind kind = JsonKind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t negative_integer = 0;
  double floating = 0;
  std::string text;  // a string's value (read it through string_text()); a floating number as written
  // A long string's value left in the parsed text rather than copied (JsonReadOptions); the text must
  // then outlive the tree.
  std::string_view text_in_place;
  std::vector<JsonValue> elements;
  std::vector<JsonMember> members;  // in document order, repeated names kept
  JsonPosition start;               // the value's first byte
  JsonPosition end;                 // the value's last byte (a closing bracket for containers)

  bool is_null() const { return kind == JsonKind::null; }
  bool is_object() const { return kind == JsonKind::object; }
  bool is_array() const { return kind == JsonKind::array; }
  bool is_string() const { return kind == JsonKind::string; }
  // A string's value wherever it is kept; everything that reads a string's value goes through here.
  std::string_view string_text() const {
    return text_in_place.empty() ? std::string_view(text) : text_in_place;
  }

  // The first member with this name, or null.
  const JsonValue* find(std::string_view name) const;

  // Where an error about this value as a whole is reported: the last byte of a scalar, the
  // position just before the opening bracket of a container.
  JsonPosition error_position() const;
};

struct JsonMember {
  std::string name;
  JsonPosition name_end;  // the closing quote of the name
  JsonValue value;
};

struct JsonReadOptions {
  // Strings of at least kJsonInPlaceMinimum bytes without escapes stay in the parsed text (a view in
  // JsonValue::text_in_place) instead of being copied into the tree: a stored history is mostly a few
  // hundred such strings, and a copy would double the memory its reading needs. The caller keeps the
  // text alive as long as the tree.
  bool long_strings_in_place = false;
  // Whether documents nested deeper than 127 levels are refused, as every stored and received document
  // is. A reader that must take any depth turns this off, and then walks the tree without recursion:
  // to_nlohmann_json, to_ordered_json and refuse_repeated_members recurse as deep as the tree is nested.
  bool limit_nesting = true;
};

inline constexpr std::size_t kJsonInPlaceMinimum = 4096;

// Parses one JSON document; only white space may follow it. Nesting deeper than 127 levels is refused
// ("recursion limit exceeded") unless `options` lift the limit. Errors read like "expected value at line 1
// column 5" or "trailing characters at line 1 column 9".
Result<JsonValue> parse_json(std::string_view text, JsonReadOptions options = {});

namespace json_detail {
// The two readers parse_json chooses between, reachable so tests can hold them to the same trees. The
// quick one declines (no value) every error and whatever it does not take itself, nesting beyond the
// limit included; the complete one takes every document and words every error. The complete one copies
// every string, whatever `options` say.
std::optional<JsonValue> parse_json_quick(std::string_view text, JsonReadOptions options = {});
Result<JsonValue> parse_json_complete(std::string_view text, JsonReadOptions options = {});
}  // namespace json_detail

// "{message} at line L column C".
Error json_error(std::string_view message, JsonPosition at);

// What a value is, in the words of the error texts: `null`, "boolean `true`", "integer `7`", "floating point
// `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);

// "invalid type: {describe_json_value}, expected {expected}" at the value's error position.
Error json_invalid_type(const JsonValue& value, std::string_view expected);

// Typed readers of single values. Integers must be non-negative and fit; a negative one fails with
// "invalid value: integer `-1`, expected u32", one out of range with "invalid value: integer `256`,
// expected u8", a float (fraction, exponent, or beyond 64 bits) with "invalid type: floating point ...".
Result<std::uint8_t> read_json_u8(const JsonValue& value);
Result<std::uint16_t> read_json_u16(const JsonValue& value);
Result<std::uint32_t> read_json_u32(const JsonValue& value);
Result<std::uint64_t> read_json_u64(const JsonValue& value);
Result<bool> read_json_bool(const JsonValue& value);
Result<std::string> read_json_string(const JsonValue& value);
// An array of strings ("a sequence" of "a string").
Result<std::vector<std::string>> read_json_string_array(const JsonValue& value);

// null means absent; any other value goes to `read`.
template <class Read>
auto read_json_optional(const JsonValue& value, Read&& read)
    -> Result<std::optional<typename decltype(read(value))::value_type>> {
  using T = typename decltype(read(value))::value_type;
  if (value.is_null()) return std::optional<T>{};
  auto inner = read(value);
  if (!inner) return inner.error();
  return std::optional<T>{std::move(*inner)};
}

// An enumeration written as its text, or as an object with one member named by the text whose value is
// null ({"running":null}). Returns the index of the text in `texts`. Another text fails with "unknown
// variant `X`, expected one of `a`, `b`, `c`" (two texts: "expected `a` or `b`").
Result<std::size_t> read_json_variant(const JsonValue& value, std::span<const std::string_view> texts);

// Whether an object must name a field: a required one that is absent fails with "missing field `name`".
enum class Presence { optional, required };
// Whether an array of the values in field order may end before a field (it then keeps its default) or
// is refused there as too short.
enum class PositionalEnd { allowed, refused };

// One member of a struct as read by read_json_struct.
struct JsonField {
  std::string_view name;
  Presence presence = Presence::optional;                 // object form
  PositionalEnd positional_end = PositionalEnd::allowed;  // positional form
  std::function<Result<void>(const JsonValue&)> read;
};

// Reads a struct by the reading rules. Object form: members in any order; unknown members skipped
// whatever they hold; a known member given twice fails with "duplicate field `x`"; after the object the
// first required field (in `fields` order) that was not seen fails with "missing field `x`"; members
// are read in document order, so the first error in the document is the one reported. Positional form
// (an array of the values in `fields` order): reading stops at the array's end; at the first missing
// field whose end is refused (`PositionalEnd::refused`) it fails with "invalid length {i}, expected struct
// {Name} with {N} elements"; more values than fields fail with "trailing characters". Any other JSON type
// fails with "invalid type: ..., expected struct {Name}". Fields not read keep the caller's defaults.
Result<void> read_json_struct(const JsonValue& value, std::string_view struct_name,
                              std::span<const JsonField> fields);

// Refuses any object anywhere in the document that names a member twice: "duplicate field `x`".
Result<void> refuse_repeated_members(const JsonValue& value);

// Conversions for convenience (include <nlohmann/json.hpp> to use them). A repeated member keeps its
// last value.
nlohmann::json to_nlohmann_json(const JsonValue& value);
nlohmann::ordered_json to_ordered_json(const JsonValue& value);
// One value without what it holds: a scalar, or an empty array or object. For a reader that fills the
// containers its own way.
nlohmann::json to_nlohmann_shell(const JsonValue& value);

// Puts a typed reader's value into a member of the struct being read, or passes its error on: the body of
// every `JsonField` handler.
template <class T>
Result<void> store(T& target, Result<T> read) {
  if (!read) return read.error();
  target = std::move(*read);
  return {};
}

// A member that may be absent or null (both leave `target` empty), read with `read` otherwise.
template <class T, class Read>
JsonField optional_field(std::string_view name, std::optional<T>& target, Read read) {
  return {name, Presence::optional, PositionalEnd::allowed,
          [&target, read](const JsonValue& v) { return store(target, read_json_optional(v, read)); }};
}

}  // namespace zentravo
