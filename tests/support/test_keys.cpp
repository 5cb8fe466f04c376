#include "tests/support/test_keys.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace telvar::testsupport {
namespace {

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

PKey GenerateRsaKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (k == nullptr) throw std::runtime_error("RSA key generation failed");
  return PKey(k, EVP_PKEY_free);
}

PKey SharedRsaKey() {
  static PKey k = GenerateRsaKey();
  return k;
}

std::string Pkcs1Pem(EVP_PKEY* k, const std::string& passphrase) {
  BIO* b = BIO_new(BIO_s_mem());
  const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  PEM_write_bio_PrivateKey_traditional(
      b, k, cipher,
      passphrase.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase.data())),
      static_cast<int>(passphrase.size()), nullptr, nullptr);
  return bioText(b);
}

std::string Pkcs8Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b);
}

std::string PublicKeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  return bioText(b);
}

std::string SelfSignedCertPem(EVP_PKEY* k, const std::string& commonName, const std::string& altName) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, k);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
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

std::string IssueCertPem(EVP_PKEY* subjectKey, const std::vector<std::pair<std::string, std::string>>& subject,
                         X509* issuer, EVP_PKEY* issuerKey, bool ca, const std::string& altName, long serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, subjectKey);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  }
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto addExt = [&](int nid, const char* value) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  addExt(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  addExt(NID_subject_key_identifier, "hash");
  if (ca) addExt(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!altName.empty()) addExt(NID_subject_alt_name, altName.c_str());
  X509_sign(x, issuerKey ? issuerKey : subjectKey, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  X509_free(x);
  return bioText(b);
}

X509Ptr ParseCertPem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return X509Ptr(x, X509_free);
}

std::string Sha1Fingerprint(const std::string& certPem) {
  X509Ptr x = ParseCertPem(certPem);
  if (!x) throw std::runtime_error("not a PEM certificate");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x.get(), EVP_sha1(), md, &n);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; i++) {
    std::snprintf(hex, sizeof(hex), "%02x", md[i]);
    if (i) out += ':';
    out += hex;
  }
  return out;
}

std::string DerBase64(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string out;
  if (PEM_read_bio(b, &name, &header, &data, &len) == 1) {
    out = base64(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(b);
  return out;
}

}  // namespace telvar::testsupport
