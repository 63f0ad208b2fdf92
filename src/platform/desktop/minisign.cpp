/*
 * Reads minisign public keys and signatures from their text form and checks Ed25519 signatures
 * with OpenSSL. Both parsers split the text into lines, decode the Base64 and cut the bytes into
 * fixed fields, so the verifiers work on fields of known size. A signature covers either the
 * message itself or its BLAKE2b-512 digest, and the parsed `prehashed` flag decides which. Both
 * public verifiers end in the same checks: key id, message signature, then the signature over the
 * trusted comment. A caller that reads a file in pieces can feed the hash class and pass the
 * finished digest on.
 */
#include "platform/desktop/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/base64.hpp"
#include "common/unique_handle.hpp"

namespace zentravo::platform {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The file's lines without their line ends ("\n" or "\r\n"); blank lines at the end are dropped.
std::vector<std::string_view> lines_of(std::string_view file) {
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    const auto end = file.find('\n');
    std::string_view line = file.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The last line has no line end: `end + 1` would wrap to 0 here, remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    file.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// `from` must hold at least N bytes, as nothing is checked here; the parsers compare the decoded
// length first.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

using Pkey = UniqueHandle<EVP_PKEY, EVP_PKEY_free>;
using MdCtx = UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

bool ed25519_verify(const MinisignPublicKey& key, const std::array<unsigned char, 64>& signature,
                    std::string_view message) {
  const Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return false;
  const MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must stay null.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL may report errors with values other than 0, so only exactly 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The id only tells which key was used and gives a clearer error than a failed match; the proof is
// the signature check that follows.
Result<void> check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (key.key_id == signature.key_id) return {};
  return fail("the signature was made with another key (key id " + minisign_key_id_text(signature.key_id) +
              ", expected " + minisign_key_id_text(key.key_id) + ")");
}

// The signed text is the 64 raw signature bytes followed directly by the comment, which ties the
// comment to this one signature: it can't be moved to another.
Result<void> check_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()),
                          signature.signature.size());
  signed_part += signature.trusted_comment;
  if (!ed25519_verify(key, signature.comment_signature, signed_part))
    return fail("the trusted comment is not signed by the key");
  return {};
}

Result<void> verify_signed_message(const MinisignPublicKey& key, const MinisignSignature& signature,
                                   std::string_view message) {
  if (auto same = check_key_id(key, signature); !same) return same;
  if (!ed25519_verify(key, signature.signature, message))
    return fail("the signature does not match the file");
  return check_trusted_comment(key, signature);
}

}  // namespace

// Walks the bytes from last to first, since the id is stored little-endian: an id stored as 01 00
// 00 00 00 00 00 AB prints as "AB00000000000001".
std::string minisign_key_id_text(const MinisignKeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0x0F];
  }
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file) {
  const auto lines = lines_of(file);
  std::string_view key_line;
  // A bare key line without its comment is accepted too.
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];
  } else {
    return fail("invalid minisign public key: expected a comment line and a key line");
  }
  auto bytes = decode_base64(key_line);
  if (!bytes) return fail("invalid minisign public key: the key line is not Base64");
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
  if (bytes->size() != 42) return fail("invalid minisign public key: the key has the wrong length");
  if (bytes->compare(0, 2, "Ed") != 0) return fail("invalid minisign public key: unknown algorithm");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() != 4) return fail("invalid minisign signature: expected four lines");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return fail("invalid minisign signature: the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix))
    return fail("invalid minisign signature: the third line is not a trusted comment");
  auto bytes = decode_base64(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!bytes || bytes->size() != 74)
    return fail("invalid minisign signature: the signature line is not a Base64 signature");
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  // The case of the second letter matters: "ED" signs the digest, "Ed" the whole file.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail("invalid minisign signature: unknown algorithm");
  }
  copy_bytes(signature.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*bytes).substr(10, 64));
  // Kept exactly as written, trailing spaces included, because these bytes are signed.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto comment = decode_base64(lines[3]);
  if (!comment || comment->size() != 64)
    return fail("invalid minisign signature: the comment signature is not a Base64 signature");
  copy_bytes(signature.comment_signature, *comment);
  return signature;
}

struct Blake2b512::State {
  MdCtx ctx{EVP_MD_CTX_new()};
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  // Only a broken OpenSSL lacks the digest: that is a programming error, not a bad package.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_blake2b512(), nullptr) != 1)
    throw std::runtime_error("OpenSSL has no BLAKE2b-512");
}

Blake2b512::~Blake2b512() = default;

void Blake2b512::add(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

// Ends the hash: nothing may be added afterwards.
std::array<unsigned char, 64> Blake2b512::finish() {
  std::array<unsigned char, 64> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &size);
  return digest;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view file) {
  if (!signature.prehashed) return verify_signed_message(key, signature, file);
  Blake2b512 hash;
  hash.add(file);
  return verify_minisign_prehashed(key, signature, hash.finish());
}

Result<void> verify_minisign_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                                       const std::array<unsigned char, 64>& file_digest) {
  // The digest can't stand in for the file here, because a legacy signature was made over the
  // file's own bytes.
  if (!signature.prehashed) return fail("a legacy minisign signature needs the whole file");
  return verify_signed_message(
      key, signature,
      std::string_view(reinterpret_cast<const char*>(file_digest.data()), file_digest.size()));
}

}  // namespace zentravo::platform
