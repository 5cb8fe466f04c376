// The TLS proof: a server context under the policy, with a throw-away
// certificate, is shown hand-made client hellos through memory BIOs. Nothing
// touches the network.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "agent/common/ensurefips/ensurefips.h"
#include "agent/common/ensurefips/openssl_util.h"
#include "agent/common/ensurefips/tls_policy.h"

namespace telvar::ensurefips {
namespace {

using SslCtxPtr = OpensslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpensslPtr<SSL, SSL_free>;

constexpr uint16_t kTls12 = 0x0303;
constexpr uint16_t kSecp256r1 = 23;
constexpr uint8_t kUncompressedPoints = 0;

// The suites the proof offers, one per hello.
constexpr uint16_t kRsa3desEdeCbcSha = 0x000A;          // never compiled into Debian's OpenSSL
constexpr uint16_t kEcdheRsaChacha20Poly1305 = 0xCCA8;  // present, but not FIPS-approved
constexpr uint16_t kEcdheRsaAes128GcmSha256 = 0xC02F;   // approved

std::string drainErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

void put8(std::vector<uint8_t>& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
void put16(std::vector<uint8_t>& b, unsigned v) {
  put8(b, v >> 8);
  put8(b, v & 0xff);
}
void put24(std::vector<uint8_t>& b, unsigned v) {
  put8(b, v >> 16);
  put16(b, v & 0xffff);
}
void extension(std::vector<uint8_t>& b, unsigned type, const std::vector<uint8_t>& body) {
  put16(b, type);
  put16(b, static_cast<unsigned>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
}

// A TLS 1.2 client hello offering exactly one suite, only P-256 and only
// uncompressed points. withSignatureAlgorithms adds RSA/SHA-256 signatures,
// which an ECDHE-RSA suite needs to be servable at all.
base::Result<std::vector<uint8_t>> clientHello(uint16_t suite, bool withSignatureAlgorithms) {
  std::vector<uint8_t> body;
  put16(body, kTls12);
  uint8_t random[32];
  if (RAND_bytes(random, sizeof(random)) != 1) return base::Fail("client random: " + drainErrors());
  body.insert(body.end(), random, random + sizeof(random));
  put8(body, 0);  // no session id
  put16(body, 2);
  put16(body, suite);
  put8(body, 1);  // compression methods: null only
  put8(body, 0);

  std::vector<uint8_t> ext;
  extension(ext, 10, {0x00, 0x02, 0x00, kSecp256r1});  // supported_groups
  extension(ext, 11, {0x01, kUncompressedPoints});     // ec_point_formats
  if (withSignatureAlgorithms) {
    // rsa_pss_rsae_sha256, rsa_pkcs1_sha256
    extension(ext, 13, {0x00, 0x04, 0x08, 0x04, 0x04, 0x01});
  }
  extension(ext, 43, {0x02, kTls12 >> 8, kTls12 & 0xff});  // supported_versions
  put16(body, static_cast<unsigned>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());

  std::vector<uint8_t> handshake;
  put8(handshake, 1);  // client_hello
  put24(handshake, static_cast<unsigned>(body.size()));
  handshake.insert(handshake.end(), body.begin(), body.end());

  std::vector<uint8_t> record;
  put8(record, 22);  // handshake
  put16(record, 0x0301);
  put16(record, static_cast<unsigned>(handshake.size()));
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

struct Answer {
  bool served = false;
  std::string suite;  // the served suite's standard name
  bool noSharedCipher = false;
  std::string error;  // the refusal, when not served
};

// Whether the server context would answer hello with a server hello.
base::Result<Answer> ask(SSL_CTX* ctx, const std::vector<uint8_t>& hello) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return base::Fail("new TLS session: " + drainErrors());
  BioPtr in(BIO_new(BIO_s_mem()));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return base::Fail("memory BIO: " + drainErrors());
  BIO_write(in.get(), hello.data(), static_cast<int>(hello.size()));
  SSL_set_bio(ssl.get(), in.release(), out.release());  // ssl owns both now
  SSL_set_accept_state(ssl.get());

  int rc = SSL_do_handshake(ssl.get());
  Answer answer;
  if (rc <= 0 && SSL_get_error(ssl.get(), rc) == SSL_ERROR_WANT_READ) {
    // The server hello and the rest of the server's flight are out; it now
    // waits for the client's key exchange.
    const SSL_CIPHER* c = SSL_get_pending_cipher(ssl.get());
    if (c == nullptr) c = SSL_get_current_cipher(ssl.get());
    answer.served = true;
    answer.suite = c != nullptr ? SSL_CIPHER_standard_name(c) : "unknown";
    return answer;
  }
  unsigned long e = ERR_peek_error();
  answer.noSharedCipher = ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_NO_SHARED_CIPHER;
  answer.error = drainErrors();
  return answer;
}

std::string suiteName(uint16_t id) {
  switch (id) {
    case kRsa3desEdeCbcSha:
      return "TLS_RSA_WITH_3DES_EDE_CBC_SHA";
    case kEcdheRsaChacha20Poly1305:
      return "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    case kEcdheRsaAes128GcmSha256:
      return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
  }
  return fmt::format("0x{:04X}", id);
}

base::Result<PkeyPtr> throwAwayKey() {
  // OpenSSL's FIPS provider neither makes nor signs with RSA keys below 2048
  // bits; elsewhere the small key keeps start-up quick.
  unsigned bits = LoadFipsProviderIfInstalled().active ? 2048 : 1024;
  PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(kctx.get(), 2) != 1 || EVP_PKEY_generate(kctx.get(), &key) != 1) {
    return base::Fail("failed to generate test key: " + drainErrors());
  }
  return PkeyPtr(key);
}

// A self-signed certificate for key from an otherwise empty template.
base::Result<X509Ptr> selfSigned(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) == nullptr || X509_set_pubkey(cert.get(), key) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return base::Fail("failed to create test certificate: " + drainErrors());
  }
  return cert;
}

// The certificate and key as PEM blocks (the key as a PKCS #1 RSA private
// key), loaded back into ctx.
base::Result<void> loadThroughPem(SSL_CTX* ctx, X509* cert, EVP_PKEY* key) {
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509(pem.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey_traditional(pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail("failed to encode test certificate: " + drainErrors());
  }
  X509Ptr loadedCert(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
  PkeyPtr loadedKey(PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr));
  if (!loadedCert || !loadedKey) return base::Fail("failed to load test certificate: " + drainErrors());
  if (SSL_CTX_use_certificate(ctx, loadedCert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, loadedKey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return base::Fail("failed to use test certificate: " + drainErrors());
  }
  return {};
}

}  // namespace

base::Result<std::string> ProveTlsPolicy(const TlsPolicyFunc& policy) {
  ERR_clear_error();
  auto key = throwAwayKey();
  if (!key) return base::Fail(key.error());
  auto cert = selfSigned(key->get());
  if (!cert) return base::Fail(cert.error());

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return base::Fail("failed to create test TLS context: " + drainErrors());
  if (auto r = policy(ctx.get()); !r) {
    return base::Failf("unable to verify fips mode, could not apply the TLS policy: {}", r.error());
  }
  // Lets the small throw-away key be used; suites, versions and groups stay
  // as the policy set them.
  SSL_CTX_set_security_level(ctx.get(), 1);
  if (auto r = loadThroughPem(ctx.get(), cert->get(), key->get()); !r) return base::Fail(r.error());

  // Neither non-approved suite may be served. The 3DES hello alone proves
  // nothing here, as this OpenSSL has no 3DES suites to refuse.
  struct Probe {
    uint16_t suite;
    bool signatureAlgorithms;
  };
  for (Probe probe : {Probe{kRsa3desEdeCbcSha, false}, Probe{kEcdheRsaChacha20Poly1305, true}}) {
    auto hello = clientHello(probe.suite, probe.signatureAlgorithms);
    if (!hello) return base::Failf("unable to verify fips mode, received other error: {}", hello.error());
    auto answer = ask(ctx.get(), *hello);
    if (!answer) return base::Failf("unable to verify fips mode, received other error: {}", answer.error());
    if (answer->served) return base::Failf("cipher suite {} was allowed - we're not in FIPS mode!", answer->suite);
    if (!answer->noSharedCipher) {
      return base::Failf("unable to verify fips mode, received other error: {}", answer->error);
    }
  }

  // And the policy must still serve an approved suite, or the refusals above
  // only show that TLS does not work at all.
  auto hello = clientHello(kEcdheRsaAes128GcmSha256, true);
  if (!hello) return base::Failf("unable to verify fips mode, received other error: {}", hello.error());
  auto answer = ask(ctx.get(), *hello);
  if (!answer) return base::Failf("unable to verify fips mode, received other error: {}", answer.error());
  if (!answer->served) {
    return base::Failf("unable to verify fips mode, approved cipher suite {} was refused: {}",
                       suiteName(kEcdheRsaAes128GcmSha256), answer->error);
  }
  if (answer->suite != suiteName(kEcdheRsaAes128GcmSha256)) {
    return base::Failf("unable to verify fips mode, offered {} but {} was served", suiteName(kEcdheRsaAes128GcmSha256),
                       answer->suite);
  }
  return fmt::format("{} and {} refused, {} served", suiteName(kRsa3desEdeCbcSha), suiteName(kEcdheRsaChacha20Poly1305),
                     answer->suite);
}

}  // namespace telvar::ensurefips
