#include "device_link/privacy_filter.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/text.hpp"

namespace zentravo::device_link {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alphanumeric(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}

bool is_token_char(char c) {
  return is_ascii_alphanumeric(c) || c == '+' || c == '/' || c == '-' || c == '=' || c == '_';
}

// A path mention only counts where a word can begin.
bool opens_word(char c) {
  switch (c) {
    case '\t':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ',':
    case ':':
    case ';':
    case '<':
    case '=':
    case '[':
    case '`':
      return true;
    default:
      return false;
  }
}

bool starts_drive_path(std::string_view text) {
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' &&
         (text[2] == '/' || text[2] == '\\');
}

bool path_begins_at(std::string_view rest) {
  if (rest.starts_with("~/")) return true;
  if (starts_drive_path(rest)) return true;
  if (!rest.starts_with('/')) return false;
  const std::size_t next = rest.find('/', 1);
  if (next == std::string_view::npos || next == 1) return false;
  return rest.substr(1, next - 1).find(' ') == std::string_view::npos;
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

std::string_view trailing_non_alphanumerics(std::string_view piece) {
  std::size_t start = piece.size();
  while (start > 0 && !is_ascii_alphanumeric(piece[start - 1])) --start;
  return piece.substr(start);
}

std::string_view alphanumeric_core(std::string_view piece) {
  while (!piece.empty() && !is_ascii_alphanumeric(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && !is_ascii_alphanumeric(piece.back())) piece.remove_suffix(1);
  return piece;
}

bool names_a_secret(std::string_view key) {
  while (!key.empty() && key.front() == '-') key.remove_prefix(1);
  std::string normalised(key);
  for (char& c : normalised) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "KEY"}) {
    if (normalised.find(word) != std::string::npos) return true;
  }
  return normalised.ends_with("_PAT");
}

std::string mask_piece(std::string_view piece) {
  const std::size_t equals = piece.find('=');
  if (equals != std::string_view::npos) {
    const std::string_view key = piece.substr(0, equals);
    if (names_a_secret(key) || looks_like_token(piece.substr(equals + 1))) {
      return std::string(key) + "=" + std::string(kMaskedSecret);
    }
    return std::string(piece);
  }
  if (looks_like_token(piece)) return std::string(kMaskedSecret);
  return std::string(piece);
}

// Invalid UTF-8 becomes U+FFFD, one per ill-formed byte, so a path of foreign bytes still makes text.
std::string to_text_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const Utf8Scalar scalar = decode_utf8_at(bytes, offset);
    if (scalar.valid) {
      out.append(bytes.substr(offset, scalar.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    offset += scalar.length;
  }
  return out;
}

// The components that name something: a doubled or trailing separator and "." add nothing.
std::vector<std::string> named_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// The part of `value` below `base`, compared whole component by whole component; none when `value` is
// not below `base` or is `base` itself.
std::optional<std::string> remainder_below(std::string_view value, std::string_view base) {
  const auto inner = named_components(std::filesystem::path(std::string(value)));
  const auto outer = named_components(std::filesystem::path(std::string(base)));
  if (inner.size() <= outer.size()) return std::nullopt;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return std::nullopt;
  }
  std::filesystem::path rest;
  for (std::size_t i = outer.size(); i < inner.size(); ++i) rest /= inner[i];
  return rest.string();
}

bool parse_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_ascii_digit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t count) {
  return std::string(cut_to_scalars(text, count));
}

std::string folder_label(std::string_view path) {
  path = trim_white_space(path);
  std::size_t end = path.size();
  while (true) {
    const std::size_t separator = end == 0 ? std::string_view::npos : path.find_last_of("/\\", end - 1);
    const std::size_t start = separator == std::string_view::npos ? 0 : separator + 1;
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && !piece.ends_with(':')) return truncate_chars(piece, 200);
    if (separator == std::string_view::npos) return "workspace";
    end = separator;
  }
}

bool looks_like_path(std::string_view text) {
  if (text.find("\\\\") != std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && !opens_word(text[i - 1])) continue;
    if (path_begins_at(text.substr(i))) return true;
  }
  return false;
}

bool looks_like_token(std::string_view text) {
  text = strip_quotes(text);
  if (text.size() < 32) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string redact_command(std::string_view command) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = command.find(' ', start);
    pieces.push_back(
        mask_piece(command.substr(start, space == std::string_view::npos ? space : space - start)));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (ascii_lowercase(alphanumeric_core(pieces[i])) != "bearer" || pieces[i + 1].empty()) continue;
    pieces[i + 1] = std::string(kMaskedSecret) + std::string(trailing_non_alphanumerics(pieces[i + 1]));
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += pieces[i];
  }
  return joined;
}

std::string redact_and_cut_command(std::string_view command, std::size_t limit) {
  return truncate_chars(redact_command(command), limit);
}

std::optional<std::string> first_text_field(const nlohmann::json& object,
                                            std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto member = object.find(key);
    if (member == object.end() || !member->is_string()) continue;
    const std::string_view trimmed = trim_white_space(member->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string display_tool_path(std::string_view value, std::string_view cwd) {
  const std::string outside = std::string(kOutsideProject) + "/" + folder_label(value);
  if (starts_drive_path(value) || value.starts_with('~')) return outside;
  if (std::filesystem::path(std::string(value)).is_absolute()) {
    if (auto below = remainder_below(value, cwd)) return truncate_chars(to_text_lossy(*below), 300);
    return outside;
  }
  return truncate_chars(value, 300);
}

std::string permission_prompt(const nlohmann::json& event, std::string_view cwd) {
  const std::string tool =
      truncate_chars(first_text_field(event, {"tool_name", "toolName"}).value_or("A tool"), 120);
  const nlohmann::json* input = nullptr;
  if (event.is_object()) {
    for (const char* key : {"tool_input", "toolInput"}) {
      auto member = event.find(key);
      if (member != event.end() && member->is_object()) {
        input = &*member;
        break;
      }
    }
  }
  if (input) {
    auto command = input->find("command");
    if (command != input->end() && command->is_string()) {
      return tool + " wants to run `" + redact_and_cut_command(command->get_ref<const std::string&>(), 120) +
             "`.";
    }
    for (const char* key : {"file_path", "filePath", "path", "notebook_path"}) {
      auto member = input->find(key);
      if (member == input->end() || !member->is_string()) continue;
      return tool + " wants to access " + display_tool_path(member->get_ref<const std::string&>(), cwd) + ".";
    }
  }
  return tool + " is waiting for your approval.";
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string terminal_root_id(const std::string& cwd) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(cwd), error);
  const std::string folder = error ? cwd : to_text_lossy(canonical.string());
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(fnv1a_64(folder)));
  return "r_" + std::string(hex.data(), 16);
}

std::optional<std::uint64_t> parse_rfc3339_millis(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!parse_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !parse_digits(text, 5, 2, month) || text[7] != '-' || !parse_digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  if (!parse_digits(text, 11, 2, hour) || text[13] != ':' || !parse_digits(text, 14, 2, minute) ||
      text[16] != ':' || !parse_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t digits_start = at;
    std::int64_t scale = 100;
    while (at < text.size() && is_ascii_digit(text[at])) {
      millis += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == digits_start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offset_hours = 0, offset_mins = 0;
    if (!parse_digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !parse_digits(text, at + 4, 2, offset_mins) || offset_hours > 23 || offset_mins > 59) {
      return std::nullopt;
    }
    offset_minutes = (offset_hours * 60 + offset_mins) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second - offset_minutes * 60;
  const std::int64_t total = seconds * 1000 + millis;
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

}  // namespace zentravo::device_link
