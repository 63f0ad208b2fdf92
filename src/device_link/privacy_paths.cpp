#include "device_link/privacy_paths.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "device_link/privacy_filter.hpp"
#include "device_link/secret_scan.hpp"

// The helpers live in a namespace of their own: the build joins several sources into one unit, where
// unnamed namespaces would meet.
namespace zentravo::device_link::privacy_paths {

using secret_scan::is_ascii_letter;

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

// Where a path's components begin: at the root of an absolute path, or somewhere unknown.
enum class PathStart { root, relative };

// The components of a path after "." and ".." are resolved by their text alone, splitting at "/" and at
// "\" (an agent may write either). Each ".." takes away the component before it; at the root of an
// absolute path it stays at the root. None when a ".." climbs above the start of a relative path, whose
// place is then unknown.
std::optional<std::vector<std::string>> resolve_lexically(std::string_view path, PathStart start_at,
                                                          std::vector<std::string> parts = {}) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (start_at == PathStart::relative) {
        return std::nullopt;
      }
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

bool is_absolute_path(std::string_view path) {
  return std::filesystem::path(std::string(path)).is_absolute();
}

// The last piece between "/" and "\" that is not empty and does not end with ":"; "workspace" when none.
std::string_view last_named_piece(std::string_view path) {
  path = trim_white_space(path);
  std::size_t end = path.size();
  while (true) {
    const std::size_t separator = end == 0 ? std::string_view::npos : path.find_last_of("/\\", end - 1);
    const std::size_t start = separator == std::string_view::npos ? 0 : separator + 1;
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && !piece.ends_with(':')) return piece;
    if (separator == std::string_view::npos) return "workspace";
    end = separator;
  }
}

}  // namespace zentravo::device_link::privacy_paths

namespace zentravo::device_link {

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

std::string folder_label(std::string_view path) {
  using namespace privacy_paths;
  return truncate_chars(last_named_piece(path), 200);
}

std::string shown_folder_label(std::string_view path) {
  using namespace privacy_paths;
  return redact_and_cut_text(last_named_piece(path), 200);
}

bool looks_like_path(std::string_view text) {
  using namespace privacy_paths;
  if (text.find("\\\\") != std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && !opens_word(text[i - 1])) continue;
    if (path_begins_at(text.substr(i))) return true;
  }
  return false;
}

std::string display_tool_path(std::string_view value, std::string_view cwd) {
  using namespace privacy_paths;
  auto outside = [](std::string_view path) {
    return std::string(kOutsideProject) + "/" + shown_folder_label(path);
  };
  // Drive, home and backslash-rooted (network or drive-relative) paths are never inside the project.
  if (starts_drive_path(value) || value.starts_with('~') || value.starts_with('\\')) return outside(value);
  // ".." is resolved before the judgement, so that "src/../../x" or "{cwd}/../x" counts as what it names;
  // a relative path is taken from the terminal's folder.
  const PathStart cwd_start = is_absolute_path(cwd) ? PathStart::root : PathStart::relative;
  const auto base = resolve_lexically(cwd, cwd_start);
  std::optional<std::vector<std::string>> target;
  if (is_absolute_path(value)) {
    if (cwd_start == PathStart::root) target = resolve_lexically(value, PathStart::root);
  } else if (base) {
    target = resolve_lexically(value, cwd_start, *base);
  }
  if (!target) return outside(value);
  const bool below =
      base && target->size() > base->size() && std::equal(base->begin(), base->end(), target->begin());
  if (!below) {
    std::string resolved;
    for (const auto& part : *target) resolved += "/" + part;
    return outside(resolved);
  }
  std::string rest;
  for (std::size_t i = base->size(); i < target->size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest += (*target)[i];
  }
  return redact_and_cut_text(to_text_lossy(rest), 300);
}

}  // namespace zentravo::device_link
