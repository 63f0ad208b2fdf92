#include "device_link/privacy_filter.hpp"

#include <algorithm>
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

// Commands get the plain token rule. In free text a long run of letters alone (a hyphenated name, a word
// repeated) is far more likely than a secret, so there a run counts only with both letters and digits.
enum class Wording { command, text };

bool looks_like_secret_run(std::string_view text, Wording wording) {
  if (!looks_like_token(text)) return false;
  if (wording == Wording::command) return true;
  text = strip_quotes(text);
  const bool digit = std::any_of(text.begin(), text.end(), is_ascii_digit);
  const bool letter = std::any_of(text.begin(), text.end(), is_ascii_letter);
  return digit && letter;
}

bool is_base64url_char(char c) {
  return is_ascii_alphanumeric(c) || c == '-' || c == '_';
}

std::size_t run_end(std::string_view text, std::size_t at, bool (*member)(char)) {
  while (at < text.size() && member(text[at])) ++at;
  return at;
}

bool is_upper_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || is_ascii_digit(c);
}

// Prefixes that issuers put in front of their tokens, so that a token is known on sight.
constexpr std::array<std::string_view, 11> kTokenPrefixes{
    "ghp_", "gho_",     "ghu_",     "ghs_",     "ghr_",   "github_pat_",
    "sk-",  "sk_live_", "sk_test_", "rk_live_", "glpat-",
};
// What follows a prefix is at least this long in every real token; shorter ones are ordinary words.
constexpr std::size_t kMinimumTokenBody = 10;

// The length of a secret known by its shape that starts at `at`, or 0: a JSON web token, an AWS access
// key id, or a token with an issuer's prefix. A secret starts a word.
std::size_t known_secret_at(std::string_view text, std::size_t at) {
  if (at > 0 && is_base64url_char(text[at - 1])) return 0;
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("eyJ")) {
    const std::size_t header_end = run_end(text, at, is_base64url_char);
    if (header_end < text.size() && text[header_end] == '.') {
      const std::size_t claims_end = run_end(text, header_end + 1, is_base64url_char);
      if (claims_end > header_end + 1 && claims_end < text.size() && text[claims_end] == '.') {
        return run_end(text, claims_end + 1, is_base64url_char) - at;
      }
    }
  }
  if (rest.starts_with("AKIA") || rest.starts_with("ASIA")) {
    const std::size_t end = run_end(text, at + 4, is_upper_or_digit);
    if (end - at == 20 && (end == text.size() || !is_ascii_alphanumeric(text[end]))) return 20;
  }
  std::size_t prefix = 0;
  for (std::string_view candidate : kTokenPrefixes) {
    if (rest.starts_with(candidate)) prefix = std::max(prefix, candidate.size());
  }
  // Slack's tokens: "xox", a letter for the kind, "-".
  if (rest.size() >= 5 && rest.starts_with("xox") && is_ascii_letter(rest[3]) && rest[4] == '-') prefix = 5;
  if (prefix > 0) {
    const std::size_t end = run_end(text, at + prefix, is_base64url_char);
    if (end - at - prefix >= kMinimumTokenBody) return end - at;
  }
  return 0;
}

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
      return true;
    default:
      return false;
  }
}

// The password in "user:password@host", with or without a scheme in front; the user and host stay.
std::string mask_credentials_in_authority(std::string_view piece, bool& changed) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = piece.find('@'); at != std::string_view::npos; at = piece.find('@', at + 1)) {
    // Back to where the user name starts; a user name never holds another "@", so no byte is read twice.
    std::size_t start = at;
    while (start > copied && !opens_credentials(piece[start - 1])) --start;
    const std::size_t found = piece.substr(start, at - start).find(':');
    if (found == std::string_view::npos || start + found + 1 == at) continue;
    const std::size_t colon = start + found;
    if (ascii_lowercase(piece.substr(start, found)) == "mailto") continue;
    out.append(piece.substr(copied, colon + 1 - copied));
    out.append(kMaskedSecret);
    copied = at;
    changed = true;
  }
  out.append(piece.substr(copied));
  return out;
}

bool is_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_base64url_char);
}

// The values of a URL query's parameters with secret-like names ("?api_key=...&x=1"), each up to the
// next "&", "#" or quote. The first "=" of a piece is judged with the piece; this finds the later ones.
std::string mask_query_secrets(std::string_view piece, bool& changed) {
  std::string out;
  std::size_t copied = 0;
  std::size_t at = piece.find_first_of("?&");
  while (at != std::string_view::npos) {
    const std::size_t equals = piece.find_first_of("=?&#", at + 1);
    if (equals == std::string_view::npos) break;
    const std::string_view name = piece.substr(at + 1, equals - at - 1);
    std::size_t next = equals;
    if (piece[equals] == '=' && is_name(name) && names_a_secret(name)) {
      std::size_t end = piece.find_first_of("&#\"'`", equals + 1);
      if (end == std::string_view::npos) end = piece.size();
      if (end > equals + 1) {
        out.append(piece.substr(copied, equals + 1 - copied));
        out.append(kMaskedSecret);
        copied = end;
        changed = true;
      }
      next = end;
    }
    at = next < piece.size() ? piece.find_first_of("?&", next) : std::string_view::npos;
  }
  out.append(piece.substr(copied));
  return out;
}

// Secrets inside a piece: credentials before a host, secret query parameters and secrets known by their
// shape, each replaced by the mask while the rest of the piece stays.
bool mask_secrets_inside(std::string& piece) {
  bool changed = false;
  std::string text = mask_query_secrets(mask_credentials_in_authority(piece, changed), changed);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = known_secret_at(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    out.append(text, copied, at - copied);
    out.append(kMaskedSecret);
    at += length;
    copied = at;
    changed = true;
  }
  out.append(text, copied);
  if (changed) piece = std::move(out);
  return changed;
}

struct Piece {
  std::string text;
  bool masked = false;  // a later rule leaves a piece that an earlier one masked alone
};

// The piece on its own: a key=value with a secret-like key or value, a whole token-like piece, then
// secrets inside the piece.
void mask_piece(Piece& piece, Wording wording) {
  const std::string_view text = piece.text;
  const std::size_t equals = text.find('=');
  if (equals != std::string_view::npos) {
    const std::string_view key = text.substr(0, equals);
    if (names_a_secret(key) || looks_like_secret_run(text.substr(equals + 1), wording)) {
      piece.text = std::string(key) + "=" + std::string(kMaskedSecret);
      piece.masked = true;
      return;
    }
  } else if (looks_like_secret_run(text, wording)) {
    piece.text = std::string(kMaskedSecret);
    piece.masked = true;
    return;
  }
  piece.masked = mask_secrets_inside(piece.text);
}

// The value with its surrounding quotes and punctuation kept and everything between them masked; the
// value unchanged when nothing lies between.
std::string mask_value(std::string_view value) {
  constexpr std::string_view kOpening = "\"'`([{<";
  constexpr std::string_view kClosing = "\"'`)]}>,;.";
  std::size_t start = 0;
  while (start < value.size() && kOpening.find(value[start]) != std::string_view::npos) ++start;
  std::size_t end = value.size();
  while (end > start && kClosing.find(value[end - 1]) != std::string_view::npos) --end;
  if (start == end) return std::string(value);
  return std::string(value.substr(0, start)) + std::string(kMaskedSecret) + std::string(value.substr(end));
}

std::vector<std::string> upper_words(std::string_view name) {
  std::vector<std::string> words(1);
  for (char c : name) {
    if (c == '-' || c == '_') {
      words.emplace_back();
    } else {
      words.back().push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
  }
  return words;
}

bool ends_with_a_secret_word(const std::string& word) {
  return word.ends_with("TOKEN") || word.ends_with("SECRET") || word.ends_with("PASSWORD") ||
         word.ends_with("APIKEY");
}

// A header or field name whose value is a credential: Authorization, X-Api-Key, X-Auth-Token, Cookie,
// "password" and their kin.
bool names_a_secret_header(std::string_view name) {
  if (!is_name(name)) return false;
  for (const std::string& word : upper_words(name)) {
    for (std::string_view secret : {"AUTHORIZATION", "AUTH", "KEY", "COOKIE", "PASSWD", "CREDENTIALS"}) {
      if (word == secret) return true;
    }
    if (ends_with_a_secret_word(word)) return true;
  }
  return false;
}

// A long option whose value is a secret: --password, --token, --client-secret, --api-key, -pass. An
// option that names where the secret comes from (--password-stdin, --token-file) has no secret value.
bool names_a_secret_option(std::string_view piece) {
  if (!piece.starts_with('-') || piece.find('=') != std::string_view::npos) return false;
  const bool double_dash = piece.starts_with("--");
  const std::string_view name = piece.substr(double_dash ? 2 : 1);
  if (!is_name(name) || (!double_dash && name.size() < 3)) return false;
  const std::string last = upper_words(name).back();
  for (std::string_view secret : {"PASS", "PASSWD", "PASSPHRASE", "KEY"}) {
    if (last == secret) return true;
  }
  return ends_with_a_secret_word(last);
}

bool is_authorization_scheme(std::string_view word) {
  const std::string lower = ascii_lowercase(word);
  for (std::string_view scheme : {"basic", "bearer", "token", "digest", "negotiate", "ntlm"}) {
    if (lower == scheme) return true;
  }
  return false;
}

bool is_shell_operator(std::string_view piece) {
  return !piece.empty() &&
         std::all_of(piece.begin(), piece.end(), [](char c) { return c == '|' || c == '&' || c == ';'; });
}

// A short option that means a password only for some tools: "-p" for the MySQL family (and only
// attached, "-psecret": with a space their -p asks for the password and the next word is a database),
// for sshpass, the MongoDB shells and tools and a registry login ("docker login -p"); "-a" for redis-cli,
// "-P" for sqlcmd, "-w" for the LDAP tools. For every other tool these letters mean something else: "-p"
// a port, a parent folder or a patch, "-P" a port, "-a" all, "-w" a width or a wait.
struct PasswordOption {
  char letter = 0;
  bool spaced = false;  // the value may also follow as the next word
};

std::string_view program_name(std::string_view piece) {
  while (!piece.empty() && !is_ascii_alphanumeric(piece.front())) piece.remove_prefix(1);
  if (const std::size_t slash = piece.find_last_of('/'); slash != std::string_view::npos) {
    piece.remove_prefix(slash + 1);
  }
  return piece;
}

std::optional<PasswordOption> password_option_of(std::string_view piece, std::string_view previous) {
  const std::string_view name = program_name(piece);
  struct Tool {
    std::string_view name;
    PasswordOption option;
  };
  static constexpr std::array<Tool, 24> kTools{{
      {"mysql", {'p', false}},         {"mysqldump", {'p', false}},  {"mysqladmin", {'p', false}},
      {"mysqlimport", {'p', false}},   {"mysqlshow", {'p', false}},  {"mysqlcheck", {'p', false}},
      {"mysqlpump", {'p', false}},     {"mariadb", {'p', false}},    {"mariadb-dump", {'p', false}},
      {"mariadb-admin", {'p', false}}, {"sshpass", {'p', true}},     {"mongo", {'p', true}},
      {"mongosh", {'p', true}},        {"mongodump", {'p', true}},   {"mongorestore", {'p', true}},
      {"mongoexport", {'p', true}},    {"mongoimport", {'p', true}}, {"redis-cli", {'a', true}},
      {"sqlcmd", {'P', true}},         {"ldapsearch", {'w', true}},  {"ldapadd", {'w', true}},
      {"ldapmodify", {'w', true}},     {"ldapdelete", {'w', true}},  {"ldapwhoami", {'w', true}},
  }};
  for (const Tool& tool : kTools) {
    if (name == tool.name) return tool.option;
  }
  if (name == "login") {
    const std::string_view client = program_name(previous);
    for (std::string_view registry_client : {"docker", "podman", "nerdctl", "buildah", "oras", "registry"}) {
      if (client == registry_client) return PasswordOption{'p', true};
    }
  }
  return std::nullopt;
}

// "user:password" with the password masked; none when there is no password, or when both sides are
// numbers (a user and group id, as in "-u 1000:1000").
std::optional<std::string> mask_user_password(std::string_view value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view password = alphanumeric_core(value.substr(colon + 1));
  if (password.empty() || std::all_of(password.begin(), password.end(), is_ascii_digit)) return std::nullopt;
  return std::string(value.substr(0, colon + 1)) + mask_value(value.substr(colon + 1));
}

struct Split {
  std::vector<Piece> pieces;
  std::vector<std::string> separators;  // separators[i] lies between pieces i and i + 1
};

// Split at every white-space character; empty pieces stay, so joining with the same separators restores
// the text.
Split split_at_white_space(std::string_view text) {
  Split split;
  std::size_t start = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const Utf8Scalar scalar = decode_utf8_at(text, offset);
    if (scalar.valid && is_white_space(scalar.value)) {
      split.pieces.push_back(Piece{std::string(text.substr(start, offset - start))});
      split.separators.emplace_back(text.substr(offset, scalar.length));
      start = offset + scalar.length;
    }
    offset += scalar.length;
  }
  split.pieces.push_back(Piece{std::string(text.substr(start))});
  return split;
}

// Rules that look at a piece and its neighbours: the value after "Bearer", after a credential header or
// field name, after a secret option, after "-u", and after a password option of the tool in use.
void mask_values_in_context(Split& split) {
  auto& pieces = split.pieces;
  const std::size_t count = pieces.size();
  // A value that a rule may still mask: present, not empty, not already masked, not an operator.
  auto open_value = [&](std::size_t j) {
    if (j >= count || pieces[j].text.empty() || pieces[j].masked) return false;
    const char first = pieces[j].text.front();
    return first != '|' && first != '&' && first != ';' && first != '<' && first != '>';
  };
  auto mask_at = [&](std::size_t j) {
    const std::string shown = mask_value(pieces[j].text);
    if (shown == pieces[j].text) return;
    pieces[j].text = shown;
    pieces[j].masked = true;
  };
  std::optional<PasswordOption> password_option;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && split.separators[i - 1].find('\n') != std::string::npos) password_option.reset();
    const std::string piece = pieces[i].text;
    if (is_shell_operator(piece)) {
      password_option.reset();
      continue;
    }
    if (ascii_lowercase(alphanumeric_core(piece)) == "bearer") {
      if (i + 1 < count && !pieces[i + 1].text.empty()) {
        pieces[i + 1].text =
            std::string(kMaskedSecret) + std::string(trailing_non_alphanumerics(pieces[i + 1].text));
        pieces[i + 1].masked = true;
      }
      continue;
    }
    if (auto option = password_option_of(piece, i > 0 ? std::string_view(pieces[i - 1].text) : "")) {
      password_option = option;
    }

    // "Name: value", "Name:value", "Name: Scheme value" for a credential header or field.
    std::string_view field = piece;
    while (!field.empty() && !is_ascii_alphanumeric(field.front())) field.remove_prefix(1);
    const std::size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon == std::string_view::npos ? 0 : colon);
    // A JSON member's name ends in its closing quote.
    while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
    if (colon != std::string_view::npos && names_a_secret_header(name)) {
      const std::string_view value = field.substr(colon + 1);
      const std::string_view value_core = alphanumeric_core(value);
      if (value_core.empty()) {
        if (open_value(i + 1) && is_authorization_scheme(pieces[i + 1].text)) {
          // "Bearer" masks its own value when the loop reaches it.
          if (ascii_lowercase(pieces[i + 1].text) != "bearer" && open_value(i + 2)) mask_at(i + 2);
        } else if (open_value(i + 1)) {
          mask_at(i + 1);
        }
      } else if (is_authorization_scheme(value) && value == value_core) {
        if (open_value(i + 1)) mask_at(i + 1);
      } else if (!pieces[i].masked) {
        // The value ends at its closing quote, or unquoted before the punctuation that ends a member,
        // so that what follows it in the same piece (further JSON members) stays.
        std::size_t value_end = value.size();
        if (value.front() == '"' || value.front() == '\'') {
          const std::size_t close = value.find(value.front(), 1);
          if (close != std::string_view::npos) value_end = close + 1;
        } else if (const std::size_t stop = value.find_first_of(",;}])"); stop != std::string_view::npos) {
          value_end = stop;
        }
        const std::size_t value_start = piece.size() - value.size();
        pieces[i].text = piece.substr(0, value_start) + mask_value(value.substr(0, value_end)) +
                         std::string(value.substr(value_end));
        pieces[i].masked = pieces[i].text != piece;
      }
      continue;
    }

    if (names_a_secret_option(piece)) {
      if (open_value(i + 1) && !pieces[i + 1].text.starts_with('-')) mask_at(i + 1);
      continue;
    }
    if (piece == "-u" || piece == "--user") {
      if (open_value(i + 1) && !pieces[i + 1].text.starts_with('-')) {
        if (auto shown = mask_user_password(pieces[i + 1].text)) {
          pieces[i + 1].text = *shown;
          pieces[i + 1].masked = true;
        }
      }
      continue;
    }
    if (!pieces[i].masked) {
      for (std::string_view attached : {"--user=", "-u="}) {
        if (!piece.starts_with(attached)) continue;
        if (auto shown = mask_user_password(std::string_view(piece).substr(attached.size()))) {
          pieces[i].text = std::string(attached) + *shown;
          pieces[i].masked = true;
        }
      }
      if (piece.size() > 2 && piece.starts_with("-u") && piece[2] != '=' && !pieces[i].masked) {
        if (auto shown = mask_user_password(std::string_view(piece).substr(2))) {
          pieces[i].text = "-u" + *shown;
          pieces[i].masked = true;
        }
      }
    }
    if (password_option && piece.size() >= 2 && piece[0] == '-' && piece[1] == password_option->letter) {
      if (piece.size() > 2 && !pieces[i].masked) {
        pieces[i].text = piece.substr(0, 2) + std::string(kMaskedSecret);
        pieces[i].masked = true;
      } else if (piece.size() == 2 && password_option->spaced && open_value(i + 1) &&
                 !pieces[i + 1].text.starts_with('-')) {
        mask_at(i + 1);
      }
    }
  }
}

std::string redact(std::string_view text, Wording wording) {
  Split split = split_at_white_space(text);
  for (Piece& piece : split.pieces) mask_piece(piece, wording);
  mask_values_in_context(split);
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < split.pieces.size(); ++i) {
    if (i > 0) joined += split.separators[i - 1];
    joined += split.pieces[i].text;
  }
  return joined;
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

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t count) {
  return std::string(cut_to_scalars(text, count));
}

std::string folder_label(std::string_view path) {
  return truncate_chars(last_named_piece(path), 200);
}

std::string shown_folder_label(std::string_view path) {
  return redact_and_cut_text(last_named_piece(path), 200);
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
  return redact(command, Wording::command);
}

std::string redact_and_cut_command(std::string_view command, std::size_t limit) {
  return truncate_chars(redact_command(command), limit);
}

std::string redact_text(std::string_view text) {
  return redact(text, Wording::text);
}

std::string redact_and_cut_text(std::string_view text, std::size_t limit) {
  return truncate_chars(redact_text(text), limit);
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

std::string permission_prompt(const nlohmann::json& event, std::string_view cwd) {
  const std::string tool =
      redact_and_cut_text(first_text_field(event, {"tool_name", "toolName"}).value_or("A tool"), 120);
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
