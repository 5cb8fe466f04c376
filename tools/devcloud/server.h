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

// Ways the services can misbehave, switched while the server runs. All off
// by default.
struct Faults {
  // Every metadata answer waits this long first (cut short when the faults
  // change, so a test can end without waiting it out).
  std::chrono::milliseconds metadataDelay{0};
  // JSON documents of the metadata service come back cut in half.
  bool metadataMalformed = false;
  // Federation answers with this status and the service's error body (0: no fault).
  int federationStatus = 0;
  // Federation answers 200 with a token whose payload is not JSON.
  bool federationMalformedToken = false;
  // Objects by name: answered with 500, or with their full Content-Length
  // but only half the body before the connection closes, or with half the
  // body and then nothing more until the faults change.
  std::set<std::string> failingObjects;
  std::set<std::string> truncatedObjects;
  std::set<std::string> stalledObjects;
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
};

class DevCloud {
 public:
  static base::Result<std::unique_ptr<DevCloud>> Open(ServerOptions options);

  void Register(httplib::Server& server);

  void SetFaults(Faults faults);
  Faults GetFaults();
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

  std::time_t now() const;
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
  uint64_t faultsGeneration_ = 0;
  std::condition_variable faultsChanged_;
};

}  // namespace telvar::devcloud
