#include "device_link/secret_names.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "device_link/secret_scan.hpp"

// The lists and their helpers live in a namespace of their own: the build joins several sources into one
// unit, where unnamed namespaces would meet.
namespace zentravo::device_link::secret_words {

using namespace secret_scan;

template <std::size_t N>
bool is_one_of(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// The last word of a name that makes it a secret.
constexpr std::string_view kSecretWords[] = {
    "password",    "passwd",    "passphrase",    "pwd",      "secret",   "token",      "credential",
    "credentials", "creds",     "authorization", "auth",     "cookie",   "apikey",     "privatekey",
    "secretkey",   "accesskey", "bearer",        "mnemonic", "passcode", "signingkey",
};
// A single word that ends with one of these names a secret too ("pgpassword", "authtoken").
constexpr std::string_view kSecretEndings[] = {"password", "passwd", "secret", "token", "apikey"};
// Words after the secret word that still mean the secret itself ("PASSWORD_B64", "tokenValue").
constexpr std::string_view kValueWords[] = {
    "value", "b64", "base64", "raw", "plain",   "plaintext", "encoded",
    "enc",   "str", "string", "hex", "literal", "base",
};
// Before "key", a word that makes it no secret: a key that orders, finds or names something.
constexpr std::string_view kPlainKeyWords[] = {
    "primary", "foreign", "sort",     "partition", "cache",   "idempotency", "public", "pub",
    "unique",  "hot",     "lookup",   "map",       "hash",    "row",         "index",  "shard",
    "group",   "routing", "ordering", "object",    "query",   "route",       "event",  "storage",
    "i18n",    "item",    "list",     "dedupe",    "dedup",   "composite",   "range",  "column",
    "field",   "table",   "record",   "entry",     "message", "label",       "react",  "translation",
};
// In a sentence, the word before a plain "key" that makes it a secret ("API key: x").
constexpr std::string_view kSecretKeyWords[] = {
    "api",     "access", "secret", "private", "license", "licence",
    "signing", "ssh",    "master", "client",  "deploy",  "encryption",
};
constexpr std::string_view kAuthorizationSchemes[] = {
    "basic", "bearer", "token", "digest", "negotiate", "ntlm", "apikey", "key", "sso-key",
};
constexpr std::string_view kLinkingWords[] = {"is", "was", "are", "were", "be", "=", ":", "to"};
// The words of a sentence that carry no value of their own: articles, pronouns, conjunctions,
// prepositions, adverbs and the commonest verbs.
constexpr std::string_view kGrammarWords[] = {
    "the",   "a",  "an",  "this", "that", "it",   "and",  "or",   "if",     "when",  "as",  "to",
    "for",   "of", "in",  "on",   "with", "from", "by",   "at",   "not",    "again", "now", "here",
    "there", "is", "was", "are",  "be",   "has",  "have", "must", "should", "will",  "can", "used",
};
// What a message says about a setting rather than its value ("token expired", "password required").
constexpr std::string_view kSettingWords[] = {
    "missing", "required", "set",     "unset",   "empty",   "variable", "value",
    "field",   "changed",  "expired", "expires", "invalid", "reset",    "rotation",
    "rotated", "refresh",  "manager", "prompt",  "file",    "handling", "environment",
    "env",     "var",      "length",  "type",    "count",   "limit",    "usage",
};

// What every name of a secret holds somewhere.
constexpr std::string_view kNameParts[] = {"pass", "pw",     "secret", "token",    "auth",   "cred", "cookie",
                                           "key",  "phrase", "pat",    "mnemonic", "bearer", "sig"};
// Words that say what a secret is like rather than what it is ("the password is too short").
constexpr std::string_view kDescribingWords[] = {
    "too",   "very",      "not",       "wrong",     "incorrect",   "correct",  "invalid",   "valid",
    "short", "long",      "weak",      "strong",    "needed",      "optional", "mandatory", "ok",
    "fine",  "good",      "bad",       "same",      "different",   "new",      "old",       "also",
    "still", "already",   "never",     "always",    "only",        "just",     "blank",     "null",
    "none",  "undefined", "nil",       "unknown",   "secret",      "safe",     "unsafe",    "there",
    "stale", "case",      "sensitive", "available", "unavailable", "present",  "absent",    "ready",
    "what",  "where",     "how",       "which",     "who",         "why",      "your",      "my",
    "our",   "their",     "his",       "her",       "its",         "in",       "on",        "at",
    "from",  "for",       "with",      "by",        "of",          "to",       "into",      "about",
};

std::string lower_text(std::string_view text) {
  return ascii_lowercase(text);
}

bool ends_with_secret(const std::string& word) {
  using namespace secret_words;
  return std::any_of(std::begin(kSecretEndings), std::end(kSecretEndings), [&](std::string_view ending) {
    return word.size() > ending.size() && word.ends_with(ending);
  });
}

}  // namespace zentravo::device_link::secret_words

namespace zentravo::device_link {

NameForm name_form(std::string_view name) {
  using namespace secret_words;
  if (name.starts_with('-')) return NameForm::option;
  const bool joined = name.find_first_of("_.") != std::string_view::npos;
  bool lower_seen = false;
  bool camel = false;
  bool any_lower = false;
  for (char c : name) {
    if (is_ascii_lower(c)) lower_seen = any_lower = true;
    if (is_ascii_upper(c) && lower_seen) camel = true;
  }
  const bool all_caps = !any_lower && name.size() > 1;
  return joined || camel || all_caps ? NameForm::identifier : NameForm::prose;
}

bool names_a_secret(std::string_view name, std::string_view previous_word) {
  using namespace secret_words;
  std::vector<std::string> words = name_words(name);
  // Digits and words that only say how the secret is written do not change what it is.
  while (words.size() > 1 && (is_ascii_digit(words.back().front()) || is_one_of(words.back(), kValueWords))) {
    words.pop_back();
  }
  if (words.empty()) return false;
  const std::string& head = words.back();
  const NameForm form = name_form(name);
  // "Auth:" heads a line of a summary as often as it names a credential; written as a setting it is one.
  if (head == "auth") return form != NameForm::prose || words.size() > 1;
  if (is_one_of(head, kSecretWords) || ends_with_secret(head)) return true;
  // "pass" alone is a verb in a sentence; as an option or in a longer name ("SMTP_PASS") it is a password.
  if (head == "pass" || head == "pat" || head == "pw") return form != NameForm::prose || words.size() > 1;
  if (head == "phrase")
    return words.size() > 1 && (words[words.size() - 2] == "seed" || words[words.size() - 2] == "recovery");
  if (head != "key") return false;
  if (words.size() > 1) return !is_one_of(words[words.size() - 2], kPlainKeyWords);
  if (form == NameForm::option) return true;
  return is_one_of(lower_text(previous_word), kSecretKeyWords);
}

bool names_an_authorization(std::string_view name) {
  using namespace secret_words;
  const std::vector<std::string> words = name_words(name);
  return !words.empty() && (words.back() == "authorization" || words.back() == "auth");
}

bool is_authorization_scheme(std::string_view word) {
  using namespace secret_words;
  return is_one_of(lower_text(word), kAuthorizationSchemes);
}

bool is_linking_word(std::string_view word) {
  using namespace secret_words;
  return is_one_of(lower_text(word), kLinkingWords);
}

bool names_a_secret_when_assigned(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  return lower == "pass" || lower == "pw" || lower == "auth" || names_a_secret(name);
}

bool may_name_a_secret(std::string_view name) {
  // Every word of a text is asked: most are short, and are lowered on the stack.
  char buffer[64];
  std::string longer;
  std::string_view lower;
  if (name.size() <= sizeof buffer) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      buffer[i] = secret_scan::is_ascii_upper(name[i]) ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    }
    lower = std::string_view(buffer, name.size());
  } else {
    longer = ascii_lowercase(name);
    lower = longer;
  }
  using namespace secret_words;
  return std::any_of(std::begin(kNameParts), std::end(kNameParts),
                     [&](std::string_view part) { return lower.find(part) != std::string_view::npos; });
}

bool describes_a_secret(std::string_view word) {
  using namespace secret_words;
  const std::string lower = lower_text(word);
  if (is_one_of(lower, kDescribingWords) || is_common_word(lower)) return true;
  return lower.size() > 4 && (lower.ends_with("ed") || lower.ends_with("ing") || lower.ends_with("ly"));
}

bool is_common_word(std::string_view word) {
  using namespace secret_words;
  const std::string lower = lower_text(word);
  return is_one_of(lower, kGrammarWords) || is_one_of(lower, kSettingWords);
}

}  // namespace zentravo::device_link
