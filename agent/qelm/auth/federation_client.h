// The exchange of the instance's certificates for a short-lived security
// token at the federation service, and the session key pair that requests
// signed with the token use. The token is renewed when there is none or it
// is within 300 seconds of its expiry; every renewal also makes a new
// session key pair and refreshes the certificates.
//
// Locks: the client's mutex is held through a whole renewal, back-off sleeps
// included, so other tasks needing the token wait for its outcome. A
// retriever's mutex is only ever taken after the client's, never before.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/base/clock.h"
#include "agent/common/base/mutex.h"
#include "agent/common/base/random.h"
#include "agent/qelm/auth/certificate_retriever.h"
#include "agent/qelm/auth/dispatcher_modifier.h"
#include "agent/qelm/auth/jwt.h"
#include "cloudclient/common/client.h"

namespace telvar::auth {

// Environment variable that, when set (even empty), replaces the federation
// service host derived from the region.
inline constexpr const char* kAuthClientRegionURLEnv = "QELM_SDK_AUTH_CLIENT_REGION_URL";

// Attempts at the federation service for one renewal; only answers outside
// 200-299 that the REST layer does not count as errors are tried again.
inline constexpr int kMaxFederationAttempts = 8;

// A renewal whose eighth attempt still brought no token ends with
// "no security token after <n> attempts, last status: <status line>".
inline constexpr const char* kAttemptsExhaustedFormat = "no security token after {} attempts, last status: {}";

class sessionKeySupplier {
 public:
  virtual ~sessionKeySupplier() = default;
  virtual base::Result<void> Refresh() = 0;
  virtual cloudclient::PrivateKey PrivateKey() = 0;
  // PEM "PUBLIC KEY" (SubjectPublicKeyInfo) of the current pair.
  virtual std::string PublicKeyPemRaw() = 0;
};

// RSA key pairs from OpenSSL's random source, held in memory only. Used
// under the federation client's mutex.
class inMemorySessionKeySupplier : public sessionKeySupplier {
 public:
  explicit inMemorySessionKeySupplier(int keySize = 2048) : keySize_(keySize) {}
  base::Result<void> Refresh() override;
  cloudclient::PrivateKey PrivateKey() override { return privateKey_; }
  std::string PublicKeyPemRaw() override { return publicKeyPemRaw_; }

 private:
  int keySize_;
  cloudclient::PrivateKey privateKey_;
  std::string publicKeyPemRaw_;
};

// The session key and the token federation issued for it.
struct federationSession {
  cloudclient::PrivateKey privateKey;
  std::string securityToken;
};

class federationClient {
 public:
  virtual ~federationClient() = default;
  // The session private key, renewing the token first when needed.
  virtual base::Result<cloudclient::PrivateKey> PrivateKey() = 0;
  // The token text, renewing it first when needed.
  virtual base::Result<std::string> SecurityToken() = 0;
  // Both, renewing first when needed, under one hold of the lock: what a
  // signature needs, since every renewal replaces the key.
  virtual base::Result<federationSession> Session() = 0;
  virtual base::Result<nlohmann::json> GetClaim(const std::string& name) = 0;
};

// The federation request body: the certificate texts without framing.
struct X509FederationDetails {
  std::string certificate;                            // "certificate"
  std::string publicKey;                              // "publicKey"
  std::vector<std::string> intermediateCertificates;  // "intermediateCertificates"
};

class x509FederationClient;

// Builds the client; no token is fetched until one is asked for. keys
// defaults to a 2048-bit in-memory supplier. clock dates the requests and
// the token's validity and paces the back-off; random draws its jitter.
base::Result<std::unique_ptr<x509FederationClient>> newX509FederationClient(
    const std::string& region, const std::string& tenancyID,
    std::unique_ptr<x509CertificateRetriever> leafCertificateRetriever,
    std::vector<std::unique_ptr<x509CertificateRetriever>> intermediateCertificateRetrievers,
    const dispatcherModifier& modifier, base::Clock& clock, base::Random& random,
    std::unique_ptr<sessionKeySupplier> keys = nullptr);

// Signs its own requests with the leaf certificate's key under
// "<tenancy>/fed-x509/<fingerprint>" (the KeyProvider side).
class x509FederationClient : public federationClient, public cloudclient::KeyProvider {
 public:
  base::Result<cloudclient::PrivateKey> PrivateKey() override;
  base::Result<std::string> SecurityToken() override;
  base::Result<federationSession> Session() override;
  base::Result<nlohmann::json> GetClaim(const std::string& name) override;

  // "<tenancy>/fed-x509/<fingerprint of the leaf certificate>"; takes only
  // the leaf retriever's lock.
  base::Result<std::string> KeyID() override;
  // The leaf certificate's private key.
  base::Result<cloudclient::PrivateKey> PrivateRSAKey() override;

  const std::string& tenancyID() const { return tenancyID_; }
  const cloudclient::BaseClient& authClient() const { return authClient_; }

 private:
  friend base::Result<std::unique_ptr<x509FederationClient>> newX509FederationClient(
      const std::string& region, const std::string& tenancyID,
      std::unique_ptr<x509CertificateRetriever> leafCertificateRetriever,
      std::vector<std::unique_ptr<x509CertificateRetriever>> intermediateCertificateRetrievers,
      const dispatcherModifier& modifier, base::Clock& clock, base::Random& random,
      std::unique_ptr<sessionKeySupplier> keys);
  x509FederationClient(base::Clock& clock, base::Random& random, std::string tenancyID,
                       std::unique_ptr<sessionKeySupplier> keys,
                       std::unique_ptr<x509CertificateRetriever> leafCertificateRetriever,
                       std::vector<std::unique_ptr<x509CertificateRetriever>> intermediateCertificateRetrievers)
      : clock_(clock),
        random_(random),
        tenancyID_(std::move(tenancyID)),
        leafCertificateRetriever_(std::move(leafCertificateRetriever)),
        intermediateCertificateRetrievers_(std::move(intermediateCertificateRetrievers)),
        sessionKeySupplier_(std::move(keys)) {}

  base::Result<void> renewSecurityTokenIfNotValid() TELVAR_REQUIRES(mux_);
  base::Result<void> renewSecurityToken() TELVAR_REQUIRES(mux_);

  base::Clock& clock_;
  base::Random& random_;
  const std::string tenancyID_;
  const std::unique_ptr<x509CertificateRetriever> leafCertificateRetriever_;
  const std::vector<std::unique_ptr<x509CertificateRetriever>> intermediateCertificateRetrievers_;
  // Held through a whole renewal, back-off sleeps included; taken before a
  // certificate retriever's own.
  base::Mutex mux_;
  // Every renewal replaces the session key.
  const std::unique_ptr<sessionKeySupplier> sessionKeySupplier_ TELVAR_GUARDED_BY(mux_);
  std::unique_ptr<auth::securityToken> securityToken_ TELVAR_GUARDED_BY(mux_);
  cloudclient::BaseClient authClient_;

 public:
  bool doRetry = false;  // set by the creator; the back-off above applies regardless
};

}  // namespace telvar::auth
