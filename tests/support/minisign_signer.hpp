#pragma once
// A minisign key made at test time with OpenSSL's Ed25519, writing the public-key file and signature
// files in minisign's format, so update tests sign their own packages and no key lives in the repository.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base64.hpp"

namespace zentravo::testing {

class MinisignTestKey {
 public:
  MinisignTestKey() {
    std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
      throw std::runtime_error("test minisign key: keygen");
    key_.reset(key);
    if (RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) != 1)
      throw std::runtime_error("test minisign key: key id");
  }

  const std::array<unsigned char, 8>& key_id() const { return key_id_; }

  // The two-line public-key file.
  std::string public_key_file() const {
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size) != 1)
      throw std::runtime_error("test minisign key: public key");
    std::string blob = "Ed" + bytes(key_id_) + bytes(raw);
    return "untrusted comment: minisign public key\n" + encode_base64(blob) + "\n";
  }
  // The form the updater's settings carry: Base64 of the public-key file.
  std::string public_key_setting() const { return encode_base64(public_key_file()); }

  // The four-line signature file of `file`: prehashed ("ED", over its BLAKE2b-512 digest) or legacy
  // ("Ed", over its bytes).
  std::string sign(std::string_view file, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:package") const {
    const std::string message = prehashed ? blake2b512(file) : std::string(file);
    const std::string signature = ed25519(message);
    const std::string comment_signature = ed25519(signature + std::string(trusted_comment));
    return "untrusted comment: signature from a test key\n" +
           encode_base64(std::string(prehashed ? "ED" : "Ed") + bytes(key_id_) + signature) + "\n" +
           "trusted comment: " + std::string(trusted_comment) + "\n" + encode_base64(comment_signature) +
           "\n";
  }
  // The form the update feed carries: Base64 of the signature file.
  std::string signature_setting(std::string_view file, bool prehashed = true) const {
    return encode_base64(sign(file, prehashed));
  }

  static std::string blake2b512(std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    std::array<unsigned char, 64> digest{};
    unsigned int size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1)
      throw std::runtime_error("test minisign key: BLAKE2b-512");
    return bytes(digest);
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };

  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& raw) {
    return std::string(reinterpret_cast<const char*>(raw.data()), N);
  }

  std::string ed25519(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    std::array<unsigned char, 64> signature{};
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("test minisign key: sign");
    return bytes(signature);
  }

  std::unique_ptr<EVP_PKEY, Free> key_;
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace zentravo::testing
