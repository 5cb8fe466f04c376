/*
 * Creates, stores and reloads the certificate chain and keys of the local cloud. GeneratePki makes
 * the keys first and then issues root, intermediate and leaf in that order, each signed with the
 * key of the one above. IssueCert does the work for the whole chain and for the loopback server
 * certificate, which hangs directly from the root. SavePki and LoadPki must agree on file names,
 * and TenancyOf reads back the subject attribute that GeneratePki puts into the leaf.
 */
#include "tools/devcloud/pki.h"

#include <filesystem>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include "agent/common/base/io.h"

namespace telvar::devcloud {
namespace {

// Written by GeneratePki and searched for by TenancyOf, so both sides change together.
constexpr std::string_view kTenantPrefix = "kvx-tenant:";

// Adds one extension given in OpenSSL's configuration syntax, such as "critical,CA:TRUE". Without
// an issuer the certificate counts as its own, as a self-signed root requires.
base::Result<void> addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so a value has to be complete in itself and cannot
  // refer to a section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return base::Fail("certificate extension: " + ensurefips::OpensslErrorText());
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail("certificate extension: " + ensurefips::OpensslErrorText());
  return {};
}

// Mode 0600 keeps private keys readable by their owner only.
base::Result<void> writeSecret(const std::string& path, const std::string& text) {
  return base::WriteFile(path, text, 0600);
}

}  // namespace

// Fills in a certificate and signs it as the last step. With issuer null it is self-signed, and
// issuerKey must then be the subject's own key.
base::Result<Cert> IssueCert(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);

  BIGNUM* serial = BN_new();
  // At most 127 random bits, so the serial stays positive and fits in 16 bytes.
  BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);

  // Starts five minutes in the past, so a client whose clock runs slightly behind still accepts a
  // new certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.validDays * 24 * 3600);

  // Points into the certificate, so entries added to it change the subject directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& value) {
    // The first -1 takes the value up to its NUL, the second appends the entry, and 0 starts a new
    // name component, so repeated OU entries stay separate and in order.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
  };
  add("O", "telvar devcloud");
  for (const auto& ou : spec.organizationalUnits) add("OU", ou);
  add("CN", spec.commonName);
  // Has to follow the add calls: a root copies its own subject here, and it must already be
  // complete.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subjectKey);

  if (auto r = addExtension(cert.get(), issuer, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE"); !r) {
    return base::Fail(r.error());
  }
  const char* usage = spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment";
  if (auto r = addExtension(cert.get(), issuer, NID_key_usage, usage); !r) return base::Fail(r.error());
  // A CA gets no extended key usage. For the others, serverNames decides: empty gives a client
  // certificate, anything else a server one.
  if (!spec.ca) {
    const char* purpose = spec.serverNames.empty() ? "clientAuth" : "serverAuth";
    if (auto r = addExtension(cert.get(), issuer, NID_ext_key_usage, purpose); !r) return base::Fail(r.error());
  }
  if (!spec.serverNames.empty()) {
    if (auto r = addExtension(cert.get(), issuer, NID_subject_alt_name, spec.serverNames.c_str()); !r) {
      return base::Fail(r.error());
    }
  }
  // "hash" is computed from the certificate's public key, so the key must be set before this.
  if (auto r = addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash"); !r) return base::Fail(r.error());

  // The signature covers everything set above, so nothing may change afterwards. X509_sign returns
  // the signature's size, and 0 means failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0)
    return base::Fail("signing a certificate: " + ensurefips::OpensslErrorText());
  return cert;
}

// Any failure ends the whole run with its error, so a caller never gets a partly filled Pki.
base::Result<Pki> GeneratePki(const Identity& id) {
  Pki pki;
  auto key = [](PKey& out) -> base::Result<void> {
    auto k = GenerateRsa(2048);
    if (!k) return base::Fail(k.error());
    out = std::move(*k);
    return {};
  };
  for (PKey* k : {&pki.rootKey, &pki.intermediateKey, &pki.leafKey, &pki.packageKey}) {
    if (auto r = key(*k); !r) return base::Fail(r.error());
  }
  // The lifetimes shrink down the chain, 3650, 1825 and 365 days, so an issuer outlasts what it
  // signs when all are made together.
  auto root = IssueCert({"devcloud root CA", {}, true, 3650}, pki.rootKey.get(), nullptr, pki.rootKey.get());
  if (!root) return base::Fail(root.error());
  pki.root = std::move(*root);
  auto inter = IssueCert({"devcloud instance identity CA", {}, true, 1825}, pki.intermediateKey.get(), pki.root.get(),
                         pki.rootKey.get());
  if (!inter) return base::Fail(inter.error());
  pki.intermediate = std::move(*inter);
  CertSpec leaf{id.instance, {"kvx-instance:" + id.instance, "kvx-compartment:" + id.compartment}, false, 365};
  // Without a tenancy the leaf carries no tenant attribute at all.
  if (!id.tenancy.empty()) leaf.organizationalUnits.push_back(std::string(kTenantPrefix) + id.tenancy);
  auto l = IssueCert(leaf, pki.leafKey.get(), pki.intermediate.get(), pki.intermediateKey.get());
  if (!l) return base::Fail(l.error());
  pki.leaf = std::move(*l);
  return pki;
}

// The result is neither kept in Pki nor written by SavePki; each call makes a new key and a
// certificate valid for 30 days.
base::Result<ServerIdentity> IssueLoopbackServerCert(const Pki& pki) {
  ServerIdentity id;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return base::Fail("generating a P-256 key: " + ensurefips::OpensslErrorText());
  // From here id owns the key and frees it on every return path.
  id.key.reset(key);
  CertSpec spec{"127.0.0.1", {}, false, 30, "IP:127.0.0.1,DNS:localhost"};
  auto cert = IssueCert(spec, id.key.get(), pki.root.get(), pki.rootKey.get());
  if (!cert) return base::Fail(cert.error());
  id.cert = std::move(*cert);
  return id;
}

base::Result<void> SavePki(const Pki& pki, const std::string& dir) {
  std::error_code ec;
  // A directory that already exists is not an error, so saving again overwrites the files in
  // place.
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("creating " + dir + ": " + ec.message());
  struct Item {
    const char* file;
    base::Result<std::string> text;
    bool secret;
  };
  // All texts are produced before the first write, but their errors are looked at one by one
  // below. If leaf.key fails, the five files before it are already written.
  Item items[] = {
      {"root-ca.pem", CertPem(pki.root.get()), false},
      {"root-ca.key", PrivateKeyPem(pki.rootKey.get()), true},
      {"intermediate.pem", CertPem(pki.intermediate.get()), false},
      {"intermediate.key", PrivateKeyPem(pki.intermediateKey.get()), true},
      {"leaf.pem", CertPem(pki.leaf.get()), false},
      {"leaf.key", PrivateKeyPem(pki.leafKey.get()), true},
      {"package-signing.key", PrivateKeyPem(pki.packageKey.get()), true},
      {"package-signing.pub.pem", PublicKeyPem(pki.packageKey.get()), false},
  };
  for (auto& item : items) {
    if (!item.text) return base::Fail(item.text.error());
    std::string path = dir + "/" + item.file;
    auto r = item.secret ? writeSecret(path, *item.text) : base::WriteFile(path, *item.text, 0644);
    if (!r) return base::Fail(r.error());
  }
  return {};
}

// Reads the certificates and private keys SavePki wrote. The public package key file is not
// needed, since the private key contains it.
base::Result<Pki> LoadPki(const std::string& dir) {
  Pki pki;
  auto cert = [&](const char* file, Cert& out) -> base::Result<void> {
    auto text = base::ReadFile(dir + "/" + file);
    if (!text) return base::Fail(text.error());
    auto c = LoadCert(*text);
    // Adds the file name to the parsing error, so the message shows which of the files is bad.
    if (!c) return base::Fail(base::Error(std::string(file) + ": " + c.error().message()));
    out = std::move(*c);
    return {};
  };
  auto key = [&](const char* file, PKey& out) -> base::Result<void> {
    auto text = base::ReadFile(dir + "/" + file);
    if (!text) return base::Fail(text.error());
    auto k = LoadPrivateKey(*text);
    if (!k) return base::Fail(base::Error(std::string(file) + ": " + k.error().message()));
    out = std::move(*k);
    return {};
  };
  // The list is built in full before the loop starts, so every file is tried, in order, and the
  // first error in that order is returned.
  for (auto r :
       {cert("root-ca.pem", pki.root), key("root-ca.key", pki.rootKey), cert("intermediate.pem", pki.intermediate),
        key("intermediate.key", pki.intermediateKey), cert("leaf.pem", pki.leaf), key("leaf.key", pki.leafKey),
        key("package-signing.key", pki.packageKey)}) {
    if (!r) return base::Fail(r.error());
  }
  return pki;
}

// Looks at all subject entries, whatever their field, and returns the first match:
// "kvx-tenant:abc" gives "abc".
std::string TenancyOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    // Built with an explicit length, because ASN.1 strings may hold NUL bytes and need not end
    // with one.
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                      static_cast<size_t>(ASN1_STRING_length(data)));
    if (value.size() > 10 && value.starts_with(kTenantPrefix)) return value.substr(kTenantPrefix.size());
  }
  return "";
}

}  // namespace telvar::devcloud
