#pragma once
// What may leave the machine about local paths: a folder's name instead of its path, whether a text
// seems to mention a path, and how a path a tool wants to access is shown.
//
// Thread affinity: any thread; everything here is pure.
#include <string>
#include <string_view>

namespace zentravo::device_link {

inline constexpr std::string_view kOutsideProject = "<outside-project>";

// The last non-empty piece between "/" and "\" that does not end with ":", cut to 200 characters;
// "workspace" when there is none (a drive root, an empty text).
std::string folder_label(std::string_view path);
// The folder label as it may leave the machine: masked like any text, then cut.
std::string shown_folder_label(std::string_view path);

// Whether the text seems to mention a local path: a doubled backslash anywhere, or at the start of a
// word an absolute Unix path of at least two levels, a home-relative path or a drive path.
bool looks_like_path(std::string_view text);

// How a path a tool wants to access is shown: below the terminal's folder, the part below it; anywhere
// else (the folder itself, a drive path, a home path, a path whose ".." climbs out), "<outside-project>/"
// and its folder label. A relative path is taken from the terminal's folder; either way the text is
// masked like any other.
std::string display_tool_path(std::string_view value, std::string_view cwd);

// The bytes as text: each byte of an ill-formed UTF-8 sequence becomes U+FFFD, so a path of foreign
// bytes still makes text.
std::string to_text_lossy(std::string_view bytes);

}  // namespace zentravo::device_link
