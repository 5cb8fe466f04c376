#include "tools/devcloud/crypto.h"

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace telvar::devcloud {
namespace {

using ensurefips::BioPtr;
using ensurefips::BioText;
using ensurefips::MemoryBio;

base::Error sslError(const std::string& what) { return base::Error(what + ": " + ensurefips::OpensslErrorText()); }

}  // namespace

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64Url(std::string_view data) {
  std::string s = Base64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string s(text);
  if (s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos) {
    return base::Fail("not base64 text");
  }
  while (s.size() % 4 != 0) s.push_back('=');
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  if (pad > 2) return base::Fail("not base64 text");
  std::string out(3 * (s.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return base::Fail("not base64 text");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  return Hex(bytes);
}

base::Result<PKey> GenerateRsa(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) return base::Fail(sslError("generating an RSA key"));
  return PKey(key);
}

base::Result<std::string> PrivateKeyPem(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
  if (!ctx) return base::Fail(sslError("encoding a private key"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  bool ok = OSSL_ENCODER_to_bio(ctx, bio.get()) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return base::Fail(sslError("encoding a private key"));
  return BioText(bio.get());
}

base::Result<std::string> PublicKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) return base::Fail(sslError("encoding a public key"));
  return BioText(bio.get());
}

base::Result<std::string> PublicKeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n < 0) return base::Fail(sslError("encoding a public key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<PKey> LoadPublicKeyDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return base::Fail(sslError("reading a public key"));
  return PKey(key);
}

base::Result<PKey> LoadPrivateKey(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return base::Fail(sslError("reading a private key"));
  return PKey(key);
}

base::Result<PKey> LoadPublicKey(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return base::Fail(sslError("reading a public key"));
  return PKey(key);
}

int RsaBits(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
  return EVP_PKEY_get_bits(key);
}

base::Result<Cert> LoadCert(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return base::Fail(sslError("reading a certificate"));
  return Cert(cert);
}

base::Result<Cert> LoadCertDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return base::Fail(sslError("reading a certificate"));
  return Cert(cert);
}

base::Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return base::Fail(sslError("encoding a certificate"));
  return BioText(bio.get());
}

base::Result<std::string> CertDer(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n < 0) return base::Fail(sslError("encoding a certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<std::string> Fingerprint(X509* cert) {
  auto der = CertDer(cert);
  if (!der) return base::Fail(der.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der->data(), der->size(), md, &len, EVP_sha1(), nullptr);
  std::string hex = Hex(std::string_view(reinterpret_cast<char*>(md), len));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(hex, i, 2);
  }
  return out;
}

base::Result<std::string> SignSha256(EVP_PKEY* key, std::string_view data) {
  ensurefips::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) {
    return base::Fail(sslError("signing"));
  }
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return base::Fail(sslError("signing"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1) {
    return base::Fail(sslError("signing"));
  }
  sig.resize(len);
  return sig;
}

bool VerifySha256(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  ensurefips::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) {
    ERR_clear_error();
    return false;
  }
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  bool ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace telvar::devcloud
