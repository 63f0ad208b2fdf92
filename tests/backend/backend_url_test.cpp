/*
 * Runs texts through `validate_backend_url` and compares the canonical origin or the exact refusal
 * text. Both outcomes share one string column, so the expected text alone tells whether a row is
 * accepted. Several rows break more than one rule and thereby fix which refusal wins.
 */
#include "backend/backend_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentravo::backend {
namespace {

TEST(BackendUrl, AllowsOnlyBareOriginsOfTheListedHosts) {
  struct Case {
    const char* text;
    const char* result;  // the canonical text, or the error
  };
  const Case cases[] = {
      {"http://localhost:3000", "http://localhost:3000/"},
      {"  http://localhost:3000/ ", "http://localhost:3000/"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787/"},
      {"http://[::1]:9000", "http://[::1]:9000/"},
      {"https://zentravo.com", "https://zentravo.com/"},
      {"https://ZENTRAVO.com:443/", "https://zentravo.com/"},
      {"HTTPS://api.Zentravo.com", "https://api.zentravo.com/"},
      {"https://a.b.vercel.app", "https://a.b.vercel.app/"},
      {"", "backend URL is required"},
      {" \t", "backend URL is required"},
      {"http://localhost\n", "http://localhost/" /* trimmed: the LF is white space */},
      {"http://local\nhost", "backend URL is invalid"},
      {"not a url", "backend URL is invalid"},
      {"https://zentravo.com:99999", "backend URL is invalid"},
      {"https://zentravo.com/?",
       "backend URL must be an origin without credentials, path, query, or fragment"},
      {"https://zentravo.com#",
       "backend URL must be an origin without credentials, path, query, or fragment"},
      {"https://user@zentravo.com",
       "backend URL must be an origin without credentials, path, query, or fragment"},
      {"https://:pw@zentravo.com",
       "backend URL must be an origin without credentials, path, query, or fragment"},
      {"https://zentravo.com/api",
       "backend URL must be an origin without credentials, path, query, or fragment"},
      {"file:///etc/passwd", "backend URL must be an origin without credentials, path, query, or fragment"},
      {"mailto:x", "backend URL must be an origin without credentials, path, query, or fragment"},
      {"https://", "backend URL host is missing"},
      {"http://0.0.0.0", "backend URL is outside the desktop allowlist"},
      {"http://127.0.0.2", "backend URL is outside the desktop allowlist"},
      {"http://zentravo.com", "backend URL is outside the desktop allowlist"},
      {"ftp://localhost", "backend URL is outside the desktop allowlist"},
      {"https://vercel.app", "backend URL is outside the desktop allowlist"},
      {"https://evilzentravo.com", "backend URL is outside the desktop allowlist"},
      {"https://zentravo.com.evil.net", "backend URL is outside the desktop allowlist"},
      {"http://[::2]", "backend URL is outside the desktop allowlist"},
  };
  for (const auto& c : cases) {
    auto r = validate_backend_url(c.text);
    // Both arms give a string, so this compares contents, not the table's pointer.
    EXPECT_EQ(r ? *r : r.error().text, c.result) << c.text;
  }
  // 2,048 characters at most.
  EXPECT_EQ(validate_backend_url("https://" + std::string(2030, 'a') + ".zentravo.com").error().text,
            "backend URL is invalid");
}

}  // namespace
}  // namespace zentravo::backend
