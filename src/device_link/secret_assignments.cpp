// The rule that finds secret names and their values in every form people write them: "name=value",
// "name = value", "name: value", JSON and YAML members at any depth (YAML block scalars too), subscripts
// and calls ("env['NAME'] = 'v'", "define('NAME', 'v')"), options ("--name value"), and sentences
// ("the password is x").
#include <algorithm>
#include <string>

#include "common/text.hpp"
#include "device_link/secret_names.hpp"
#include "device_link/secret_rule_parts.hpp"

namespace zentravo::device_link::secret_rule_set {

using namespace secret_scan;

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

// A value that names where the secret is rather than holding it: a shell or template variable.
bool refers_to_a_variable(std::string_view value) {
  if (value.size() >= 2 && value[0] == '$' &&
      (value[1] == '{' || value[1] == '(' || is_ascii_letter(value[1]) || value[1] == '_')) {
    return true;
  }
  if (value.starts_with("{{") || value.starts_with("<%")) return true;
  return value.size() >= 3 && value[0] == '%' && is_ascii_letter(value[1]) &&
         value.find('%', 1) != std::string_view::npos;
}

// A type where code declares a secret ("password: string") rather than its value.
bool names_a_type(std::string_view value) {
  while (!value.empty() && (value.back() == ';' || value.back() == ',')) value.remove_suffix(1);
  for (std::string_view type : {"string", "str", "String", "number", "bytes", "int", "any", "None", "null",
                                "undefined", "Option<String>", "SecretStr", "SecretString", "string?"}) {
    if (value == type) return true;
  }
  return false;
}

// Code that computes the value ("form.get('password')", "os.environ[\"TOKEN\"]"): a name, dotted or
// not, and a call or a subscript after it.
bool calls_code(std::string_view value) {
  std::size_t i = 0;
  if (value.empty() || !(is_ascii_letter(value[0]) || value[0] == '_')) return false;
  while (i < value.size() && (is_ascii_alphanumeric(value[i]) || value[i] == '_' || value[i] == '.')) ++i;
  // A name of code is words ("getenv", "form.get"); "hunter2(x)" is more likely a password.
  const std::string_view name = value.substr(0, i);
  const bool words =
      name.find('.') != std::string_view::npos || std::none_of(name.begin(), name.end(), is_ascii_digit);
  return words && i < value.size() && (value[i] == '(' || value[i] == '[');
}

std::optional<Span> credential_value(std::string_view text, std::size_t at, ValueReach reach, bool glued) {
  const std::string_view rest = text.substr(at);
  for (std::string_view source : {"env:", "file:", "fd:", "stdin"}) {
    if (rest.starts_with(source)) return std::nullopt;
  }
  if (rest.starts_with("pass:")) at += 5;
  const Span value = value_at(text, at, reach, glued);
  const std::string_view shown = text.substr(value.begin, value.end - value.begin);
  if (value.end <= value.begin || !has_alphanumeric(shown) || refers_to_a_variable(shown)) {
    return std::nullopt;
  }
  if (!is_quote(text[at]) && (names_a_type(shown) || calls_code(shown))) return std::nullopt;
  return value;
}

namespace assignment_parts {

bool starts_its_line(std::string_view text, std::size_t at) {
  while (at > 0) {
    const char c = text[at - 1];
    if (c == '\n' || c == '\r') return true;
    if (!is_blank(c) && !is_quote(c) && c != '-') return false;
    --at;
  }
  return true;
}

// The blanks that open the line holding `at`, and where that line begins.
std::size_t indent_of_line(std::string_view text, std::size_t at) {
  std::size_t begin = at;
  while (begin > 0 && text[begin - 1] != '\n' && text[begin - 1] != '\r') --begin;
  return skip_blanks(text, begin) - begin;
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

enum class Separator { none, equals, colon, comma };

// Where the value after a secret name at [begin, end) starts, and how it is written.
struct ValueStart {
  Separator separator = Separator::none;
  std::size_t at = 0;
  bool quoted_name = false;  // "name": value, ['name'] = value, define('name', value)
  bool spaced = false;       // blanks stand around the separator, as in a setting file
};

std::optional<ValueStart> find_value_start(std::string_view text, std::size_t begin, std::size_t end) {
  const std::size_t n = text.size();
  std::size_t at = end;
  ValueStart start;
  if (begin > 0 && is_quote(text[begin - 1]) && at < n && text[at] == text[begin - 1]) {
    ++at;
    start.quoted_name = true;
  } else if (begin > 1 && text[begin - 2] == '\\' && is_quote(text[begin - 1]) &&
             text.substr(at, 1) == "\\" && at + 1 < n && text[at + 1] == text[begin - 1]) {
    at += 2;
    start.quoted_name = true;
  }
  if (start.quoted_name && at < n && text[at] == ']') ++at;
  const std::size_t after_name = at;
  at = skip_blanks_and_no_break(text, at);
  start.spaced = at > after_name;
  if (at + 1 < n && text[at] == '\\' && text[at + 1] == '=') ++at;
  if (at < n && text[at] == '=') {
    if (at + 1 < n && text[at + 1] == '=') return std::nullopt;
    start.separator = Separator::equals;
    at += at + 1 < n && text[at + 1] == '>' ? 2 : 1;
  } else if (at < n && text[at] == ':') {
    if (at + 1 < n && text[at + 1] == ':') return std::nullopt;
    if (text.substr(at, 3) == "://") return std::nullopt;
    start.separator = Separator::colon;
    at += at + 1 < n && text[at + 1] == '=' ? 2 : 1;
  } else if (at < n && text[at] == ',' && start.quoted_name) {
    start.separator = Separator::comma;
    ++at;
  }
  if (start.separator == Separator::none && at == after_name) return std::nullopt;
  const std::size_t value = skip_blanks_and_no_break(text, at);
  start.spaced = start.spaced || (start.separator != Separator::none && value > at);
  at = value;
  if (at >= n || is_ascii_space(text[at]) || text[at] == '{' || text[at] == '[') return std::nullopt;
  if (start.separator == Separator::comma && !is_quote(text[at])) return std::nullopt;
  start.at = at;
  return start;
}

// "Authorization: Bearer value": the token after a scheme word. Whether the value was a scheme and its
// token, masked or not there.
std::optional<std::size_t> mask_authorization_token(std::string_view text, std::size_t at, Found& found) {
  const std::size_t n = text.size();
  const std::size_t scheme_end = std::min(word_end(text, at), value_at(text, at, ValueReach::word).end);
  if (!is_authorization_scheme(text.substr(at, scheme_end - at))) return std::nullopt;
  std::size_t reached = scheme_end;
  if (scheme_end < n && is_blank(text[scheme_end])) {
    const std::size_t token = skip_blanks(text, scheme_end);
    if (token < n && !is_ascii_space(text[token])) {
      const Span value = value_at(text, token, ValueReach::word);
      add(found, value);
      reached = std::max(reached, value.end);
    }
  }
  return reached;
}

// "key: |" or "key: >-" and nothing after it: the value is the block of lines below, indented deeper than
// the key's own line.
std::optional<Span> block_scalar(std::string_view text, std::size_t name_begin, std::size_t at) {
  if (text[at] != '|' && text[at] != '>') return std::nullopt;
  std::size_t i = at + 1;
  while (i < text.size() && (text[i] == '-' || text[i] == '+' || is_ascii_digit(text[i]))) ++i;
  i = skip_blanks(text, i);
  if (i < text.size() && text[i] != '\n' && text[i] != '\r') return std::nullopt;
  const std::size_t key_indent = indent_of_line(text, name_begin);
  std::optional<Span> block;
  while (i < text.size()) {
    const std::size_t line = i + (text.substr(i, 2) == "\r\n" ? 2 : 1);
    const std::size_t content = skip_blanks(text, line);
    const std::size_t end = line_end(text, line);
    if (content < end && content - line <= key_indent) break;
    if (content < end) {
      if (!block) block = Span{content, end};
      block->end = end;
    }
    i = end;
  }
  return block;
}

// The value after a separator; where the reading ended.
std::optional<std::size_t> mask_separated_value(std::string_view text, std::size_t begin,
                                                std::string_view name, bool weak, const ValueStart& start,
                                                Found& found) {
  if (start.separator == Separator::colon) {
    if (auto block = block_scalar(text, begin, start.at)) {
      add(found, *block);
      return block->end;
    }
  }
  const char before = begin > 0 ? text[begin - 1] : '\n';
  const bool at_line_start = starts_its_line(text, begin);
  ValueReach reach = ValueReach::word;
  bool glued = false;
  const std::vector<std::string> words = name_words(name);
  if (before == '?' || before == '&' || before == ';') {
    reach = ValueReach::delimited;
  } else if (!words.empty() && words.back() == "cookie") {
    reach = ValueReach::to_quote;
  } else if (start.quoted_name) {
    reach = ValueReach::word;
  } else if (at_line_start && (start.separator == Separator::colon || start.spaced)) {
    reach = ValueReach::line;
  } else {
    glued = true;
  }
  const auto value = credential_value(text, start.at, reach, glued);
  if (!value) return std::nullopt;
  const std::string_view shown = text.substr(value->begin, value->end - value->begin);
  // The shell's working folder is no secret.
  const std::string lower = ascii_lowercase(name);
  if ((lower == "pwd" || lower == "oldpwd") && (shown.starts_with('/') || shown.starts_with('~'))) {
    return std::nullopt;
  }
  // A short name in a sentence ("Auth: fixed the login bug") takes a value only when it reads as one.
  if (weak && start.separator == Separator::colon && !start.quoted_name) {
    const std::size_t next = skip_blanks(text, value->end);
    if (shown.find(' ') != std::string_view::npos || !reads_as_value(shown) ||
        (next < text.size() && text[next] != '\n' && text[next] != '\r')) {
      return std::nullopt;
    }
  }
  add(found, *value);
  return value->end;
}

// No separator: the next word, when it can be the value ("--name value", "password hunter2", "password
// is hunter2").
std::optional<std::size_t> mask_next_word(std::string_view text, std::size_t at, std::string_view name,
                                          Found& found) {
  const std::size_t n = text.size();
  const NameForm form = name_form(name);
  if (form == NameForm::option) {
    if (text[at] == '-' || is_shell_operator_char(text[at])) return std::nullopt;
    if (!name.starts_with("--") && name.size() < 4) return std::nullopt;
    const auto value = credential_value(text, at, ValueReach::word, true);
    if (!value) return std::nullopt;
    add(found, *value);
    return value->end;
  }
  if (is_quote(text[at])) {
    const Span quoted = *quoted_value(text, at);
    add(found, quoted);
    return quoted.end;
  }
  // A dotted name with no separator after it is a file's name ("site.htpasswd alice"), not a setting.
  if (name.find('.') != std::string_view::npos) return std::nullopt;
  std::size_t next_end = word_end(text, at);
  Span core = word_core(text, at, next_end);
  std::string_view word = text.substr(core.begin, core.end - core.begin);
  bool linked = false;
  if (is_linking_word(word)) {
    at = skip_blanks(text, next_end);
    if (at >= n || is_ascii_space(text[at])) return std::nullopt;
    if (is_quote(text[at])) {
      const Span quoted = *quoted_value(text, at);
      add(found, quoted);
      return quoted.end;
    }
    next_end = word_end(text, at);
    core = word_core(text, at, next_end);
    word = text.substr(core.begin, core.end - core.begin);
    linked = true;
  }
  if (word.empty() || word.starts_with('-') || is_shell_operator_char(word.front())) return std::nullopt;
  if (refers_to_a_variable(word)) return std::nullopt;
  // After "is", a plain word is the value too ("the password is bluebirdmeadow"), unless it says what the
  // secret is like.
  const bool plain_value = linked && word.size() >= 6 &&
                           std::all_of(word.begin(), word.end(), is_ascii_letter) &&
                           !describes_a_secret(word);
  if (!reads_as_value(word) && !plain_value) return std::nullopt;
  add(found, core);
  return core.end;
}

}  // namespace assignment_parts

void mask_named_values(std::string_view text, Found& found) {
  using namespace assignment_parts;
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
    if (!may_name_a_secret(name)) continue;
    const bool single_dash = name.size() > 1 && name[0] == '-' && name[1] != '-';
    const bool strong =
        single_dash ? single_dash_option_names_a_secret(name) : names_a_secret(name, previous);
    const bool weak = !strong && !single_dash && names_a_secret_when_assigned(name);
    if (!strong && !weak) continue;
    const auto start = find_value_start(text, begin, end);
    if (!start) continue;
    std::optional<std::size_t> reached;
    if (names_an_authorization(name)) reached = mask_authorization_token(text, start->at, found);
    if (!reached && start->separator != Separator::none) {
      reached = mask_separated_value(text, begin, name, weak, *start, found);
    } else if (!reached && strong) {
      reached = mask_next_word(text, start->at, name, found);
    }
    // What a value covered is not read again for names: it is masked whole.
    if (reached) at = std::max(at, *reached);
  }
}

}  // namespace zentravo::device_link::secret_rule_set
