/*
 * Creates the plugin's TLS identity and turns it, with the host's certificates, into gRPC server
 * credentials. GenerateServerCertificate yields the key and certificate, LoadKeyPair proves that
 * their PEM text reads back, and TrustPool filters the client certificates; MutualTlsCredentials
 * then combines the results. ApplyTlsPolicyToGrpc stands apart, because it changes process-wide
 * state rather than a value passed along. OpenSSL objects sit in owning pointers, so an early
 * error return frees them.
 */
#include "agent/shared/mtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include <fmt/format.h>

#include "agent/common/ensurefips/openssl_util.h"
#include "agent/common/ensurefips/tls_policy.h"

namespace telvar::shared {
namespace {

// Backdating the start lets a peer whose clock runs up to 30 seconds behind accept a certificate
// made just now.
constexpr long kNotBeforeSkewSeconds = 30;
// 262980 hours are 30 years of 365.25 days, or 946728000 seconds, which still fits a 32-bit long.
constexpr long kValiditySeconds = 262980L * 3600;

using ensurefips::BioPtr;
using ensurefips::OpensslError;
using KeyPtr = ensurefips::PkeyPtr;
using CertPtr = ensurefips::X509Ptr;
using BnPtr = ensurefips::OpensslPtr<BIGNUM, BN_free>;

// Builds one extension from OpenSSL's configuration syntax and appends it. ctx supplies the
// certificates that values such as "hash" are computed from.
base::Result<void> addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return base::Fail(OpensslError(std::string("certificate extension ") + OBJ_nid2sn(nid)));
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(OpensslError(std::string("certificate extension ") + OBJ_nid2sn(nid)));
  return {};
}

}  // namespace

base::Result<ServerCertificate> GenerateServerCertificate() {
  KeyPtr key(EVP_EC_gen("P-521"));
  if (!key) return base::Fail(OpensslError("generate P-521 key"));

  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::Fail(OpensslError("new certificate"));

  // 128 random bits make a repeated serial number between processes very unlikely. BN_bin2bn reads
  // them as unsigned, so the number cannot be negative.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return base::Fail(OpensslError("random serial number"));
  BnPtr bn(BN_bin2bn(serial, sizeof(serial), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return base::Fail(OpensslError("serial number"));

  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kNotBeforeSkewSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr)
    return base::Fail(OpensslError("validity"));

  // This points into the certificate, so the entry is added in place. The issuer is copied from it
  // afterwards and must come second: equal names are what mark the certificate as self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    return base::Fail(OpensslError("subject"));
  // Must precede the extensions, because the subject key identifier is a hash of this public key.
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return base::Fail(OpensslError("public key"));

  X509V3_CTX ctx;
  // ctx starts uninitialised, so its database pointer is cleared explicitly. The values below are
  // literals and need no configuration database.
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {
           // CA:TRUE and keyCertSign belong together: they let a peer that puts this certificate
           // in its trust pool accept it as its own issuer.
           std::pair{NID_basic_constraints, "critical,CA:TRUE"},
           std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
           std::pair{NID_ext_key_usage, "clientAuth,serverAuth"},
           std::pair{NID_subject_alt_name, "DNS:localhost"},
           std::pair{NID_subject_key_identifier, "hash"},
       }) {
    if (auto ok = addExtension(cert.get(), &ctx, nid, value); !ok) return base::Fail(ok.error());
  }

  // Comes after every other change, since the signature covers all the fields set above. X509_sign
  // returns the signature's length, hence the test for a positive value.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) return base::Fail(OpensslError("sign certificate"));

  ServerCertificate out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so it can be loaded again without a passphrase.
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Fail(OpensslError("encode certificate"));
  out.certPem = ensurefips::BioText(certBio.get());
  out.keyPem = ensurefips::BioText(keyBio.get());

  // Given a null pointer, i2d_X509 allocates the buffer itself, and it has to be released with
  // OPENSSL_free. The length is passed to assign because DER may contain zero bytes.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return base::Fail(OpensslError("encode certificate"));
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<void> LoadKeyPair(const ServerCertificate& pair) {
  BioPtr certBio = ensurefips::MemoryBio(pair.certPem);
  BioPtr keyBio = ensurefips::MemoryBio(pair.keyPem);
  if (!certBio || !keyBio) return base::Fail(OpensslError("load key pair"));
  CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Fail(OpensslError("load certificate"));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail(OpensslError("load private key"));
  // Each half can parse and still belong to another pair, so the key's public part is compared
  // with the certificate's.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return base::Fail(OpensslError("private key does not match certificate"));
  return {};
}

std::string TrustPool(const std::string& pem, int& count) {
  count = 0;
  BioPtr in = ensurefips::MemoryBio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  // An allocation failure looks like a text without usable certificates: an empty pool and a count
  // of 0.
  if (!in || !out) return "";
  // Every PEM block is consumed whether or not it parses, so this ends.
  while (true) {
    CertPtr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // Read before the queue is cleared, as this error tells a damaged block from the end of the
      // input.
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      // Stops when no further start line exists or the text is used up. A good, a damaged and
      // another good block thus give a count of 2.
      if (e == 0 || BIO_eof(in.get()) || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE))
        break;
      continue;
    }
    // Counted only once written, so count agrees with the returned text.
    if (PEM_write_bio_X509(out.get(), cert.get()) == 1) ++count;
  }
  // The error queue belongs to the thread, and leftovers from skipped blocks could be reported by
  // a later, unrelated failure.
  ERR_clear_error();
  return ensurefips::BioText(out.get());
}

base::Result<void> ApplyTlsPolicyToGrpc() {
  // gRPC reads this once, when it makes its first TLS context, and hands it to
  // OpenSSL as the TLS 1.2 cipher list.
  ::setenv("GRPC_SSL_CIPHER_SUITES", ensurefips::kTls12Ciphers, 1);

  // gRPC sets no TLS 1.3 suites of its own, and takes no SSL_CTX. OpenSSL
  // applies its "system_default" settings to every context it creates, so the
  // policy goes there. The system configuration is loaded first, or loading it
  // later would replace these settings. Security level 2 is the distribution's
  // default, kept when these settings replace a system-wide section.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // The sections form a chain: openssl_conf names tls_init, which leads through ssl_conf and
  // system_default to the settings in tls_policy.
  std::string text = fmt::format(
      "openssl_conf = tls_init\n"
      "[tls_init]\nssl_conf = tls_ssl\n"
      "[tls_ssl]\nsystem_default = tls_policy\n"
      "[tls_policy]\nMinProtocol = TLSv1.2\nCipherString = {}:@SECLEVEL=2\nCiphersuites = {}\nGroups = {}\n",
      ensurefips::kTls12Ciphers, ensurefips::kTls13Suites, ensurefips::kGroups);
  BioPtr bio = ensurefips::MemoryBio(text);
  ensurefips::OpensslPtr<CONF, NCONF_free> conf(NCONF_new_ex(nullptr, nullptr));
  long line = 0;
  if (!bio || !conf || NCONF_load_bio(conf.get(), bio.get(), &line) <= 0)
    return base::Fail(OpensslError("TLS policy configuration"));
  // The null application name selects the "openssl_conf" entry, and flags of 0 let a rejected
  // setting fail the call.
  if (CONF_modules_load(conf.get(), nullptr, 0) <= 0) return base::Fail(OpensslError("TLS policy configuration"));
  return {};
}

std::shared_ptr<grpc::ServerCredentials> MutualTlsCredentials(const ServerCertificate& cert, const std::string& pool) {
  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = pool;
  // The pair takes the private key first and the certificate second. Both are plain strings, so
  // swapping them would still compile.
  options.pem_key_cert_pairs.push_back({cert.keyPem, cert.certPem});
  return grpc::SslServerCredentials(options);
}

}  // namespace telvar::shared
