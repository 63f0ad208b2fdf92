// The rule that knows the credential options of common tools: database shells, registry logins, HTTP
// clients, archivers, key tools, publishing tools and secret-setting commands, whose option values are
// secrets whatever the option is called.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "device_link/secret_rule_parts.hpp"

namespace zentravo::device_link::secret_rule_set {

using namespace secret_scan;

namespace tool_parts {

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
    {"http https xh xhs httpie", "-a", ToolValue::user_colon},
    {"http https xh xhs httpie", "--auth", ToolValue::user_colon},
    {"curl", "-b", ToolValue::attached_or_next},
    {"gh-secret", "--body", ToolValue::attached_or_next},
    {"gh-secret", "-b", ToolValue::attached_or_next},
    {"cargo-login", "", ToolValue::attached_or_next},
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

// Every program the table names, looked up at once for each word.
const std::unordered_set<std::string_view>& known_tools() {
  static const std::unordered_set<std::string_view> tools = [] {
    std::unordered_set<std::string_view> names{"htpasswd", "gh", "cargo"};
    auto add_list = [&](std::string_view list) {
      while (!list.empty()) {
        const std::size_t space = list.find(' ');
        names.insert(list.substr(0, space));
        if (space == std::string_view::npos) break;
        list.remove_prefix(space + 1);
      }
    };
    for (const ToolOption& row : kToolOptions) {
      if (row.tools != "*") add_list(row.tools);
    }
    add_list(kRegistryClients);
    return names;
  }();
  return tools;
}

bool is_known_tool(std::string_view name) {
  return !name.empty() && known_tools().contains(name);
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
    return credential_value(text, begin, ValueReach::word, true);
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

// The word that begins at or after `at`; none at the end of the text.
std::optional<Word> word_at(std::string_view text, std::size_t at) {
  bool new_line = false;
  while (at < text.size() && is_ascii_space(text[at])) {
    new_line = new_line || text[at] == '\n';
    ++at;
  }
  if (at >= text.size()) return std::nullopt;
  return Word{at, word_end(text, at), new_line};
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
void mask_option_value(std::string_view text, const Word& current, const std::optional<Word>& next,
                       std::string_view tool, Found& found) {
  const std::string_view word = text.substr(current.begin, current.end - current.begin);
  // Every option but a first argument's row begins with "-".
  if (!word.starts_with('-') && tool != "cargo-login") return;
  for (const ToolOption& row : kToolOptions) {
    if (row.tools != "*" && !lists(row.tools, tool)) continue;
    if (!word.starts_with(row.option)) continue;
    // A row without an option takes the first argument that is no option ("cargo login TOKEN").
    if (row.option.empty() && word.starts_with('-')) continue;
    std::size_t attached = current.begin + row.option.size();
    if (attached < current.end) {
      // A long option only takes its value after "=", so that "--username" is not "--user" and a name.
      if (text[attached] == '=') {
        ++attached;
      } else if (row.option.starts_with("--")) {
        continue;
      }
      if (row.value == ToolValue::attached_or_next || row.value == ToolValue::attached ||
          row.option.size() == 2 || text[attached - 1] == '=') {
        if (auto secret = tool_secret(text, attached, current.end, row.value)) add(found, *secret);
      }
      return;
    }
    if (row.value == ToolValue::attached) return;
    if (next && !next->new_line) {
      const char first = text[next->begin];
      if (first != '-' && !is_shell_operator_char(first)) {
        if (auto secret = tool_secret(text, next->begin, next->end, row.value)) {
          add(found, *secret);
        }
      }
    }
    return;
  }
}

}  // namespace tool_parts

void mask_tool_options(std::string_view text, Found& found) {
  using namespace tool_parts;
  std::string tool;
  HtpasswdArguments htpasswd;
  // Each word is read once, with the next one ahead for an option's value.
  std::optional<Word> next = word_at(text, 0);
  while (next) {
    const Word current = *next;
    next = word_at(text, current.end);
    const std::string_view word = text.substr(current.begin, current.end - current.begin);
    if (current.new_line || std::all_of(word.begin(), word.end(), is_shell_operator_char)) {
      tool.clear();
      if (!current.new_line) continue;
    }
    const std::string_view program = program_name(word);
    if (is_known_tool(program) && !word.starts_with('-')) {
      tool = std::string(program);
      htpasswd = HtpasswdArguments{};
      continue;
    }
    if (program == "login" && (lists(kRegistryClients, tool) || tool == "cargo")) {
      tool += "-login";
      continue;
    }
    if (program == "secret" && tool == "gh") {
      tool = "gh-secret";
      continue;
    }
    if (tool == "htpasswd") {
      if (htpasswd.is_password(word)) {
        if (auto secret = tool_secret(text, current.begin, current.end, ToolValue::attached))
          add(found, *secret);
      }
      continue;
    }
    mask_option_value(text, current, next, tool, found);
  }
}

}  // namespace zentravo::device_link::secret_rule_set
