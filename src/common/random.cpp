/*
 * Fills a span with OpenSSL random bytes, chunk by chunk, and aborts on the first failure.
 */
#include "common/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "common/log.hpp"

namespace zentravo {

void fill_random_bytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a span longer than INT_MAX needs several passes.
    const std::size_t chunk = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      log_problem("random", std::string("the system's random source failed (") + reason + "); stopping");
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

}  // namespace zentravo
