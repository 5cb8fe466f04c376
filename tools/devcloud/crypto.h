// OpenSSL helpers of the local cloud: encodings, digests, RSA keys and
// signatures, PEM in and out. Every failure becomes a telvar::base::Error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "agent/common/base/error.h"
#include "agent/common/ensurefips/openssl_util.h"

namespace telvar::devcloud {

using PKey = ensurefips::PkeyPtr;
using Cert = ensurefips::X509Ptr;

// Standard alphabet with padding.
std::string Base64(std::string_view data);
// URL-safe alphabet without padding (token parts).
std::string Base64Url(std::string_view data);
// Standard alphabet; padding optional, no line breaks.
base::Result<std::string> Base64Decode(std::string_view text);

std::string Sha256(std::string_view data);  // raw digest bytes
std::string Hex(std::string_view bytes);    // lower-case, no separators
// n random bytes from the cryptographic source, as lower-case hex.
std::string RandomHex(size_t n);

base::Result<PKey> GenerateRsa(int bits);
// "RSA PRIVATE KEY" (PKCS #1), the form instance key files usually take.
base::Result<std::string> PrivateKeyPem(EVP_PKEY* key);
// "PUBLIC KEY" (SubjectPublicKeyInfo).
base::Result<std::string> PublicKeyPem(EVP_PKEY* key);
base::Result<std::string> PublicKeyDer(EVP_PKEY* key);
base::Result<PKey> LoadPublicKeyDer(std::string_view der);
base::Result<PKey> LoadPrivateKey(std::string_view pem);
base::Result<PKey> LoadPublicKey(std::string_view pem);
// Bits of an RSA key, 0 for any other kind of key.
int RsaBits(EVP_PKEY* key);

base::Result<Cert> LoadCert(std::string_view pem);
base::Result<Cert> LoadCertDer(std::string_view der);
base::Result<std::string> CertPem(X509* cert);
base::Result<std::string> CertDer(X509* cert);
// SHA-1 of the DER form as 20 lower-case hex pairs joined by ":".
base::Result<std::string> Fingerprint(X509* cert);

// RSA PKCS #1 v1.5 over SHA-256.
base::Result<std::string> SignSha256(EVP_PKEY* key, std::string_view data);
bool VerifySha256(EVP_PKEY* key, std::string_view data, std::string_view signature);

}  // namespace telvar::devcloud
