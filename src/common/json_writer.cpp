/*
 * Produces JSON text either from a whole nlohmann value through its dump, or piece by piece by
 * appending to a string the caller owns. The object and array writers hold that string by
 * reference, so it must outlive them. Each remembers whether a comma is due and takes its line
 * breaks from a depth that is negative in the compact form. A value has to be appended before the
 * next member or element starts, and close() must be called explicitly to write the closing
 * bracket.
 */
#include "common/json_writer.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace zentravo {
namespace {

void newline_and_indent(std::string& buf, int depth) {
  buf.push_back('\n');
  buf.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

std::string write_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_json_indented(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The strict handler makes dump throw on malformed UTF-8; the exception stops here and its text
// becomes the error.
Result<std::string> write_json_checked(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void append_json_string(std::string& buf, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  buf.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative where char is signed and get
    // taken for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Ordinary bytes are copied in runs: for a"b the quote at index 1 flushes a, and the b is left
    // for the append after the loop.
    buf.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"':
        buf += "\\\"";
        break;
      case '\\':
        buf += "\\\\";
        break;
      case '\b':
        buf += "\\b";
        break;
      case '\t':
        buf += "\\t";
        break;
      case '\n':
        buf += "\\n";
        break;
      case '\f':
        buf += "\\f";
        break;
      case '\r':
        buf += "\\r";
        break;
      default:
        buf += "\\u00";
        buf.push_back(kHex[c >> 4]);
        buf.push_back(kHex[c & 0xf]);
    }
  }
  buf.append(text.substr(run_start));
  buf.push_back('"');
}

void append_json_u64(std::string& buf, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and the error code needs
  // no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  buf.append(digits, end);
}

void append_json_bool(std::string& buf, bool value) {
  buf += value ? "true" : "false";
}

void write_json_u64_field(std::string& buf, std::string_view key, std::uint64_t value) {
  append_json_string(buf, key);
  buf.push_back(':');
  append_json_u64(buf, value);
}

void write_json_int_field(std::string& buf, std::string_view key, std::uint32_t value) {
  write_json_u64_field(buf, key, value);
}

JsonObjectWriter::JsonObjectWriter(std::string& buf, int depth) : buf_(buf), depth_(depth) {
  buf_.push_back('{');
}

// At depth 0 the first member gets a line break and two spaces, later ones a comma before that.
// The member is incomplete until the caller appends a value to the returned buffer.
std::string& JsonObjectWriter::member(std::string_view name) {
  if (!empty_) buf_.push_back(',');
  empty_ = false;
  if (depth_ >= 0) newline_and_indent(buf_, depth_ + 1);
  append_json_string(buf_, name);
  buf_ += depth_ >= 0 ? ": " : ":";
  return buf_;
}

void JsonObjectWriter::string(std::string_view name, std::string_view text) {
  append_json_string(member(name), text);
}
void JsonObjectWriter::u64(std::string_view name, std::uint64_t value) {
  append_json_u64(member(name), value);
}
void JsonObjectWriter::boolean(std::string_view name, bool value) {
  append_json_bool(member(name), value);
}
void JsonObjectWriter::null(std::string_view name) {
  member(name) += "null";
}
void JsonObjectWriter::string_or_null(std::string_view name, std::optional<std::string_view> text) {
  if (text) {
    string(name, *text);
  } else {
    null(name);
  }
}
void JsonObjectWriter::u64_or_null(std::string_view name, std::optional<std::uint64_t> value) {
  if (value) {
    u64(name, *value);
  } else {
    null(name);
  }
}

void JsonObjectWriter::close() {
  // An empty object skips the line break, which keeps it as {}.
  if (depth_ >= 0 && !empty_) newline_and_indent(buf_, depth_);
  buf_.push_back('}');
}

JsonArrayWriter::JsonArrayWriter(std::string& buf, int depth) : buf_(buf), depth_(depth) {
  buf_.push_back('[');
}

std::string& JsonArrayWriter::element() {
  if (!empty_) buf_.push_back(',');
  empty_ = false;
  if (depth_ >= 0) newline_and_indent(buf_, depth_ + 1);
  return buf_;
}

void JsonArrayWriter::close() {
  if (depth_ >= 0 && !empty_) newline_and_indent(buf_, depth_);
  buf_.push_back(']');
}

}  // namespace zentravo
