// RSA keys and self-signed certificates made with OpenSSL for tests.
// Link OpenSSL::Crypto to use it.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace telvar::testsupport {

using PKey = std::shared_ptr<EVP_PKEY>;

inline PKey GenerateRsaKey(int bits = 2048) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (k == nullptr) throw std::runtime_error("RSA key generation failed");
  return PKey(k, EVP_PKEY_free);
}

// One 2048-bit key per test process: generating keys is slow.
inline PKey SharedRsaKey() {
  static PKey k = GenerateRsaKey();
  return k;
}

inline std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// "-----BEGIN RSA PRIVATE KEY-----" (PKCS #1), optionally encrypted the
// legacy way with AES-256-CBC under passphrase.
inline std::string Pkcs1Pem(EVP_PKEY* k, const std::string& passphrase = "") {
  BIO* b = BIO_new(BIO_s_mem());
  const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  PEM_write_bio_PrivateKey_traditional(b, k, cipher,
                                       passphrase.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase.data())),
                                       static_cast<int>(passphrase.size()), nullptr, nullptr);
  return bioText(b);
}

// "-----BEGIN PRIVATE KEY-----" (PKCS #8, unencrypted).
inline std::string Pkcs8Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b);
}

inline std::string PublicKeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  return bioText(b);
}

// A self-signed certificate for commonName (also its subjectAltName when it
// is an IP address or a DNS name).
inline std::string SelfSignedCertPem(EVP_PKEY* k, const std::string& commonName, const std::string& altName = "") {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, k);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (!altName.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altName.c_str());
    if (ext) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(x, k, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  X509_free(x);
  return bioText(b);
}

}  // namespace telvar::testsupport
