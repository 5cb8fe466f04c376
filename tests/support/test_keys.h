// RSA keys and certificates made with OpenSSL for tests, and the encodings
// tests compare against. Failures throw std::runtime_error.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace telvar::testsupport {

using PKey = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;

PKey GenerateRsaKey(int bits = 2048);
// One 2048-bit key per test process: generating keys is slow.
PKey SharedRsaKey();

// "-----BEGIN RSA PRIVATE KEY-----" (PKCS #1), optionally encrypted the
// legacy way with AES-256-CBC under passphrase.
std::string Pkcs1Pem(EVP_PKEY* k, const std::string& passphrase = "");
// "-----BEGIN PRIVATE KEY-----" (PKCS #8, unencrypted).
std::string Pkcs8Pem(EVP_PKEY* k);
std::string PublicKeyPem(EVP_PKEY* k);

// A self-signed certificate for commonName (also its subjectAltName when it
// is an IP address or a DNS name).
std::string SelfSignedCertPem(EVP_PKEY* k, const std::string& commonName, const std::string& altName = "");

// A certificate for subjectKey with the given subject attributes (short
// names such as "CN", "OU"), signed by issuer (self-signed when null).
std::string IssueCertPem(EVP_PKEY* subjectKey, const std::vector<std::pair<std::string, std::string>>& subject,
                         X509* issuer, EVP_PKEY* issuerKey, bool ca, const std::string& altName = "", long serial = 1);

X509Ptr ParseCertPem(const std::string& pem);

// "ab:cd:..." over the certificate's DER bytes.
std::string Sha1Fingerprint(const std::string& certPem);

// The DER of the first PEM block, Base64 on one line (the form the
// federation request carries).
std::string DerBase64(const std::string& pem);

}  // namespace telvar::testsupport
