/*
 * Trades the instance's leaf and intermediate certificates for a security token and keeps that
 * token together with the session key it was issued for. The public getters lock the client, renew
 * if the token is missing or no longer valid, and then read the result under the same lock. A
 * renewal makes a new key pair, refreshes the certificates, posts them and stores the token. The
 * client is also the key provider for its own request, so KeyID() and PrivateRSAKey() are called
 * back while a renewal holds the lock.
 */
#include "agent/qelm/auth/federation_client.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "agent/common/ensurefips/openssl_util.h"
#include "agent/common/logger/logger.h"
#include "cloudclient/common/client.h"
#include "cloudclient/common/dump.h"
#include "cloudclient/common/http_client.h"
#include "cloudclient/common/log.h"
#include "cloudclient/common/regions.h"
#include "cloudclient/common/signer.h"

namespace telvar::auth {
namespace {

// The body lists its keys in the order the service documents (certificate,
// publicKey, intermediateCertificates), empty ones left out.
std::string federationBody(const X509FederationDetails& d) {
  // ordered_json keeps insertion order; plain nlohmann::json sorts its keys and would put
  // intermediateCertificates before publicKey.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (!d.certificate.empty()) body["certificate"] = d.certificate;
  if (!d.publicKey.empty()) body["publicKey"] = d.publicKey;
  if (!d.intermediateCertificates.empty()) body["intermediateCertificates"] = d.intermediateCertificates;
  return body.dump();
}

cloudclient::HTTPRequest federationRequest(const X509FederationDetails& details, base::Clock& clock) {
  cloudclient::HTTPRequest request = cloudclient::MakeDefaultHTTPRequest("POST", "", clock);
  request.header.Set("Content-Type", "application/json");
  // The body has to be set before Content-Length, which is read from the request's own
  // contentLength and is one of the signed headers.
  request.SetBody(federationBody(details));
  request.header.Set("Content-Length", std::to_string(request.contentLength));
  return request;
}

// The token of a federation answer's JSON body ("" when the answer has no body).
base::Result<std::string> federationToken(cloudclient::HTTPResponse& response) {
  if (!response.body) return std::string();
  auto body = cloudclient::ReadBody(response);
  if (!body) return base::Fail(body.error());
  try {
    // An object without the key gives "", which is left for the token parser to judge. JSON that
    // is not an object, or a token that is not a string, throws and ends in the catch below.
    return nlohmann::json::parse(*body).value("token", std::string());
  } catch (const nlohmann::json::exception& e) {
    // This text travels up into the caller's error message, so it must not repeat the token that
    // was just read.
    return base::Fail(cloudclient::JsonErrorText(e));
  }
}

}  // namespace

base::Result<void> inMemorySessionKeySupplier::Refresh() {
  // The new pair is built in locals and stored only when both halves exist, so a failure leaves
  // the previous private and public key matching each other.
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(keySize_));
  if (raw == nullptr) return base::Failf("failed to generate a new keypair: {}", ensurefips::OpensslErrorText());
  cloudclient::PrivateKey key(raw, EVP_PKEY_free);

  ensurefips::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
    return base::Failf("failed to marshal the public part of the new keypair: {}", ensurefips::OpensslErrorText());
  }
  privateKey_ = std::move(key);
  publicKeyPemRaw_ = ensurefips::BioText(bio.get());
  return {};
}

base::Result<std::unique_ptr<x509FederationClient>> newX509FederationClient(
    const std::string& region, const std::string& tenancyID,
    std::unique_ptr<x509CertificateRetriever> leafCertificateRetriever,
    std::vector<std::unique_ptr<x509CertificateRetriever>> intermediateCertificateRetrievers,
    const dispatcherModifier& modifier, base::Clock& clock, base::Random& random,
    std::unique_ptr<sessionKeySupplier> keys) {
  if (!keys) keys = std::make_unique<inMemorySessionKeySupplier>(2048);
  // Plain new is needed because the constructor is private: this function is a friend,
  // std::make_unique is not.
  std::unique_ptr<x509FederationClient> c(new x509FederationClient(clock, random, tenancyID, std::move(keys),
                                                                   std::move(leafCertificateRetriever),
                                                                   std::move(intermediateCertificateRetrievers)));

  // The client signs its own requests; the signer must not own it back.
  std::shared_ptr<cloudclient::KeyProvider> self(std::shared_ptr<void>(),
                                                 static_cast<cloudclient::KeyProvider*>(c.get()));
  // self has an empty owner and only points at the client, whose address stays the same when the
  // unique_ptr is returned. An owning pointer would close a ring from client to authClient_ to
  // signer and back, and the client would never be freed.
  auto signer = cloudclient::RequestSignerWithHeaders(self, cloudclient::FederationGenericHeaders(),
                                                      cloudclient::DefaultBodyHeaders());
  cloudclient::BaseClient client = cloudclient::newBaseClient(
      signer, std::make_shared<cloudclient::HTTPClient>(cloudclient::kDefaultClientTimeout), clock);
  if (const char* host = std::getenv(kAuthClientRegionURLEnv); host != nullptr) {
    client.host = host;
  } else {
    client.host = cloudclient::Endpoint(region, "auth");
  }
  // The request itself has an empty path, so the call goes to this base path.
  client.basePath = "v1/x509";

  auto dispatcher = modifier.Modify(client.httpClient);
  if (!dispatcher) return base::Failf("failed to modify client: {}", dispatcher.error());
  client.httpClient = std::move(*dispatcher);
  c->authClient_ = std::move(client);
  return c;
}

base::Result<cloudclient::PrivateKey> x509FederationClient::PrivateKey() {
  base::MutexLock lock(mux_);
  if (auto r = renewSecurityTokenIfNotValid(); !r) return base::Fail(r.error());
  return sessionKeySupplier_->PrivateKey();
}

base::Result<std::string> x509FederationClient::SecurityToken() {
  base::MutexLock lock(mux_);
  if (auto r = renewSecurityTokenIfNotValid(); !r) return base::Fail(r.error());
  return securityToken_->String();
}

// Two separate calls could straddle a renewal: PrivateKey() with 301 seconds left returns the old
// key, SecurityToken() a second later returns a new token, and the signature would not match it.
// One hold of the lock rules that out.
base::Result<federationSession> x509FederationClient::Session() {
  base::MutexLock lock(mux_);
  if (auto r = renewSecurityTokenIfNotValid(); !r) return base::Fail(r.error());
  return federationSession{sessionKeySupplier_->PrivateKey(), securityToken_->String()};
}

base::Result<nlohmann::json> x509FederationClient::GetClaim(const std::string& name) {
  base::MutexLock lock(mux_);
  if (auto r = renewSecurityTokenIfNotValid(); !r) return base::Fail(r.error());
  return securityToken_->GetClaim(name);
}

// Must not take mux_: the signer calls this during a renewal, when the same thread already holds
// it.
base::Result<std::string> x509FederationClient::KeyID() {
  Certificate leaf = leafCertificateRetriever_->Certificate();
  return tenancyID_ + "/fed-x509/" + fingerprint(leaf.get());
}

// Runs under a renewal's lock like KeyID(), so it takes no mux_ either. This is the leaf's key,
// which signs the federation request, not the session key that PrivateKey() returns.
base::Result<cloudclient::PrivateKey> x509FederationClient::PrivateRSAKey() {
  cloudclient::PrivateKey key = leafCertificateRetriever_->PrivateKey();
  if (!key)
    return base::Fail("can not read private key from leaf certificate. Likely an error in the metadata service");
  return key;
}

// Success means securityToken_ is set, which is what lets the getters dereference it without a
// check.
base::Result<void> x509FederationClient::renewSecurityTokenIfNotValid() {
  if (securityToken_ && securityToken_->Valid()) return {};
  if (auto r = renewSecurityToken(); !r) return base::Failf("failed to renew security token: {}", r.error());
  return {};
}

base::Result<void> x509FederationClient::renewSecurityToken() {
  std::string lastStatus;
  // Each attempt starts over with a new session key and freshly read certificates, since the
  // back-off can last long enough for the earlier ones to be out of date.
  for (int attempt = 1; attempt <= kMaxFederationAttempts; attempt++) {
    SDK_DEBUGF("Refreshing session key");
    // From here until a new token is stored, the session key no longer belongs to securityToken_.
    // That is acceptable because this point is reached only when the stored token is missing or
    // not valid, and the lock hides the state in between.
    if (auto r = sessionKeySupplier_->Refresh(); !r) return base::Failf("failed to refresh session key: {}", r.error());
    if (auto r = leafCertificateRetriever_->Refresh(); !r) {
      return base::Failf("failed to refresh leaf certificate: {}", r.error());
    }
    Certificate leaf = leafCertificateRetriever_->Certificate();
    std::string updatedTenancy = extractTenancyIDFromCertificate(leaf.get());
    // tenancyID_ is fixed at construction and forms part of the signing key ID, so a leaf from
    // another tenancy ends the renewal instead of being sent under the old name.
    if (tenancyID_ != updatedTenancy) {
      return base::Failf("unexpected update of tenancy QRN in the leaf certificate. Previous tenancy: {}, Updated: {}",
                         tenancyID_, updatedTenancy);
    }
    for (const auto& retriever : intermediateCertificateRetrievers_) {
      if (auto r = retriever->Refresh(); !r)
        return base::Failf("failed to refresh intermediate certificate: {}", r.error());
    }

    SDK_INFOF("Renewing security token at: {}\n", formatClockTime(clock_.Now()));
    X509FederationDetails details;
    details.certificate = sanitizeCertificateString(leafCertificateRetriever_->CertificatePemRaw().value_or(""));
    details.publicKey = sanitizeCertificateString(sessionKeySupplier_->PublicKeyPemRaw());
    for (const auto& retriever : intermediateCertificateRetrievers_) {
      details.intermediateCertificates.push_back(
          sanitizeCertificateString(retriever->CertificatePemRaw().value_or("")));
    }
    // The call is signed through this object with the leaf refreshed above, so the key ID, the
    // signature and the certificate in the body belong together.
    cloudclient::CallResult call = cloudclient::CallWithDetails(cloudclient::Context::Background(),
                                                                federationRequest(details, clock_), authClient_);
    // Errors of the call, refusals such as a 401 included, end the renewal at once; only answers
    // that are not errors reach the retry below.
    if (!call.ok()) return base::Failf("failed to setup the auth client: {}", *call.err);
    cloudclient::HTTPResponse& response = *call.response;

    if (response.statusCode >= 200 && response.statusCode <= 299) {
      // The body has to be read before it is closed on the next line.
      auto decoded = federationToken(response);
      cloudclient::CloseBodyIfValid(call.response);
      if (!decoded) return base::Failf("failed to unmarshal the response: {}", decoded.error());
      auto token = newPrincipalToken(*decoded, clock_);
      if (!token) {
        securityToken_.reset();
        return base::Failf("failed to get security token: {}", token.error());
      }
      securityToken_ = std::move(*token);
      SDK_INFOF("Security token renewed at: {}\n", formatClockTime(clock_.Now()));
      return {};
    }

    cloudclient::CloseBodyIfValid(call.response);
    lastStatus = response.status;
    // Eight attempts have seven pauses between them: after the eighth there is nothing to wait
    // for, and the loop falls through to the final error.
    if (attempt < kMaxFederationAttempts) {
      LOGF("attempt: [{} out of {}] failed to call: {}", attempt, kMaxFederationAttempts,
           base::ErrorText(std::nullopt));
      base::Duration d = getSleepWithJitter(attempt, random_);
      LOGF("sleeping for duration before next get token call: {}", d);
      // mux_ stays held while sleeping. If all attempts fail, that is at least 1 + 2 + 4 + 8 + 16
      // + 32 + 64 = 127 minutes for tasks waiting on the token.
      clock_.Sleep(d);
    }
  }
  return base::Failf(kAttemptsExhaustedFormat, kMaxFederationAttempts, lastStatus);
}

}  // namespace telvar::auth
