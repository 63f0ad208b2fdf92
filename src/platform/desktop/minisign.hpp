#pragma once
// Minisign public keys and signatures, checked with OpenSSL's Ed25519. Update packages are signed this
// way; the configuration carries the public-key file and the update feed carries the signature file.
//
// A public-key file is an "untrusted comment: " line, then the Base64 of the algorithm "Ed", an 8-byte
// key id and the 32-byte Ed25519 key. A signature file is an "untrusted comment: " line, the Base64 of
// the algorithm, the signer's key id and the 64-byte signature, a "trusted comment: " line, and the
// Base64 of a second signature over the first signature followed by the trusted comment's text. The
// algorithm "ED" signs the BLAKE2b-512 digest of the file (so a large file can be hashed as it arrives);
// "Ed", the older form, signs the file's bytes themselves. Both signatures must hold: the trusted
// comment cannot be swapped without the key.
//
// Thread affinity: any thread; everything here is pure apart from OpenSSL's own state.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zentravo::platform {

using MinisignKeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest of the file
  MinisignKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> comment_signature{};
};

// The key id as minisign shows it: the eight bytes read as a little-endian number, in upper-case hex.
std::string minisign_key_id_text(const MinisignKeyId& id);

// The two-line public-key file (a bare key line, as `minisign -P` takes it, is accepted too).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file);
// The four-line signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view file);

// BLAKE2b-512 of data that arrives in pieces.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void add(std::string_view bytes);
  // Ends the hashing; `add` must not be called afterwards.
  std::array<unsigned char, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks `signature` over `file`'s bytes against `key`: the key ids, the file's signature, then the
// trusted comment's. Errors name which check failed.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view file);
// The same for a prehashed signature, given the file's BLAKE2b-512 digest; a legacy signature is refused
// here, since it needs the file itself.
Result<void> verify_minisign_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                                       const std::array<unsigned char, 64>& file_digest);

}  // namespace zentravo::platform
