// The rules that read URLs and runs of token characters: credentials before a host, webhook URLs whose
// path is their secret, and long runs that read as random.
#include <algorithm>
#include <iterator>
#include <string>

#include "common/base64.hpp"
#include "device_link/secret_rule_parts.hpp"

namespace zentravo::device_link::secret_rule_set {

using namespace secret_scan;

namespace shape_parts {

bool opens_credentials(char c) {
  switch (c) {
    case '/':
    case '\\':
    case '@':
    case '"':
    case '\'':
    case '(':
    case '<':
    case '=':
    case '[':
    case '`':
    case ',':
      return true;
    default:
      return is_ascii_space(c);
  }
}

bool ends_url(char c) {
  return is_ascii_space(c) || is_quote(c) || c == '<' || c == '>' || c == '(' || c == ')' || c == '[' ||
         c == ']' || c == '{' || c == '}' || c == '\\';
}

std::size_t url_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !ends_url(text[at])) ++at;
  while (at > 0 && std::string_view(".,;:!?").find(text[at - 1]) != std::string_view::npos) --at;
  return at;
}

// Places whose URL path after the marker is itself the credential.
constexpr std::string_view kWebhookMarkers[] = {
    "hooks.slack.com/services/", "hooks.slack.com/workflows/", "hooks.slack.com/triggers/",
    "api.telegram.org/bot",      "api.telegram.org/file/bot",  "/webhookb2/",
};
// A path segment after which a webhook's id and secret follow, on any host; a documentation page under
// such a segment ("/webhooks/quickstart") has no piece that reads as an id or a secret.
constexpr std::string_view kWebhookSegments[] = {"hooks", "webhooks", "webhook"};

// Whether a piece of a path reads as an id or a secret: a number, eight or more characters with a digit,
// or a long mix of cases.
bool reads_as_hook_secret(std::string_view piece) {
  if (!piece.empty() && std::all_of(piece.begin(), piece.end(), is_ascii_digit)) return true;
  if (piece.size() < 8) return false;
  const bool digit = std::any_of(piece.begin(), piece.end(), is_ascii_digit);
  const bool upper = std::any_of(piece.begin(), piece.end(), is_ascii_upper);
  const bool lower = std::any_of(piece.begin(), piece.end(), is_ascii_lower);
  return digit || (upper && lower && piece.size() >= 16);
}

bool is_run_char(char c) {
  return is_ascii_alphanumeric(c) || c == '+' || c == '/' || c == '-' || c == '_' || c == '=';
}

// Whether the run is Base64 of ordinary text (printable, with spaces): an encoded sentence, no secret.
bool encodes_text(std::string_view run) {
  if (run.size() % 4 != 0 && run.find('=') == std::string_view::npos) {
    const std::size_t padding = (4 - run.size() % 4) % 4;
    return encodes_text(std::string(run) + std::string(padding, '='));
  }
  auto decoded = decode_base64(run);
  if (!decoded) decoded = decode_base64_url(run);
  if (!decoded || decoded->empty()) return false;
  std::size_t printable = 0;
  std::size_t spaces = 0;
  for (char c : *decoded) {
    if (c >= 0x20 && c < 0x7F) ++printable;
    if (c == ' ' || c == '"' || c == ',') ++spaces;
  }
  return printable == decoded->size() && spaces > 0;
}

// Whether a run of 32 or more token characters reads as a random secret rather than as an identifier
// people use: a hash or a UUID (hex digits and hyphens), a path, a name of words joined by "-" or "_",
// a long word in camel case, a content hash ("sha512-..."), or Base64 of ordinary text.
bool reads_as_random(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view run = text.substr(begin, end - begin);
  if (run.size() < 32) return false;
  std::size_t digits = 0;
  std::size_t letters = 0;
  std::size_t vowels = 0;
  std::size_t joins = 0;
  std::size_t longest_part = 0;
  std::size_t part = 0;
  bool hex = true;
  for (char c : run) {
    if (is_ascii_digit(c)) ++digits;
    if (is_ascii_letter(c)) {
      ++letters;
      if (std::string_view("aeiouAEIOU").find(c) != std::string_view::npos) ++vowels;
    }
    if (!is_hex_digit(c) && c != '-') hex = false;
    if (c == '-' || c == '_' || c == '/') {
      ++joins;
      part = 0;
    } else {
      longest_part = std::max(longest_part, ++part);
    }
  }
  if (hex || digits == 0 || letters == 0) return false;
  if (joins >= 3 && longest_part <= 12) return false;
  if (run.starts_with("sha256-") || run.starts_with("sha384-") || run.starts_with("sha512-")) return false;
  const bool base64_marks = run.find_first_of("/+") != std::string_view::npos;
  if (digits <= 3 && vowels * 4 >= letters && !base64_marks) return false;
  if (run.find('/') != std::string_view::npos) {
    const char before = begin > 0 ? text[begin - 1] : ' ';
    const bool extension = end + 1 < text.size() && text[end] == '.' && is_ascii_alphanumeric(text[end + 1]);
    if (run.starts_with('/') || before == '.' || before == '~' || extension) return false;
  }
  return !encodes_text(run);
}

}  // namespace shape_parts

// "user:password@host" without a scheme in front (a scheme's URL has a rule of its own, which lets the
// password hold "@"), and "scheme://token@host" when the user part is a long mix of letters and digits
// (an access token used as the user name).
void mask_url_credentials(std::string_view text, Found& found) {
  using namespace shape_parts;
  std::size_t floor = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t start = at;
    while (start > floor && !opens_credentials(text[start - 1])) --start;
    floor = at + 1;
    if (at + 1 >= text.size() || !is_ascii_alphanumeric(text[at + 1]) || start == at) continue;
    const std::string_view user_info = text.substr(start, at - start);
    if (user_info.starts_with("mailto:")) continue;
    if (const std::size_t colon = user_info.find(':'); colon != std::string_view::npos) {
      if (has_alphanumeric(user_info.substr(colon + 1))) add(found, Span{start + colon + 1, at});
      continue;
    }
    const bool after_scheme = start >= 3 && text.substr(start - 3, 3) == "://";
    const bool digits = std::any_of(user_info.begin(), user_info.end(), is_ascii_digit);
    const bool letters = std::any_of(user_info.begin(), user_info.end(), is_ascii_letter);
    if (after_scheme && user_info.size() >= 16 && digits && letters) add(found, Span{start, at});
  }
}

void mask_webhook_paths(std::string_view text, Found& found) {
  using namespace shape_parts;
  for (std::string_view marker : kWebhookMarkers) {
    std::size_t floor = 0;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
      const std::size_t begin = at + marker.size();
      if (begin < floor) continue;
      const std::size_t end = url_end(text, begin);
      add(found, Span{begin, end});
      floor = end;
    }
  }
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 1)) {
    const std::size_t end = url_end(text, at + 3);
    std::size_t segment = text.find('/', at + 3);
    while (segment != std::string_view::npos && segment < end) {
      std::size_t next = text.find('/', segment + 1);
      if (next == std::string_view::npos || next > end) next = end;
      const std::string_view name = text.substr(segment + 1, next - segment - 1);
      if (next < end && std::find(std::begin(kWebhookSegments), std::end(kWebhookSegments), name) !=
                            std::end(kWebhookSegments)) {
        // The rest of the path is the hook's id and secret when a piece of it reads as one.
        bool secret = false;
        for (std::size_t piece = next + 1; piece < end;) {
          std::size_t piece_end = text.find_first_of("/?#", piece);
          if (piece_end == std::string_view::npos || piece_end > end) piece_end = end;
          secret = secret || reads_as_hook_secret(text.substr(piece, piece_end - piece));
          if (piece_end >= end || text[piece_end] != '/') break;
          piece = piece_end + 1;
        }
        if (secret) add(found, Span{next + 1, end});
        break;
      }
      segment = next < end ? next : std::string_view::npos;
    }
    at = std::max(at, end > 3 ? end - 3 : at);
  }
}

void mask_random_runs(std::string_view text, Found& found) {
  using namespace shape_parts;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_run_char(text[at])) {
      ++at;
      continue;
    }
    const std::size_t end = run_end(text, at, is_run_char);
    if (reads_as_random(text, at, end)) add(found, Span{at, end});
    at = end;
  }
}

// A private key's block: its body between its "-----BEGIN ... PRIVATE KEY-----" line and its end line, or
// the end of the text when the end line is missing.
void mask_private_key_blocks(std::string_view text, Found& found) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t at = text.find(kBegin);
  while (at != std::string_view::npos) {
    const std::size_t label_end = text.find("-----", at + kBegin.size());
    if (label_end == std::string_view::npos) return;
    if (label_end - at > 80 ||
        text.substr(at, label_end - at).find("PRIVATE KEY") == std::string_view::npos) {
      at = text.find(kBegin, at + 1);
      continue;
    }
    std::size_t body = label_end + 5;
    std::size_t end = text.find("-----END", body);
    if (end == std::string_view::npos) end = text.size();
    while (body < end && is_ascii_space(text[body])) ++body;
    std::size_t last = end;
    while (last > body && is_ascii_space(text[last - 1])) --last;
    add(found, Span{body, last});
    // What the block covered is not read again.
    at = end == text.size() ? std::string_view::npos : text.find(kBegin, end);
  }
}

}  // namespace zentravo::device_link::secret_rule_set
