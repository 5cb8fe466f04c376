/*
 * Makes a fresh P-256 key with a self-signed certificate for localhost and returns both as PEM
 * text; a second function turns a DER certificate into PEM. The certificate is filled in first and
 * signed last, because the signature covers every field and extension.
 */
#include "tools/host/client_cert.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include "tools/devcloud/crypto.h"

namespace telvar::host {
namespace {

base::Result<void> addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return base::Fail("certificate extension: " + ensurefips::OpensslErrorText());
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_EXTENSION_free(ext);
  return {};
}

}  // namespace

base::Result<ClientCertificate> GenerateClientCertificate() {
  devcloud::PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("generating the client key: " + ensurefips::OpensslErrorText());
  devcloud::Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  // At most 127 bits keeps the serial positive and within 16 bytes, under the 20 that X.509
  // permits.
  BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Starting 30 seconds back lets a peer with a slightly slow clock accept it at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("telvar-host"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // CA:TRUE and keyCertSign let a peer use the certificate as its own trust anchor.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"},
        std::pair{NID_ext_key_usage, "clientAuth,serverAuth"}, std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
    if (auto r = addExtension(cert.get(), nid, value); !r) return base::Fail(r.error());
  }
  // X509_sign returns the signature's length, so 0 is the failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Fail("signing the client certificate: " + ensurefips::OpensslErrorText());
  }
  auto certPem = devcloud::CertPem(cert.get());
  if (!certPem) return base::Fail(certPem.error());
  auto keyPem = devcloud::PrivateKeyPem(key.get());
  if (!keyPem) return base::Fail(keyPem.error());
  return ClientCertificate{*certPem, *keyPem};
}

base::Result<std::string> DerToPem(const std::string& der) {
  auto cert = devcloud::LoadCertDer(der);
  if (!cert) return base::Fail(cert.error());
  return devcloud::CertPem(cert->get());
}

}  // namespace telvar::host
