/*
 * Completes a content-security policy for one page load by adding the nonce and the script hashes
 * to the sources that govern scripts. The policy text is split at semicolons into directives, each
 * a name with its sources, and then written out again in the same order with normalised spacing.
 * The parsed pieces are views into the caller's policy string, and text is copied only when the
 * result is rendered.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/webview_host.hpp"

namespace zentravo::platform {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of blanks and never yields an empty word, so trailing blanks add nothing. The
// words are views into `s`.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Directive names are compared without regard to ASCII case, independent of the locale, so
// "Script-Src" is found as "script-src".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Borrows from the policy text, which must outlive it. A directive without values has an empty
// source list.
struct Directive {
  std::string_view name;
  std::vector<std::string_view> sources;
};

// An extra source the directive already lists is not repeated. The comparison is exact, since
// nonces and hashes are case-sensitive.
std::string render(const Directive& d, const std::vector<std::string>& extra) {
  std::string out(d.name);
  for (auto s : d.sources) (out += ' ') += s;
  for (const auto& s : extra) {
    if (std::find(d.sources.begin(), d.sources.end(), s) == d.sources.end()) (out += ' ') += s;
  }
  return out;
}

}  // namespace

std::string complete_content_security_policy(const std::string& policy,
                                             const std::vector<std::string>& script_hashes,
                                             const std::string& nonce) {
  std::vector<Directive> directives;
  std::string_view rest(policy);
  while (!rest.empty()) {
    const auto cut = rest.find(';');
    const auto piece = trim(rest.substr(0, cut));
    // Without a further semicolon this was the last piece, and the emptied rest ends the loop.
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    auto words = tokens(piece);
    // Skips the empty pieces left by ";;" or a closing semicolon.
    if (words.empty()) continue;
    directives.push_back({words.front(), {words.begin() + 1, words.end()}});
  }

  std::vector<std::string> extra;
  if (!nonce.empty()) extra.push_back("'nonce-" + nonce + "'");
  extra.insert(extra.end(), script_hashes.begin(), script_hashes.end());

  // Only the first of repeated directives counts for the web view, so only it is completed.
  auto find = [&](std::string_view name) {
    return std::find_if(directives.begin(), directives.end(),
                        [&](const Directive& d) { return same_name(d.name, name); });
  };
  // These iterators point into `directives`, which must not change from here on.
  const auto script = find("script-src");
  const auto fallback = find("default-src");

  std::string out;
  auto append = [&](std::string text) {
    if (!out.empty()) out += "; ";
    out += text;
  };
  for (auto it = directives.begin(); it != directives.end(); ++it) {
    append(it == script ? render(*it, extra) : render(*it, {}));
  }
  // Without "script-src" scripts fall back to "default-src"; a new "script-src" repeats its sources so
  // the added nonce and hashes widen nothing else. With neither directive scripts are unrestricted, and
  // adding sources would only narrow them.
  if (script == directives.end() && fallback != directives.end() && !extra.empty()) {
    // With nonce "abc" and no hashes, "default-src 'self'" becomes "default-src 'self'; script-src
    // 'self' 'nonce-abc'".
    append(render(Directive{"script-src", fallback->sources}, extra));
  }
  return out;
}

}  // namespace zentravo::platform
