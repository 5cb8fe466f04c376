// The local cloud's key material: a root CA, the intermediate CA that issues
// instance certificates, the instance's leaf certificate (its subject carries
// the tenancy as "kvx-tenant:<qrn>"), and the key that signs sample packages.
#pragma once

#include <string>
#include <vector>

#include "agent/common/base/error.h"
#include "tools/devcloud/crypto.h"

namespace telvar::devcloud {

struct Identity {
  std::string tenancy;      // tenancy QRN, carried in the leaf certificate
  std::string compartment;  // compartment QRN
  std::string instance;     // instance QRN
};

struct Pki {
  Cert root;
  PKey rootKey;
  Cert intermediate;
  PKey intermediateKey;
  Cert leaf;
  PKey leafKey;
  PKey packageKey;  // signs sample packages and tokens
};

// A fresh chain: root -> intermediate -> leaf for the identity.
base::Result<Pki> GeneratePki(const Identity& id);

// Files under dir: root-ca.pem, intermediate.pem, leaf.pem with their .key
// files, package-signing.key and package-signing.pub.pem.
base::Result<void> SavePki(const Pki& pki, const std::string& dir);
base::Result<Pki> LoadPki(const std::string& dir);

// The tenancy named in a certificate subject ("kvx-tenant:<qrn>"), or "".
std::string TenancyOf(X509* cert);

// Issues a certificate for subjectKey under issuer; with ca set it may issue
// certificates itself. Exposed for tests that need a foreign chain.
struct CertSpec {
  std::string commonName;
  std::vector<std::string> organizationalUnits;
  bool ca = false;
  long validDays = 365;
  // Names a TLS server answers to ("IP:127.0.0.1,DNS:localhost"): the
  // certificate is then for serverAuth instead of clientAuth.
  std::string serverNames = "";
};
base::Result<Cert> IssueCert(const CertSpec& spec, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey);

// A certificate for a TLS server on 127.0.0.1 and localhost, issued by the
// root CA (root-ca.pem is what a client trusts), with its fresh P-256 key.
struct ServerIdentity {
  Cert cert;
  PKey key;
};
base::Result<ServerIdentity> IssueLoopbackServerCert(const Pki& pki);

}  // namespace telvar::devcloud
