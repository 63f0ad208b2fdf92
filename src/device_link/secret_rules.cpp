#include "device_link/secret_rules.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "common/text.hpp"
#include "device_link/privacy_filter.hpp"
#include "device_link/secret_names.hpp"

// The rules and their helpers live in a namespace of their own: the build joins several sources into one
// unit, where unnamed namespaces would meet.
namespace zentravo::device_link::secret_rule_set {

using namespace secret_scan;
using Found = std::vector<Span>;

void add(Found& found, Span span) {
  if (span.end > span.begin) found.push_back(span);
}

// ---- names and their values ----

// The value that begins at `at`, as far as `reach` says. A value that only says where the secret comes
// from (an openssl "env:NAME" or "file:path") is no secret; "pass:" is written before one that is.
std::optional<Span> credential_value(std::string_view text, std::size_t at, ValueReach reach) {
  const std::string_view rest = text.substr(at);
  for (std::string_view source : {"env:", "file:", "fd:", "stdin"}) {
    if (rest.starts_with(source)) return std::nullopt;
  }
  if (rest.starts_with("pass:")) at += 5;
  const Span value = value_at(text, at, reach);
  if (value.end <= value.begin || !has_alphanumeric(text.substr(value.begin, value.end - value.begin))) {
    return std::nullopt;
  }
  return value;
}

bool starts_its_line(std::string_view text, std::size_t at) {
  while (at > 0) {
    const char c = text[at - 1];
    if (c == '\n' || c == '\r') return true;
    if (!is_blank(c) && !is_quote(c) && c != '-') return false;
    --at;
  }
  return true;
}

// A word after a name in a sentence counts as its value only when it does not read as a word: it has a
// digit, a symbol or a capital inside it, or is long.
bool reads_as_value(std::string_view word) {
  if (word.empty() || word.starts_with('/') || word.starts_with('~') || word.starts_with("./")) return false;
  if (std::all_of(word.begin(), word.end(), is_ascii_digit)) return word.size() >= 4;
  if (word.size() >= 20) return true;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (is_ascii_digit(c)) return true;
    if (i > 0 && is_ascii_upper(c) && is_ascii_lower(word[i - 1])) return true;
    if (!is_ascii_letter(c) && c != '-' && c != '\'') return true;
  }
  return false;
}

// Query parameters whose plain names carry a secret in URLs ("?key=...", a signed URL's "&sig=...").
bool is_query_secret(std::string_view name) {
  for (std::string_view secret : {"key", "sig", "signature", "code", "auth", "apikey", "access_token"}) {
    if (name == secret) return true;
  }
  return false;
}

// An option written with one dash is one word to the tool that reads it ("-passin", "-storepass",
// "-psecret1" being mysql's -p with its value attached): it names a secret when it ends with a secret word.
bool single_dash_option_names_a_secret(std::string_view name) {
  const std::string option = ascii_lowercase(name.substr(1));
  for (std::string_view ending :
       {"pass", "passwd", "password", "passphrase", "secret", "token", "key", "passin", "passout"}) {
    if (option.ends_with(ending)) return true;
  }
  return false;
}

enum class Separator { none, equals, colon };

// Where the value after a secret name at [begin, end) starts, and what stands between them. None when
// no value follows: "==", "::", a URL's "://", the end of the line, or an object or list.
struct ValueStart {
  Separator separator = Separator::none;
  std::size_t at = 0;
};

std::optional<ValueStart> find_value_start(std::string_view text, std::size_t begin, std::size_t end) {
  const std::size_t n = text.size();
  std::size_t at = end;
  if (begin > 0 && is_quote(text[begin - 1]) && at < n && text[at] == text[begin - 1]) {
    ++at;
  } else if (begin > 1 && text[begin - 2] == '\\' && is_quote(text[begin - 1]) &&
             text.substr(at, 1) == "\\" && at + 1 < n && text[at + 1] == text[begin - 1]) {
    at += 2;
  }
  const std::size_t after_name = at;
  at = skip_blanks(text, at);
  Separator separator = Separator::none;
  if (at < n && text[at] == '=') {
    if (at + 1 < n && text[at + 1] == '=') return std::nullopt;
    separator = Separator::equals;
    at += at + 1 < n && text[at + 1] == '>' ? 2 : 1;
  } else if (at < n && text[at] == ':') {
    if (at + 1 < n && text[at + 1] == ':') return std::nullopt;
    if (text.substr(at, 3) == "://") return std::nullopt;
    separator = Separator::colon;
    at += at + 1 < n && text[at + 1] == '=' ? 2 : 1;
  }
  if (separator == Separator::none && at == after_name) return std::nullopt;
  at = skip_blanks(text, at);
  if (at >= n || is_ascii_space(text[at]) || text[at] == '{' || text[at] == '[') return std::nullopt;
  return ValueStart{separator, at};
}

// "Authorization: Bearer value": the token after a scheme word. Whether the value was a scheme and its
// token, masked or not there.
bool mask_authorization_token(std::string_view text, std::size_t at, Found& found) {
  const std::size_t n = text.size();
  const std::size_t scheme_end = std::min(word_end(text, at), value_at(text, at, ValueReach::word).end);
  if (!is_authorization_scheme(text.substr(at, scheme_end - at))) return false;
  if (scheme_end < n && is_blank(text[scheme_end])) {
    const std::size_t token = skip_blanks(text, scheme_end);
    if (token < n && !is_ascii_space(text[token])) add(found, value_at(text, token, ValueReach::word));
  }
  return true;
}

// "name=value", "name: value": a cookie's value runs to its quote, a setting at the start of its line
// to the line's end, any other to the end of its word.
void mask_separated_value(std::string_view text, std::size_t begin, std::string_view name, ValueStart start,
                          Found& found) {
  ValueReach reach = ValueReach::word;
  const std::vector<std::string> words = name_words(name);
  if (!words.empty() && words.back() == "cookie") {
    reach = ValueReach::to_quote;
  } else if (start.separator == Separator::colon && starts_its_line(text, begin)) {
    reach = ValueReach::line;
  }
  if (auto value = credential_value(text, start.at, reach)) add(found, *value);
}

// No separator: the next word, when it can be the value ("--name value", "password hunter2", "password
// is hunter2").
void mask_next_word(std::string_view text, std::size_t at, std::string_view name, Found& found) {
  const std::size_t n = text.size();
  if (is_quote(text[at])) {
    if (auto quoted = quoted_value(text, at)) add(found, *quoted);
    return;
  }
  const NameForm form = name_form(name);
  // A dotted name with no separator after it is a file's name ("site.htpasswd alice"), not a setting.
  if (form != NameForm::option && name.find('.') != std::string_view::npos) return;
  if (form == NameForm::option) {
    if (text[at] == '-' || is_shell_operator_char(text[at])) return;
    if (!name.starts_with("--") && name.size() < 4) return;
    if (auto value = credential_value(text, at, ValueReach::word)) add(found, *value);
    return;
  }
  std::size_t next_end = word_end(text, at);
  Span core = word_core(text, at, next_end);
  std::string_view word = text.substr(core.begin, core.end - core.begin);
  bool strict = form == NameForm::prose;
  if (is_linking_word(word)) {
    at = skip_blanks(text, next_end);
    if (at >= n || is_ascii_space(text[at])) return;
    if (is_quote(text[at])) {
      if (auto quoted = quoted_value(text, at)) add(found, *quoted);
      return;
    }
    next_end = word_end(text, at);
    core = word_core(text, at, next_end);
    word = text.substr(core.begin, core.end - core.begin);
    strict = true;
  }
  if (word.empty() || word.starts_with('-') || is_shell_operator_char(word.front())) return;
  const bool value = strict ? reads_as_value(word) : !is_common_word(word) && !word.starts_with('/');
  if (value) add(found, core);
}

// The value after a secret name at [begin, end): "name=value", "name = value", "name: value",
// "\"name\": \"value\"", "--name value", "Authorization: Bearer value", and in a sentence "password
// hunter2" or "password is hunter2".
void mask_value_after_name(std::string_view text, std::size_t begin, std::size_t end, std::string_view name,
                           Found& found) {
  const auto start = find_value_start(text, begin, end);
  if (!start) return;
  if (names_an_authorization(name) && mask_authorization_token(text, start->at, found)) return;
  if (start->separator != Separator::none) {
    mask_separated_value(text, begin, name, *start, found);
    return;
  }
  mask_next_word(text, start->at, name, found);
}

void mask_named_values(std::string_view text, Found& found) {
  std::size_t previous_begin = 0;
  std::size_t previous_end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_name_char(text[at])) {
      ++at;
      continue;
    }
    const std::size_t begin = at;
    std::size_t end = run_end(text, at, is_name_char);
    at = end;
    // A sentence's full stop or a dash after the name is not part of it.
    while (end > begin && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    const std::string_view name = text.substr(begin, end - begin);
    const std::string_view previous = text.substr(previous_begin, previous_end - previous_begin);
    previous_begin = begin;
    previous_end = end;
    if (!std::any_of(name.begin(), name.end(), is_ascii_letter)) continue;
    const bool in_query = begin > 0 && (text[begin - 1] == '?' || text[begin - 1] == '&');
    const bool single_dash = name.size() > 1 && name[0] == '-' && name[1] != '-';
    const bool secret =
        single_dash ? single_dash_option_names_a_secret(name) : names_a_secret(name, previous);
    if (!secret && !(in_query && is_query_secret(name))) continue;
    mask_value_after_name(text, begin, end, name, found);
  }
}

// ---- credential options of common tools ----

enum class ToolValue {
  attached,          // only written onto the option: mysql's "-psecret" (with a space, -p asks)
  attached_or_next,  // onto the option or as the next word
  user_colon,        // "user:password"
  user_percent,      // "user%password", the Samba tools
  user_comma,        // "user,password", lftp
};

struct ToolOption {
  std::string_view tools;  // programs, separated by spaces; "*" for any
  std::string_view option;
  ToolValue value;
};

constexpr std::string_view kMysqlFamily =
    "mysql mysqldump mysqladmin mysqlimport mysqlshow mysqlcheck mysqlpump mysqlsh mariadb mariadb-dump "
    "mariadb-admin";
constexpr std::string_view kMongoFamily =
    "mongo mongosh mongodump mongorestore mongoexport mongoimport mongostat mongotop mongofiles";
constexpr std::string_view kLdapFamily =
    "ldapsearch ldapadd ldapmodify ldapdelete ldapwhoami ldappasswd ldapcompare ldapmodrdn ldapexop";
constexpr std::string_view kSambaFamily = "smbclient rpcclient smbcacls smbget smbmap smbtree net";
// A registry client's "login" takes a password option of its own.
constexpr std::string_view kRegistryLogins =
    "docker-login podman-login nerdctl-login buildah-login oras-login helm-login skopeo-login";

constexpr ToolOption kToolOptions[] = {
    {kMysqlFamily, "-p", ToolValue::attached},
    {"sshpass", "-p", ToolValue::attached_or_next},
    {kMongoFamily, "-p", ToolValue::attached_or_next},
    {"redis-cli", "-a", ToolValue::attached_or_next},
    {"sqlcmd bcp", "-P", ToolValue::attached_or_next},
    {kLdapFamily, "-w", ToolValue::attached_or_next},
    {kRegistryLogins, "-p", ToolValue::attached_or_next},
    {kSambaFamily, "-U", ToolValue::user_percent},
    {kSambaFamily, "--user", ToolValue::user_percent},
    {"curl", "-U", ToolValue::user_colon},
    {"curl", "--proxy-user", ToolValue::user_colon},
    {"lftp", "-u", ToolValue::user_comma},
    {"ssh-keygen", "-N", ToolValue::attached_or_next},
    {"ssh-keygen", "-P", ToolValue::attached_or_next},
    {"zip unzip", "-P", ToolValue::attached_or_next},
    {"7z 7za 7zr rar unrar", "-p", ToolValue::attached},
    {"openssl", "-k", ToolValue::attached_or_next},
    {"az", "-p", ToolValue::attached_or_next},
    {"twine", "-p", ToolValue::attached_or_next},
    {"*", "-u", ToolValue::user_colon},
    {"*", "--user", ToolValue::user_colon},
};

constexpr std::string_view kRegistryClients = "docker podman nerdctl buildah oras helm skopeo";

bool lists(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    if (list.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

bool is_known_tool(std::string_view name) {
  if (name.empty()) return false;
  for (const ToolOption& row : kToolOptions) {
    if (row.tools != "*" && lists(row.tools, name)) return true;
  }
  return name == "htpasswd" || lists(kRegistryClients, name);
}

std::string_view program_name(std::string_view word) {
  while (!word.empty() && (is_quote(word.front()) || word.front() == '(' || word.front() == '$')) {
    word.remove_prefix(1);
  }
  // A dot file (".htpasswd") is an argument, not a program.
  if (word.starts_with('.') && !word.starts_with("./") && !word.starts_with("../")) return {};
  if (const std::size_t slash = word.find_last_of('/'); slash != std::string_view::npos) {
    word.remove_prefix(slash + 1);
  }
  while (!word.empty() && !is_ascii_alphanumeric(word.back())) word.remove_suffix(1);
  return word;
}

// The secret part of a tool option's value at [begin, end).
std::optional<Span> tool_secret(std::string_view text, std::size_t begin, std::size_t end, ToolValue kind) {
  if (kind == ToolValue::attached || kind == ToolValue::attached_or_next) {
    return credential_value(text, begin, ValueReach::word);
  }
  // A quoted value may hold spaces: it reaches to its closing quote, past the end of the word.
  const std::optional<Span> quoted = is_quote(text[begin]) ? quoted_value(text, begin) : std::nullopt;
  const Span core = quoted ? *quoted : word_core(text, begin, end);
  if (core.end <= core.begin) return std::nullopt;
  const std::string_view value = text.substr(core.begin, core.end - core.begin);
  char mark = 0;
  switch (kind) {
    case ToolValue::attached:
    case ToolValue::attached_or_next:
      return std::nullopt;
    case ToolValue::user_colon:
      mark = ':';
      break;
    case ToolValue::user_percent:
      mark = '%';
      break;
    case ToolValue::user_comma:
      mark = ',';
      break;
  }
  const std::size_t split = value.find(mark);
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view secret = value.substr(split + 1);
  // "-u 1000:1000" gives a user and a group id, no password.
  if (secret.empty() || std::all_of(secret.begin(), secret.end(), is_ascii_digit)) return std::nullopt;
  return Span{core.begin + split + 1, core.end};
}

struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool new_line = false;  // a line break lies between it and the word before
};

std::vector<Word> words_of(std::string_view text) {
  std::vector<Word> words;
  std::size_t at = 0;
  while (at < text.size()) {
    bool new_line = false;
    while (at < text.size() && is_ascii_space(text[at])) {
      new_line = new_line || text[at] == '\n';
      ++at;
    }
    if (at >= text.size()) break;
    const std::size_t end = word_end(text, at);
    words.push_back(Word{at, end, new_line});
    at = end;
  }
  return words;
}

// htpasswd's batch mode takes the password as its last argument: after the file and the user, or
// only after the user with -n.
struct HtpasswdArguments {
  bool batch = false;
  bool no_file = false;
  int arguments = 0;

  // Whether `word`, the next word after the tool's name, is the password.
  bool is_password(std::string_view word) {
    if (word.size() > 1 && word.starts_with('-') && !word.starts_with("--")) {
      batch = batch || word.find('b') != std::string_view::npos;
      no_file = no_file || word.find('n') != std::string_view::npos;
      return false;
    }
    return batch && ++arguments == (no_file ? 2 : 3);
  }
};

// The value of `tool`'s secret option at word `i`, attached to it ("-pVALUE", "--password=VALUE") or in
// the next word.
void mask_option_value(std::string_view text, const std::vector<Word>& words, std::size_t i,
                       std::string_view tool, Found& found) {
  const std::string_view word = text.substr(words[i].begin, words[i].end - words[i].begin);
  for (const ToolOption& row : kToolOptions) {
    if (row.tools != "*" && !lists(row.tools, tool)) continue;
    if (!word.starts_with(row.option)) continue;
    std::size_t attached = words[i].begin + row.option.size();
    if (attached < words[i].end) {
      // A long option only takes its value after "=", so that "--username" is not "--user" and a name.
      if (text[attached] == '=') {
        ++attached;
      } else if (row.option.starts_with("--")) {
        continue;
      }
      if (row.value == ToolValue::attached_or_next || row.value == ToolValue::attached ||
          row.option.size() == 2 || text[attached - 1] == '=') {
        if (auto secret = tool_secret(text, attached, words[i].end, row.value)) add(found, *secret);
      }
      return;
    }
    if (row.value == ToolValue::attached) return;
    if (i + 1 < words.size() && !words[i + 1].new_line) {
      const char first = text[words[i + 1].begin];
      if (first != '-' && !is_shell_operator_char(first)) {
        if (auto secret = tool_secret(text, words[i + 1].begin, words[i + 1].end, row.value)) {
          add(found, *secret);
        }
      }
    }
    return;
  }
}

void mask_tool_options(std::string_view text, Found& found) {
  const std::vector<Word> words = words_of(text);
  std::string tool;
  HtpasswdArguments htpasswd;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = text.substr(words[i].begin, words[i].end - words[i].begin);
    if (words[i].new_line || std::all_of(word.begin(), word.end(), is_shell_operator_char)) {
      tool.clear();
      if (!words[i].new_line) continue;
    }
    const std::string_view program = program_name(word);
    if (is_known_tool(program) && !word.starts_with('-')) {
      tool = std::string(program);
      htpasswd = HtpasswdArguments{};
      continue;
    }
    if (program == "login" && lists(kRegistryClients, tool)) {
      tool += "-login";
      continue;
    }
    if (tool == "htpasswd") {
      if (htpasswd.is_password(word)) {
        if (auto secret = tool_secret(text, words[i].begin, words[i].end, ToolValue::attached))
          add(found, *secret);
      }
      continue;
    }
    mask_option_value(text, words, i, tool, found);
  }
}

// ---- URLs ----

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

// "user:password@host", with or without a scheme in front, and "scheme://token@host" when the user
// part is a long mix of letters and digits (an access token used as the user name).
void mask_url_credentials(std::string_view text, Found& found) {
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
    "api.telegram.org/bot",      "api.telegram.org/file/bot",
};
// A path segment after which the rest of a URL's path is a webhook's secret, on any host.
constexpr std::string_view kWebhookSegments[] = {"hooks", "webhooks", "webhook", "webhookb2"};

void mask_webhook_paths(std::string_view text, Found& found) {
  for (std::string_view marker : kWebhookMarkers) {
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
      const std::size_t begin = at + marker.size();
      add(found, Span{begin, url_end(text, begin)});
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
        add(found, Span{next + 1, end});
        break;
      }
      segment = next < end ? next : std::string_view::npos;
    }
    at = std::max(at, end > 3 ? end - 3 : at);
  }
}

// ---- private keys ----

void mask_private_key_blocks(std::string_view text, Found& found) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    const std::size_t label_end = text.find("-----", at + kBegin.size());
    if (label_end == std::string_view::npos || label_end - at > 80) continue;
    if (text.substr(at, label_end - at).find("PRIVATE KEY") == std::string_view::npos) continue;
    std::size_t body = label_end + 5;
    std::size_t end = text.find("-----END", body);
    if (end == std::string_view::npos) end = text.size();
    while (body < end && is_ascii_space(text[body])) ++body;
    std::size_t last = end;
    while (last > body && is_ascii_space(text[last - 1])) --last;
    add(found, Span{body, last});
    at = end == text.size() ? end - 1 : end;
  }
}

// ---- tokens known by their shape ----

enum class Body { base64url, dotted, hex, upper_digits };

bool in_body(Body body, char c) {
  switch (body) {
    case Body::base64url:
      return is_base64url_char(c);
    case Body::dotted:
      return is_base64url_char(c) || c == '.';
    case Body::hex:
      return is_hex_digit(c);
    case Body::upper_digits:
      return is_ascii_upper(c) || is_ascii_digit(c);
  }
  return false;
}

struct TokenPrefix {
  std::string_view prefix;
  std::size_t min_body;  // shorter ones are ordinary words ("sk-short")
  Body body;
};

// Prefixes that issuers put in front of their tokens, so that a token is known on sight.
constexpr TokenPrefix kTokenPrefixes[] = {
    {"ghp_", 10, Body::base64url},
    {"gho_", 10, Body::base64url},
    {"ghu_", 10, Body::base64url},
    {"ghs_", 10, Body::base64url},
    {"ghr_", 10, Body::base64url},
    {"github_pat_", 10, Body::base64url},
    {"glpat-", 10, Body::base64url},
    {"gldt-", 10, Body::base64url},
    {"glrt-", 10, Body::base64url},
    {"glptt-", 10, Body::base64url},
    {"glcbt-", 10, Body::base64url},
    {"glsoat-", 10, Body::base64url},
    {"GR1348941", 10, Body::base64url},
    {"xapp-", 10, Body::base64url},
    {"sk_live_", 10, Body::base64url},
    {"sk_test_", 10, Body::base64url},
    {"rk_live_", 10, Body::base64url},
    {"rk_test_", 10, Body::base64url},
    {"whsec_", 10, Body::base64url},
    {"sk-", 10, Body::base64url},
    {"AIza", 30, Body::base64url},
    {"ya29.", 20, Body::dotted},
    {"GOCSPX-", 10, Body::base64url},
    {"npm_", 20, Body::base64url},
    {"pypi-", 30, Body::base64url},
    {"hf_", 20, Body::base64url},
    {"shpat_", 20, Body::hex},
    {"shpss_", 20, Body::hex},
    {"shpca_", 20, Body::hex},
    {"shppa_", 20, Body::hex},
    {"dop_v1_", 40, Body::hex},
    {"doo_v1_", 40, Body::hex},
    {"dor_v1_", 40, Body::hex},
    {"dp.pt.", 20, Body::base64url},
    {"dp.st.", 20, Body::base64url},
    {"dapi", 32, Body::hex},
    {"lin_api_", 20, Body::base64url},
    {"PMAK-", 20, Body::base64url},
    {"glc_", 20, Body::base64url},
    {"glsa_", 20, Body::base64url},
    {"NRAK-", 20, Body::base64url},
    {"HRKU-", 20, Body::base64url},
    {"hvs.", 20, Body::base64url},
    {"hvb.", 20, Body::base64url},
    {"AGE-SECRET-KEY-1", 20, Body::base64url},
    {"sntrys_", 20, Body::dotted},
    {"sntryu_", 20, Body::base64url},
    {"sq0atp-", 20, Body::base64url},
    {"sq0csp-", 20, Body::base64url},
    {"sbp_", 20, Body::base64url},
    {"nfp_", 20, Body::base64url},
    {"pul-", 20, Body::hex},
    {"ntn_", 20, Body::base64url},
    {"ATATT3", 20, Body::dotted},
    {"SG.", 20, Body::dotted},
    {"sk.eyJ", 20, Body::dotted},
    {"key-", 32, Body::hex},
};

constexpr std::string_view kAwsKeyPrefixes[] = {"AKIA", "ASIA", "ABIA", "ACCA", "AGPA", "AIDA",
                                                "AROA", "AIPA", "ANPA", "ANVA", "APKA"};

// A JSON web token: three base64url parts, the first two of them JSON objects ("eyJ").
std::size_t json_web_token_at(std::string_view text, std::size_t at) {
  if (text.substr(at, 3) != "eyJ") return 0;
  const std::size_t header_end = run_end(text, at, is_base64url_char);
  if (header_end >= text.size() || text[header_end] != '.') return 0;
  const std::size_t claims_end = run_end(text, header_end + 1, is_base64url_char);
  if (claims_end == header_end + 1 || claims_end >= text.size() || text[claims_end] != '.') return 0;
  return run_end(text, claims_end + 1, is_base64url_char) - at;
}

// A bot token of the chat service: the bot's number, ":", and 30 or more base64url characters.
std::size_t bot_token_at(std::string_view text, std::size_t at) {
  const std::size_t digits = run_end(text, at, is_ascii_digit);
  if (digits - at < 8 || digits - at > 10 || digits >= text.size() || text[digits] != ':') return 0;
  const std::size_t end = run_end(text, digits + 1, is_base64url_char);
  return end - digits - 1 >= 30 ? end - at : 0;
}

std::size_t known_token_at(std::string_view text, std::size_t at) {
  if (const std::size_t length = json_web_token_at(text, at)) return length;
  if (const std::size_t length = bot_token_at(text, at)) return length;
  const std::string_view rest = text.substr(at);
  for (std::string_view prefix : kAwsKeyPrefixes) {
    if (!rest.starts_with(prefix)) continue;
    const std::size_t end = run_end(text, at + 4, [](char c) { return in_body(Body::upper_digits, c); });
    if (end - at == 20 && (end == text.size() || !is_ascii_alphanumeric(text[end]))) return 20;
  }
  std::size_t best = 0;
  // Slack's tokens: "xox", a letter for the kind, "-".
  if (rest.size() >= 5 && rest.starts_with("xox") && is_ascii_letter(rest[3]) && rest[4] == '-') {
    const std::size_t end = run_end(text, at + 5, is_base64url_char);
    if (end - at - 5 >= 10) best = end - at;
  }
  for (const TokenPrefix& token : kTokenPrefixes) {
    if (!rest.starts_with(token.prefix)) continue;
    std::size_t end = at + token.prefix.size();
    while (end < text.size() && in_body(token.body, text[end])) ++end;
    if (end - at - token.prefix.size() >= token.min_body) best = std::max(best, end - at);
  }
  return best;
}

void mask_known_tokens(std::string_view text, Found& found) {
  std::size_t at = 0;
  while (at < text.size()) {
    // A token starts a word.
    if (at > 0 && (is_base64url_char(text[at - 1]) || text[at - 1] == '.')) {
      ++at;
      continue;
    }
    if (const std::size_t length = known_token_at(text, at)) {
      add(found, Span{at, at + length});
      at += length;
    } else {
      ++at;
    }
  }
}

// ---- long random runs ----

bool is_run_char(char c) {
  return is_ascii_alphanumeric(c) || c == '+' || c == '/' || c == '-' || c == '_' || c == '=';
}

// Whether a run of 32 or more token characters reads as a random secret rather than as an identifier
// people use: a hash or a UUID (hex digits and hyphens), a path, a name of words joined by "-" or "_",
// or a long word in camel case.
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
  const bool base64_marks = run.find_first_of("/+") != std::string_view::npos;
  if (digits <= 3 && vowels * 4 >= letters && !base64_marks) return false;
  if (run.find('/') != std::string_view::npos) {
    const char before = begin > 0 ? text[begin - 1] : ' ';
    const bool extension = end + 1 < text.size() && text[end] == '.' && is_ascii_alphanumeric(text[end + 1]);
    if (run.starts_with('/') || before == '.' || before == '~' || extension) return false;
  }
  return true;
}

void mask_random_runs(std::string_view text, Found& found) {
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

constexpr SecretRule kRules[] = {
    {"secret name and its value", mask_named_values},
    {"credential option of a tool", mask_tool_options},
    {"credentials in a URL", mask_url_credentials},
    {"webhook URL", mask_webhook_paths},
    {"private key block", mask_private_key_blocks},
    {"token known by its shape", mask_known_tokens},
    {"long random run", mask_random_runs},
};

}  // namespace zentravo::device_link::secret_rule_set

namespace zentravo::device_link {

std::span<const SecretRule> secret_rules() {
  return secret_rule_set::kRules;
}

std::string mask_secrets(std::string_view text) {
  std::vector<secret_scan::Span> found;
  for (const SecretRule& rule : secret_rules()) rule.find(text, found);
  // A span with no letter or digit in it is already masked (or was never a secret).
  std::erase_if(found, [&](const secret_scan::Span& span) {
    return !secret_scan::has_alphanumeric(text.substr(span.begin, span.end - span.begin));
  });
  if (found.empty()) return std::string(text);
  std::sort(found.begin(), found.end(),
            [](const secret_scan::Span& a, const secret_scan::Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t end = found[i].end;
    std::size_t j = i + 1;
    while (j < found.size() && found[j].begin <= end) end = std::max(end, found[j++].end);
    out.append(text.substr(copied, found[i].begin - copied));
    out.append(kMaskedSecret);
    copied = end;
    i = j;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace zentravo::device_link
