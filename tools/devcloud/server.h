// The local cloud's three services on one HTTP server:
//   /kvx/v1/..., /kvx/v2/...  instance metadata (v2 wants "Authorization: Bearer Vexlin")
//   POST /v1/x509             federation: a signed request with the instance
//                             certificate buys a short-lived security token
//   GET /n/{ns}/b/{bucket}/o/{object}
//                             object storage: every request signed with the
//                             session key under "ST$<token>"
// It serves from a state folder written by GenerateSamples; the instance
// document and the objects are read from disk on every request, so a script
// can change tags, rollout documents and packages while the server runs.
// Faults (below) make it answer the way a broken cloud would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/common/base/error.h"
#include "tools/devcloud/crypto.h"
#include "tools/devcloud/pki.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace telvar::devcloud {

// A federation answer given in place of the service's own (status and JSON body).
struct FederationAnswer {
  int status = 200;
  std::string body;
};

// Ways the services can misbehave, switched while the server runs. All off
// by default. Waits are cut short when the faults change, so a test can end
// without waiting them out.
struct Faults {
  // Every metadata answer waits this long first.
  std::chrono::milliseconds metadataDelay{0};
  // JSON documents of the metadata service come back cut in half.
  bool metadataMalformed = false;
  // Version 2 of the metadata service answers 404, as where only version 1 runs.
  bool metadataV2Missing = false;
  // The identity document (not its single files) answers 500.
  bool identityDocumentBroken = false;
  // Federation answers with this status and the service's error body (0: no fault).
  int federationStatus = 0;
  // Federation answers 200 with a token whose payload is not JSON.
  bool federationMalformedToken = false;
  // Every federation answer waits this long first.
  std::chrono::milliseconds federationDelay{0};
  // Federation gives these answers, one per request, before it answers on
  // its own again.
  std::vector<FederationAnswer> federationAnswers{};
  // Objects by name: answered with 500; with their full Content-Length but
  // only half the body before the connection closes; with half the body and
  // then nothing more until the faults change; or a byte at a time, 200 ms
  // apart, until the faults change.
  std::set<std::string> failingObjects{};
  std::set<std::string> truncatedObjects{};
  std::set<std::string> stalledObjects{};
  std::set<std::string> drippingObjects{};
  // Headers sent with an object by name, in place of the served ones of the
  // same name: metadata the service keeps beside an object, or values a
  // client cannot read.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> objectHeaders{};
};

// One request as the cloud received and answered it, for tests that check
// what a client sent.
struct Arrival {
  std::string method;
  std::string target;  // as sent, escapes kept
  std::string path;    // decoded
  // From the Authorization header of a signed request.
  std::string keyId;
  std::vector<std::string> signedHeaders;
  std::string contentType;
  std::string body;
  int status = 0;
  std::string requestId;  // the kvx-request-id answered, if any
  std::string token;      // the token federation issued with this answer, if any
  // HTTP bytes of the request and of the answer: start line, header lines
  // and body, as the server holds them (no connection or TLS framing).
  size_t requestBytes = 0;
  size_t responseBytes = 0;
};

struct ServerOptions {
  std::string stateDir;
  long tokenTtlSeconds = 900;
  long maxSkewSeconds = 300;
  bool imdsV1 = true;
  bool imdsV2 = true;
  // One line per request; never carries tokens or keys.
  std::function<void(const std::string&)> log;
  std::function<std::time_t()> now;  // the wall clock when empty
  // Issues and judges tokens when it differs from the clock requests are
  // dated by (a test's fake clock); now when empty.
  std::function<std::time_t()> tokenNow;
};

class DevCloud {
 public:
  static base::Result<std::unique_ptr<DevCloud>> Open(ServerOptions options);

  void Register(httplib::Server& server);

  void SetFaults(Faults faults);
  Faults GetFaults();
  // The customer, identity, internal and transitional CA bundles of the
  // identity document; an empty text leaves that one out. All four are the
  // root CA until set.
  void SetIdentityBundles(std::vector<std::string> bundles);
  // Every request so far, in the order they were answered.
  std::vector<Arrival> Arrivals();
  void ClearArrivals();
  // Every token issued and every request signature received so far, to
  // check that none leaks.
  std::vector<std::string> IssuedTokens();
  std::vector<std::string> ReceivedSignatures();

  const std::string& Tenancy() const { return tenancy_; }
  const std::string& LeafFingerprint() const { return leafFingerprint_; }

 private:
  struct Session {
    PKey publicKey;
    std::time_t expires = 0;
  };

  explicit DevCloud(ServerOptions options) : options_(std::move(options)) {}

  void metadata(const httplib::Request& req, httplib::Response& res);
  void federation(const httplib::Request& req, httplib::Response& res);
  void getObject(const httplib::Request& req, httplib::Response& res);
  void notFound(const httplib::Request& req, httplib::Response& res);

  std::time_t now() const;
  std::time_t tokenNow() const;
  // The faults and their generation, which counts every change.
  Faults currentFaults(uint64_t* generation);
  // Waits up to d unless the faults change from generation; true when it
  // waited the whole time.
  bool waitOut(std::chrono::milliseconds d, uint64_t generation);
  void record(const httplib::Request& req, const httplib::Response& res);
  void log(const httplib::Request& req, int status, const std::string& note) const;
  void noteSignature(const std::string& signature);
  void fail(const httplib::Request& req, httplib::Response& res, int status, const std::string& code,
            const std::string& message) const;
  base::Result<std::string> issueToken(const std::string& subject);

  ServerOptions options_;
  Pki pki_;
  std::string tenancy_;
  std::string leafFingerprint_;
  std::string rootPem_, intermediatePem_, leafPem_, leafKeyPem_;

  std::mutex mu_;
  std::map<std::string, Session> sessions_;  // by token
  std::vector<std::string> issued_;
  std::vector<std::string> signatures_;
  Faults faults_;
  std::vector<std::string> bundles_;
  std::vector<Arrival> arrivals_;
  uint64_t faultsGeneration_ = 0;
  std::condition_variable faultsChanged_;
};

}  // namespace telvar::devcloud
