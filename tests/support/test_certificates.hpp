/*
 * Builds a two-level chain in memory: two fresh P-256 keys, a self-signed root, and a server
 * certificate issued under the root's name and signed with the root's key, all returned as PEM
 * text. Each certificate is filled in, given its extensions and signed last, because the signature
 * covers everything before it. Owning pointers hold the OpenSSL objects, so a failed check can
 * throw and still release them. The root's private key is not returned, so callers cannot sign
 * anything further under that root.
 */
#pragma once
// Certificates made at test time with OpenSSL: a root and a server certificate it signed for the given
// host names, so TLS tests need no key material in the repository.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentravo::testing {

struct TestCertificates {
  std::string root_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};

namespace certificate_detail {

// One deleter overloaded by type, so a single alias can own each kind of OpenSSL object used here.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Parses `value` in OpenSSL's configuration syntax. `issuer` supplies what the authority key
// identifier is taken from; a self-signed certificate passes itself. X509_add_ext stores a copy,
// so the local extension is still freed here.
inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// Returns the certificate unsigned, so that the caller can add extensions first. A null `issuer`
// makes it name itself as issuer.
inline Owned<X509> make_certificate(EVP_PKEY* key, long serial, const std::string& common_name, X509* issuer,
                                    EVP_PKEY* issuer_key) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "new certificate");
  // X.509 numbers versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The hour of slack tolerates a verifier whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

inline std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied out before the BIO is freed
  // on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

inline std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted and loads without a prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace certificate_detail

// A fresh root ("Zentravo Test Root") and a server certificate for `dns_names`, valid from an hour ago for
// thirty days.
inline TestCertificates make_test_certificates(const std::vector<std::string>& dns_names) {
  using namespace certificate_detail;
  Owned<EVP_PKEY> root_key(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  check(root_key != nullptr && server_key != nullptr, "key generation");

  auto root = make_certificate(root_key.get(), 1, "Zentravo Test Root", nullptr, nullptr);
  add_extension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to be on the root before the server certificate is built, whose authority key identifier
  // is copied from it.
  add_extension(root.get(), root.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(root.get(), root_key.get(), EVP_sha256()) > 0, "sign root");

  std::string names;
  // The names a.test and b.test give "DNS:a.test,DNS:b.test".
  for (const std::string& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  auto server = make_certificate(server_key.get(), 2, dns_names.empty() ? "server" : dns_names.front(),
                                 root.get(), root_key.get());
  add_extension(server.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), root.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), root.get(), NID_authority_key_identifier, "keyid");
  if (!names.empty()) add_extension(server.get(), root.get(), NID_subject_alt_name, names);
  check(X509_sign(server.get(), root_key.get(), EVP_sha256()) > 0, "sign server certificate");

  return {pem_of(root.get()), pem_of(server.get()), pem_of(server_key.get())};
}

}  // namespace zentravo::testing
