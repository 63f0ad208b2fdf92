#include "common/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zentravo {

void fill_random_bytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    const std::size_t chunk = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      std::fprintf(stderr, "Zentravo: the system's random source failed (%s); stopping\n", reason);
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

}  // namespace zentravo
