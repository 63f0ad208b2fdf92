#pragma once
// What the device link lets leave the machine about a terminal: local paths reduced to folder names,
// texts that look like they mention a path replaced, secrets masked in every text that leaves, and every
// text bounded. Each helper is a pure function of its inputs.
//
// Thread affinity: any thread; everything here is pure.
#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "device_link/privacy_paths.hpp"

namespace zentravo::device_link {

// Stands in for a masked secret: four U+2022 BULLET characters.
inline constexpr std::string_view kMaskedSecret = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// The first `count` Unicode scalar values, nothing appended.
std::string truncate_chars(std::string_view text, std::size_t count);

// Whether the text, without its surrounding quotes, is a run of at least 32 letters, digits and
// "+/-=_": the shape of an access token or a key.
bool looks_like_token(std::string_view text);

// The text with its secrets masked, its shape kept: the secret rules (secret_rules.hpp) find values of
// secret names in every form ("name=value", "name: value", JSON and YAML members at any depth, quoted
// values of several words, options), credential options of common tools, credentials and webhook secrets
// in URLs, tokens known by their shape and long random runs. Each secret becomes four bullets; the name,
// the separator, the quotes and the punctuation around it stay. What only looks long and random to a
// machine stays: UUIDs, hashes, paths, numbers.
//
// A command is first judged piece by piece between white space: a key=value whose key contains TOKEN, SECRET,
// PASSWORD or KEY or ends with _PAT, or whose value is token-like, keeps only its key and "="; a token-like
// piece (looks_like_token, which a hash or a UUID also is) becomes the mask; the piece after "Bearer" too.
// Then the secret rules run on the result.
//
// The cut variants first cut the text to its limit and a margin (so the cost follows the limit, not the
// text), mask that, and cut to the limit last: a secret that reaches over the limit is masked whole, since
// the margin holds enough of it to be known, and no visible start of it is left behind.
inline constexpr std::size_t kMaskMargin = 1024;
std::string redact_command(std::string_view command);
std::string redact_and_cut_command(std::string_view command, std::size_t limit);
std::string redact_text(std::string_view text);
std::string redact_and_cut_text(std::string_view text, std::size_t limit);

// The trimmed text of the first of `keys` that holds a non-blank string; none when `object` is not an
// object or no key qualifies.
std::optional<std::string> first_text_field(const nlohmann::json& object,
                                            std::initializer_list<std::string_view> keys);

// The question text of a permission request: the tool and the command it runs (masked) or the path it
// accesses, else that it waits for approval.
std::string permission_prompt(const nlohmann::json& event, std::string_view cwd);

}  // namespace zentravo::device_link
