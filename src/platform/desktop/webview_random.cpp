/*
 * Encodes bytes from OpenSSL's generator as text; a failed draw reaches the caller as an error,
 * never as a weaker or partial string.
 */
#include "platform/desktop/webview_random.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace zentravo::platform {
namespace {

Result<std::vector<unsigned char>> draw(std::size_t bytes) {
  std::vector<unsigned char> out(bytes);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return fail("the system's random source gave no bytes");
  }
  return out;
}

}  // namespace

Result<std::string> random_hex(std::size_t bytes) {
  auto raw = draw(bytes);
  if (!raw) return raw.error();
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : *raw) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

Result<std::string> random_base64(std::size_t bytes) {
  auto raw = draw(bytes);
  if (!raw) return raw.error();
  // Base64 gives four characters for every started group of three bytes: 16 bytes make 4 * 6 = 24.
  std::string out(4 * ((bytes + 2) / 3), '\0');
  // The call also writes a closing NUL, which lands on the string's own terminator and is not
  // counted in `n`.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw->data(),
                                static_cast<int>(raw->size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace zentravo::platform
