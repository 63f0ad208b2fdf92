#pragma once
// What the device link lets leave the machine about a terminal: local paths reduced to folder names,
// texts that look like they mention a path replaced, secrets masked in every text that leaves, and every
// text bounded. Each helper is a pure function of its inputs.
//
// Thread affinity: any thread; everything here is pure.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zentravo::device_link {

// Stands in for a masked secret: four U+2022 BULLET characters.
inline constexpr std::string_view kMaskedSecret = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
inline constexpr std::string_view kOutsideProject = "<outside-project>";

// The first `count` Unicode scalar values, nothing appended.
std::string truncate_chars(std::string_view text, std::size_t count);

// The last non-empty piece between "/" and "\" that does not end with ":", cut to 200 characters;
// "workspace" when there is none (a drive root, an empty text).
std::string folder_label(std::string_view path);
// The folder label as it may leave the machine: masked like any text, then cut.
std::string shown_folder_label(std::string_view path);

// Whether the text seems to mention a local path: a doubled backslash anywhere, or at the start of a
// word an absolute Unix path of at least two levels, a home-relative path or a drive path.
bool looks_like_path(std::string_view text);

// Whether the text, without its surrounding quotes, is a run of at least 32 letters, digits and
// "+/-=_": the shape of an access token or a key.
bool looks_like_token(std::string_view text);

// The text with its secrets masked, its shape kept: pieces between white space of any kind are judged
// alone (a key=value with a secret-like key or value, a token-like run, "user:password@", a web token, an
// AWS key id, a token with an issuer's prefix) and with their neighbours (the value after "Bearer", after
// a credential header such as Authorization or X-Api-Key, after a secret option such as --password or
// --token, after "-u user:password", after a tool's password option such as mysql's -p). Each secret
// becomes four bullets; the quotes and punctuation around it stay.
//
// A command counts any run of 32 or more token characters as a secret; other texts (titles, labels,
// prompts, summaries, Captain texts) only a run that mixes letters and digits, since there a long
// hyphenated name is likelier than a key.
//
// The cut variants mask first, so that a cut never leaves the visible start of a secret behind.
std::string redact_command(std::string_view command);
std::string redact_and_cut_command(std::string_view command, std::size_t limit);
std::string redact_text(std::string_view text);
std::string redact_and_cut_text(std::string_view text, std::size_t limit);

// The trimmed text of the first of `keys` that holds a non-blank string; none when `object` is not an
// object or no key qualifies.
std::optional<std::string> first_text_field(const nlohmann::json& object,
                                            std::initializer_list<std::string_view> keys);

// How a path a tool wants to access is shown: below the terminal's folder, the part below it; anywhere
// else (the folder itself, a drive path, a home path, a path whose ".." climbs out), "<outside-project>/"
// and its folder label. A relative path is taken from the terminal's folder; either way the text is
// masked like any other.
std::string display_tool_path(std::string_view value, std::string_view cwd);

// The question text of a permission request: the tool and the command it runs (masked) or the path it
// accesses, else that it waits for approval.
std::string permission_prompt(const nlohmann::json& event, std::string_view cwd);

// "r_" and the 64-bit FNV-1a hash of the folder's canonical form, or of the text as stored when the
// folder cannot be resolved, in 16 lower-case hex digits.
std::string terminal_root_id(const std::string& cwd);
std::uint64_t fnv1a_64(std::string_view bytes);

// An RFC 3339 date-time in Unix milliseconds (a time before 1970 gives 0); none when it does not parse.
std::optional<std::uint64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace zentravo::device_link
