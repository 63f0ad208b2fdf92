#pragma once
// Cryptographically strong random bytes from OpenSSL's generator (seeded from the kernel). There is no
// fallback: when the generator fails the process aborts, because every caller (UUIDs, nonces, tokens)
// would otherwise hand out guessable values.
//
// Thread affinity: any thread.
#include <cstddef>
#include <span>

namespace zentravo {

void fill_random_bytes(std::span<unsigned char> out);

}  // namespace zentravo
