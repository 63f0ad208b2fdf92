#pragma once
// The one place JSON text is written. Two forms:
// - `write_json` and its siblings: nlohmann's serializer, compact (no white space) or indented, for
//   values built as nlohmann documents (events, replies, requests, store files);
// - hand-written writers for the documents whose bytes are fixed (the compact record form, the history
//   file's indented layout): nlohmann's dump escapes and spaces differently, so these few writers append
//   exactly the bytes those documents need.
//
// Thread affinity: any thread; everything here is pure.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo {

// Compact JSON text of a value. Bytes in its strings that are not UTF-8 become U+FFFD: writing never
// throws, so emitters on any thread and replies to any caller always produce a document.
std::string write_json(const nlohmann::json& value);
std::string write_json(const nlohmann::ordered_json& value);
// The same, indented two spaces per level, members in the value's own order (the page's store files).
std::string write_json_indented(const nlohmann::ordered_json& value);
// Compact JSON text of a value whose strings must be UTF-8 as they are: a peer that checks its input
// would refuse a replaced byte no less than a broken one, so such a value is an error here, worded by
// the serializer ("[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF").
Result<std::string> write_json_checked(const nlohmann::json& value);

// Appends `text` as a JSON string: '"' and '\' get a backslash; control characters
// below 0x20 become \b, \t, \n, \f, \r or \u00XX with lower-case hex; everything else, DEL and non-ASCII
// included, is written unchanged.
void append_json_string(std::string& buf, std::string_view text);

// Appends one member of a compact object: the key in double quotes, ":", the number in decimal digits.
// No separator is written.
void write_json_u64_field(std::string& buf, std::string_view key, std::uint64_t value);
void write_json_int_field(std::string& buf, std::string_view key, std::uint32_t value);

// Writes one object member by member, compact (depth < 0: no white space anywhere) or indented two
// spaces per level (each member on its own line, "name": value, the closing brace on its own
// line at the object's own indentation, an empty object as {}). `depth` is the indentation level of the
// line on which the object opens. The constructor writes "{" and `close()` the "}".
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& buf, int depth = -1);

  // Starts a member: separator, line break and indentation when indented, the quoted name and ":" (or
  // ": "). The caller then appends the value; a nested object or array uses `nested_depth()`.
  std::string& member(std::string_view name);
  int nested_depth() const { return depth_ < 0 ? -1 : depth_ + 1; }

  void string(std::string_view name, std::string_view text);
  void u64(std::string_view name, std::uint64_t value);
  void boolean(std::string_view name, bool value);
  void null(std::string_view name);
  // The value, or null where there is none.
  void string_or_null(std::string_view name, std::optional<std::string_view> text);
  void u64_or_null(std::string_view name, std::optional<std::uint64_t> value);

  void close();

 private:
  std::string& buf_;
  int depth_;
  bool empty_ = true;
};

// The same for an array; `element()` starts one element. An empty array is written as [].
class JsonArrayWriter {
 public:
  explicit JsonArrayWriter(std::string& buf, int depth = -1);
  std::string& element();
  int nested_depth() const { return depth_ < 0 ? -1 : depth_ + 1; }
  void close();

 private:
  std::string& buf_;
  int depth_;
  bool empty_ = true;
};

void append_json_u64(std::string& buf, std::uint64_t value);
void append_json_bool(std::string& buf, bool value);

}  // namespace zentravo
