#include "device_link/secret_rules.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <memory>

#include "common/base64.hpp"
#include "device_link/privacy_filter.hpp"
#include "device_link/secret_names.hpp"
#include "device_link/secret_rule_parts.hpp"

// The rules and their helpers live in a namespace of their own: the build joins several sources into one
// unit, where unnamed namespaces would meet.
namespace zentravo::device_link::secret_rule_set {

using namespace secret_scan;

// "Basic" is followed by Base64 of "user:password".
bool encodes_user_and_password(std::string_view value) {
  const auto decoded = decode_base64(value);
  return decoded && decoded->find(':') != std::string::npos;
}

bool reads_as_token(std::string_view value) {
  return reads_as_value(value);
}

// In a sentence ("user alice password reset"), a word that says something about the password is none.
bool reads_as_netrc_password(std::string_view value) {
  return !describes_a_secret(value);
}

// A key in a URL's path: letters and digits mixed, and not a commit or a content hash (hex longer than
// a 128-bit key).
bool reads_as_path_key(std::string_view value) {
  const bool digit = std::any_of(value.begin(), value.end(), is_ascii_digit);
  const bool letter = std::any_of(value.begin(), value.end(), is_ascii_letter);
  const bool hex = std::all_of(value.begin(), value.end(), is_hex_digit);
  return digit && letter && (!hex || value.size() == 32);
}

// Issuers' prefixes, by what follows them: base64url of at least 10, 20 or 30 characters, dotted
// base64url, or hex.
#define ZENTRAVO_TOKEN_PREFIXES                                                                              \
  R"(\b(?:(?:gh[pousr]_|github_pat_|glpat-|gldt-|glrt-|glptt-|glcbt-|glsoat-|GR1348941|xapp-|[sr]k_live_|)"  \
  R"([sr]k_test_|whsec_|sk-|GOCSPX-)[A-Za-z0-9_\-]{10,})"                                                    \
  R"(|(?:npm_|hf_|dp\.pt\.|dp\.st\.|lin_api_|PMAK-|glc_|glsa_|NRAK-|HRKU-|hv[sbr]\.|AGE-SECRET-KEY-1|)"      \
  R"(sntryu_|sq0atp-|sq0csp-|sbp_|nfp_|ntn_)[A-Za-z0-9_\-]{20,})"                                            \
  R"(|(?:AIza|pypi-)[A-Za-z0-9_\-]{30,})"                                                                    \
  R"(|(?:ya29\.|sntrys_|ATATT3|SG\.|sk\.eyJ)[A-Za-z0-9_\-.]{20,})"                                           \
  R"(|(?:shp(?:at|ss|ca|pa)_[0-9a-fA-F]{20,}|do[por]_v1_[0-9a-f]{40,}|dapi[0-9a-f]{32,}|pul-[0-9a-f]{20,}))" \
  R"(|key-[0-9a-f]{32,}))"

constexpr SecretRule kRules[] = {
    {.name = "secret name and its value", .find = mask_named_values},
    {.name = "credential option of a tool", .find = mask_tool_options},
    {.name = "credentials before a host", .find = mask_url_credentials},
    {.name = "webhook URL", .find = mask_webhook_paths},
    {.name = "long random run", .find = mask_random_runs},
    {.name = "private key block", .find = mask_private_key_blocks},
    {.name = "token known by its issuer's prefix", .pattern = ZENTRAVO_TOKEN_PREFIXES},
    {.name = "cloud access key id",
     .pattern = R"(\b(?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|APKA)[A-Z0-9]{16}\b)"},
    {.name = "JSON web token", .pattern = R"(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)"},
    {.name = "chat bot token", .pattern = R"(\b\d{8,10}:[A-Za-z0-9_\-]{30,})"},
    {.name = "chat workspace token", .pattern = R"(\bxox[a-zA-Z]-[A-Za-z0-9\-]{10,})"},
    {.name = "vault token of the older form", .pattern = R"(\bs\.[A-Za-z0-9]{24}\b)"},
    {.name = "messaging service key", .pattern = R"(\b(?:SK|AC)[0-9a-f]{32}\b)"},
    {.name = "directory client secret", .pattern = R"(\b[A-Za-z0-9_~.]{3}\dQ~[A-Za-z0-9_~.\-]{31,34})"},
    {.name = "Basic credential",
     .pattern = R"((?i)\bbasic\s+([A-Za-z0-9+/]{6,}={0,2}))",
     .accept = encodes_user_and_password},
    {.name = "Bearer credential",
     .pattern = R"((?i)\bbearer\s+([A-Za-z0-9._~+/\-]{8,}=*))",
     .accept = reads_as_token},
    {.name = "password of a database user in SQL",
     .pattern =
         R"((?i)\bidentified\s+(?:with\s+\w+\s+)?by\s+(?:password\s+)?(?:'([^'\n]*)|"([^"\n]*)|([^\s'";]+)))"},
    {.name = "password line of a cache server's configuration",
     .pattern =
         R"((?im)(?:^[ \t]*|config\s+set\s+)(?:requirepass|masterauth)[ \t]+(?:'([^'\n]*)|"([^"\n]*)|([^\s'";]+)))"},
    {.name = "user/password@database of a database client",
     .pattern = R"((?i)(?:\b(?:sqlplus|sqlcl|expdp|impdp|exp|imp|rman|sqlldr|dgmgrl)\s+(?:-\S+\s+)*)"
                R"re(|jdbc:oracle:\w+:)"?[\w$#.\-]+/([^\s/"']+)@)re"},
    {.name = "user/password@host:port",
     .pattern = R"((?:^|[\s"'=(:])[\w$#.\-]+/([^\s/"'@:]+)@(?://|[A-Za-z0-9.\-]+:\d))"},
    {.name = "password in a URL",
     .pattern = R"(\b[A-Za-z][A-Za-z0-9+.\-]{1,20}://[^\s/:@"'<>]*:([^\s/"'<>]+)@[A-Za-z0-9\[])"},
    {.name = "password file line (host:port:database:user:password)",
     .pattern = R"((?m)^[A-Za-z0-9.*_\-]+:(?:\d{1,5}|\*):[^\s:]+:[^\s:]+:(\S+)$)"},
    {.name = "netrc password",
     .pattern = R"((?i)\b(?:login|user)\s+\S+\s+password\s+(\S+))",
     .accept = reads_as_netrc_password},
    {.name = "secret in a query or a form body",
     .pattern =
         R"((?i)[?&;](?:x-(?:amz|goog)-(?:signature|credential|security-token)|signature|sig|key|)"
         R"(apikey|api_key|code|auth|access_token|token|secret|client_secret|password|passwd|pass|pwd)=)"
         R"(([^&;\s#"'<>]+))"},
    {.name = "routing key of an alerting service",
     .pattern = R"((?i)routing[_\-]?key["']?\s*[:=]\s*["']?([0-9a-f]{32})\b)"},
    {.name = "key in a URL's path",
     .pattern =
         R"((?i)\bhttps?://[^\s/]+(?:/[^\s/?#"'<>]*)*?/(?:v\d+|keys?|tokens?|api[_\-]?keys?|secrets?)/)"
         R"(([A-Za-z0-9_\-]{16,}))",
     .accept = reads_as_path_key},
};

#undef ZENTRAVO_TOKEN_PREFIXES

// The patterns compiled once: each on its own (to find its places), and all together (to learn in one
// pass which of them match at all).
struct CompiledPatterns {
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  std::vector<const SecretRule*> rules;
  std::unique_ptr<re2::RE2::Set> all;
};

re2::RE2::Options pattern_options() {
  re2::RE2::Options options;
  // Bytes, not UTF-8: a value of any characters is read through, and the automaton stays small.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return options;
}

const CompiledPatterns& compiled_patterns() {
  static const CompiledPatterns compiled = [] {
    CompiledPatterns built;
    built.all = std::make_unique<re2::RE2::Set>(pattern_options(), re2::RE2::UNANCHORED);
    for (const SecretRule& rule : kRules) {
      if (rule.pattern.empty()) continue;
      auto pattern = std::make_unique<re2::RE2>(re2::StringPiece(rule.pattern.data(), rule.pattern.size()),
                                                pattern_options());
      // A pattern that does not compile is a fault of this table, which the tests catch; it finds nothing.
      if (!pattern->ok()) continue;
      if (built.all->Add(re2::StringPiece(rule.pattern.data(), rule.pattern.size()), nullptr) < 0) continue;
      built.patterns.push_back(std::move(pattern));
      built.rules.push_back(&rule);
    }
    if (!built.all->Compile()) built.all.reset();
    return built;
  }();
  return compiled;
}

Span trimmed(std::string_view text, Span span) {
  while (span.begin < span.end && is_ascii_space(text[span.begin])) ++span.begin;
  while (span.end > span.begin && is_ascii_space(text[span.end - 1])) --span.end;
  return span;
}

// Every place of one pattern: each search starts where the last match ended.
void find_pattern(std::string_view text, const re2::RE2& pattern, const SecretRule& rule, Found& found) {
  const re2::StringPiece input(text.data(), text.size());
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(1 + pattern.NumberOfCapturingGroups()));
  std::size_t at = 0;
  while (at <= text.size() && pattern.Match(input, at, text.size(), re2::RE2::UNANCHORED, groups.data(),
                                            static_cast<int>(groups.size()))) {
    // A pattern without groups is a secret as a whole.
    for (std::size_t g = groups.size() == 1 ? 0 : 1; g < groups.size(); ++g) {
      if (groups[g].empty()) continue;
      const auto begin = static_cast<std::size_t>(groups[g].data() - text.data());
      const Span span = trimmed(text, Span{begin, begin + groups[g].size()});
      if (rule.accept && !rule.accept(text.substr(span.begin, span.end - span.begin))) continue;
      add(found, span);
    }
    const auto end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    at = end > at ? end : at + 1;
  }
}

template <typename CloseRun>
void find_patterns(std::string_view text, Found& found, CloseRun close_run) {
  const CompiledPatterns& compiled = compiled_patterns();
  std::vector<int> matching;
  bool all = !compiled.all;
  if (compiled.all) {
    re2::RE2::Set::ErrorInfo error{};
    const bool any = compiled.all->Match(re2::StringPiece(text.data(), text.size()), &matching, &error);
    // When the one pass runs out of memory, every pattern is run on its own; each is still linear.
    if (!any && error.kind != re2::RE2::Set::kNoError) all = true;
  }
  if (all) {
    matching.clear();
    for (std::size_t i = 0; i < compiled.patterns.size(); ++i) matching.push_back(static_cast<int>(i));
  }
  for (int index : matching) {
    const auto i = static_cast<std::size_t>(index);
    find_pattern(text, *compiled.patterns[i], *compiled.rules[i], found);
    close_run();
  }
}

}  // namespace zentravo::device_link::secret_rule_set

namespace zentravo::device_link {

std::span<const SecretRule> secret_rules() {
  return secret_rule_set::kRules;
}

std::string mask_secrets(std::string_view text) {
  using secret_scan::Span;
  // The list of spans is kept for the next call on the same thread: a text dense with secrets has many,
  // and fresh memory for them each time costs more than finding them. The texts that leave are cut to
  // their bound first, which keeps the list small; one grown past a million spans is let go.
  thread_local std::vector<Span> found;
  if (found.capacity() > (std::size_t{1} << 20)) std::vector<Span>().swap(found);
  found.clear();
  // Each rule's spans come in the order of the text (a scanner reads forward, a pattern's searches too);
  // the rules' runs are merged rather than sorted as one.
  std::vector<std::size_t> runs{0};
  auto close_run = [&] {
    const auto begin = found.begin() + static_cast<std::ptrdiff_t>(runs.back());
    auto by_begin = [](const Span& a, const Span& b) { return a.begin < b.begin; };
    if (!std::is_sorted(begin, found.end(), by_begin)) std::sort(begin, found.end(), by_begin);
    if (found.size() > runs.back()) runs.push_back(found.size());
  };
  for (const SecretRule& rule : secret_rules()) {
    if (!rule.find) continue;
    rule.find(text, found);
    close_run();
  }
  secret_rule_set::find_patterns(text, found, close_run);
  // A span with no letter or digit in it is already masked (or was never a secret).
  auto shows_nothing = [&](const Span& span) {
    return !secret_scan::has_alphanumeric(text.substr(span.begin, span.end - span.begin));
  };
  if (found.empty()) return std::string(text);
  for (std::size_t width = 1; width + 1 < runs.size(); width *= 2) {
    for (std::size_t i = 0; i + width + 1 < runs.size(); i += 2 * width) {
      const std::size_t last = std::min(i + 2 * width, runs.size() - 1);
      std::inplace_merge(found.begin() + static_cast<std::ptrdiff_t>(runs[i]),
                         found.begin() + static_cast<std::ptrdiff_t>(runs[i + width]),
                         found.begin() + static_cast<std::ptrdiff_t>(runs[last]),
                         [](const Span& a, const Span& b) { return a.begin < b.begin; });
    }
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < found.size();) {
    if (shows_nothing(found[i])) {
      ++i;
      continue;
    }
    std::size_t end = found[i].end;
    std::size_t j = i + 1;
    while (j < found.size() && found[j].begin <= end) {
      if (!shows_nothing(found[j])) end = std::max(end, found[j].end);
      ++j;
    }
    out.append(text.substr(copied, found[i].begin - copied));
    out.append(kMaskedSecret);
    copied = end;
    i = j;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace zentravo::device_link
