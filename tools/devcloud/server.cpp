/*
 * Answers HTTP requests in the role of three services: instance metadata, token federation and
 * object storage. A client reads its certificate and key from the metadata, signs a POST to
 * /v1/x509 with them and receives a token tied to the session key it sent. It then signs object
 * requests with that session key and names the token as key id. Open loads the keys and must come
 * before Register, which binds the handlers. Requests can run in parallel, so mu_ guards the
 * faults, bundles, sessions and recorded traffic, and a handler works mostly from a copy of the
 * faults.
 */
#include "tools/devcloud/server.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/x509_vfy.h>
#include <nlohmann/json.hpp>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "tools/devcloud/signature.h"

namespace telvar::devcloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBearer = "Bearer Vexlin";
constexpr const char* kRequestIdHeader = "kvx-request-id";

// The header lookup holds a reference to req, so the result must not outlive the request. It
// returns nullopt for an absent header, which keeps that apart from one that is present but empty.
SignedRequest signedRequest(const httplib::Request& req) {
  return SignedRequest{req.method, req.target,
                       [&req](std::string_view name) -> std::optional<std::string> {
                         std::string key(name);
                         if (!req.has_header(key)) return std::nullopt;
                         return req.get_header_value(key);
                       },
                       req.body};
}

// A name of the object path that cannot leave the storage folder.
bool safeSegment(std::string_view s) { return !s.empty() && s != "." && s != ".." && s.find('\0') == s.npos; }

// The name may span several folders, so it is judged part by part, and one bad part refuses the
// whole: "a/../b" fails on its middle.
bool safeObjectName(const std::string& name) {
  for (const auto& seg : base::Split(name, "/")) {
    if (!safeSegment(seg)) return false;
  }
  return true;
}

// The store holds just the given root, so trust can end nowhere else; the intermediates only help
// to build the path. A failed verification is the value false, not an error. No time is set on the
// context, so validity dates are judged by the system clock and not by now().
base::Result<bool> chainsTo(X509* root, X509* leaf, const std::vector<Cert>& intermediates) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The push takes no reference, so the certificates stay owned by the vector and sk_X509_free
  // below releases the list alone. Freeing the elements too would release them twice.
  for (const auto& c : intermediates) sk_X509_push(chain, c.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = X509_STORE_CTX_init(ctx, store, leaf, chain) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<DevCloud>> DevCloud::Open(ServerOptions options) {
  std::unique_ptr<DevCloud> cloud(new DevCloud(std::move(options)));
  auto pki = LoadPki(cloud->options_.stateDir + "/pki");
  if (!pki) return base::Fail(base::Error("loading the key material (run generate first)", pki.error()));
  cloud->pki_ = std::move(*pki);
  cloud->tenancy_ = TenancyOf(cloud->pki_.leaf.get());
  auto fp = Fingerprint(cloud->pki_.leaf.get());
  if (!fp) return base::Fail(fp.error());
  cloud->leafFingerprint_ = *fp;
  auto root = CertPem(cloud->pki_.root.get());
  auto inter = CertPem(cloud->pki_.intermediate.get());
  auto leaf = CertPem(cloud->pki_.leaf.get());
  auto key = PrivateKeyPem(cloud->pki_.leafKey.get());
  // The four results are checked together before any is dereferenced below.
  for (auto* r : {&root, &inter, &leaf, &key}) {
    if (!*r) return base::Fail(r->error());
  }
  cloud->rootPem_ = *root;
  cloud->intermediatePem_ = *inter;
  cloud->leafPem_ = *leaf;
  cloud->leafKeyPem_ = *key;
  // One entry for each name in kBundles of metadata, matched by position.
  cloud->bundles_.assign(4, cloud->rootPem_);
  return cloud;
}

// The new generation number is what ends a running waitOut. It changes under the same lock as the
// faults, so a waiter cannot miss it between its check and its sleep.
void DevCloud::SetFaults(Faults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
  faultsGeneration_++;
  faultsChanged_.notify_all();
}

Faults DevCloud::GetFaults() { return currentFaults(nullptr); }

// Copy and generation are read under one lock, so the number belongs to exactly these faults. A
// null pointer means the caller does not need it.
Faults DevCloud::currentFaults(uint64_t* generation) {
  std::lock_guard lock(mu_);
  if (generation) *generation = faultsGeneration_;
  return faults_;
}

// Returns true when the full time has passed and false when the faults changed first. Since the
// generation is compared, a change made before the wait starts ends it at once. A zero or negative
// time returns true without looking at the generation.
bool DevCloud::waitOut(std::chrono::milliseconds d, uint64_t generation) {
  if (d.count() <= 0) return true;
  std::unique_lock lock(mu_);
  return !faultsChanged_.wait_for(lock, d, [&] { return faultsGeneration_ != generation; });
}

void DevCloud::SetIdentityBundles(std::vector<std::string> bundles) {
  std::lock_guard lock(mu_);
  bundles_ = std::move(bundles);
  // Pads a shorter list with empty texts, which metadata leaves out, and cuts a longer one, so an
  // index cannot run past the four bundle names.
  bundles_.resize(4);
}

std::vector<Arrival> DevCloud::Arrivals() {
  std::lock_guard lock(mu_);
  return arrivals_;
}

void DevCloud::ClearArrivals() {
  std::lock_guard lock(mu_);
  arrivals_.clear();
}

// Runs after the handler, so status, headers and body are final. Without a parsable Authorization
// header the key id and signed headers keep their defaults.
void DevCloud::record(const httplib::Request& req, const httplib::Response& res) {
  Arrival a;
  a.method = req.method;
  a.target = req.target;
  a.path = req.path;
  a.contentType = req.get_header_value("Content-Type");
  a.body = req.body;
  a.status = res.status;
  a.requestId = res.get_header_value(kRequestIdHeader);
  if (auto sig = ParseSignatureHeader(req.get_header_value("Authorization"))) {
    a.keyId = sig->keyId;
    a.signedHeaders = sig->headers;
  }
  auto headerBytes = [](const httplib::Headers& headers) {
    size_t n = 2;  // the blank line
    // The 4 is the colon, the space and the line end, so "Host: a" counts 4 + 1 + 4 = 9 bytes.
    for (const auto& [name, value] : headers) n += name.size() + value.size() + 4;
    return n;
  };
  // The 4 here is the two spaces and the line end of the request line: "GET /x HTTP/1.1" counts 3
  // + 2 + 8 + 4 = 17.
  a.requestBytes =
      req.method.size() + req.target.size() + req.version.size() + 4 + headerBytes(req.headers) + req.body.size();
  // "HTTP/1.1 200 OK", the length header the server adds, and the body (a
  // streamed body counts as announced).
  size_t body = res.content_length_ > 0 ? res.content_length_ : res.body.size();
  // 17 is the 15 characters of that status line plus its line end. A truncated object counts with
  // its full announced length, although half of it is sent.
  a.responseBytes = 17 + headerBytes(res.headers) + fmt::formatted_size("Content-Length: {}\r\n", body) + body;
  if (req.path == "/v1/x509" && res.status == 200) {
    // Parsed without exceptions, because a scripted answer may hold any text. A parse failure
    // gives a value that is not an object, and the token stays unset.
    json body = json::parse(res.body, nullptr, false);
    if (body.is_object() && body.contains("token") && body["token"].is_string()) a.token = body["token"];
  }
  std::lock_guard lock(mu_);
  arrivals_.push_back(std::move(a));
}

std::vector<std::string> DevCloud::IssuedTokens() {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<std::string> DevCloud::ReceivedSignatures() {
  std::lock_guard lock(mu_);
  return signatures_;
}

void DevCloud::noteSignature(const std::string& signature) {
  std::lock_guard lock(mu_);
  signatures_.push_back(signature);
}

std::time_t DevCloud::now() const { return options_.now ? options_.now() : std::time(nullptr); }

// Separate from now(), so a token can be made to expire while the dates of signed requests are
// still judged by the other clock. Without its own source it follows now().
std::time_t DevCloud::tokenNow() const { return options_.tokenNow ? options_.tokenNow() : now(); }

void DevCloud::log(const httplib::Request& req, int status, const std::string& note) const {
  if (!options_.log) return;
  // The real clock on purpose of the stamp: an injected now() does not move the times in the log.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  options_.log(fmt::format("{} {} {} -> {}{}{}", stamp, req.method, req.path, status, note.empty() ? "" : "  ", note));
}

// Sets the answer and logs it but does not stop the handler, so callers write "return fail(...)".
void DevCloud::fail(const httplib::Request& req, httplib::Response& res, int status, const std::string& code,
                    const std::string& message) const {
  res.status = status;
  res.set_content(json{{"code", code}, {"message", message}}.dump(), "application/json");
  log(req, status, code + ": " + message);
}

void DevCloud::Register(httplib::Server& server) {
  // Recorded once answered and before the answer is sent, so a client never
  // sees an answer its arrival is missing for.
  using Handler = void (DevCloud::*)(const httplib::Request&, httplib::Response&);
  auto recorded = [this](Handler handler) {
    // Captures by value because recorded has returned long before a request arrives. The handlers
    // keep this pointer, so the DevCloud must outlive the server's use of them.
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      (this->*handler)(req, res);
      record(req, res);
    };
  };
  // The groups become matches 1 and 2: "/kvx/v2/instance/shape" gives "v2" and "/instance/shape".
  // httplib tries the patterns in the order they are registered, so the catch-all ones must stay
  // last.
  server.Get(R"(/kvx/(v1|v2)(/.*)?)", recorded(&DevCloud::metadata));
  server.Post("/v1/x509", recorded(&DevCloud::federation));
  server.Get(R"(/n/([^/]+)/b/([^/]+)/o/(.+))", recorded(&DevCloud::getObject));
  auto notFound = recorded(&DevCloud::notFound);
  server.Get(".*", notFound);
  server.Post(".*", notFound);
  server.Put(".*", notFound);
  server.Delete(".*", notFound);
}

void DevCloud::notFound(const httplib::Request& req, httplib::Response& res) {
  res.set_header(kRequestIdHeader, RandomHex(16));
  fail(req, res, 404, "NotFound", "There is no service at " + req.path);
}

void DevCloud::metadata(const httplib::Request& req, httplib::Response& res) {
  const std::string version = req.matches[1];
  const std::string rest = req.matches[2];
  uint64_t generation = 0;
  Faults faults = currentFaults(&generation);
  // The result is not needed: a change of the faults only cuts the delay short, and the answer
  // still follows the copy taken above.
  waitOut(faults.metadataDelay, generation);
  const bool malformed = faults.metadataMalformed;
  if ((version == "v1" && !options_.imdsV1) || (version == "v2" && (!options_.imdsV2 || faults.metadataV2Missing))) {
    res.status = 404;
    res.set_content("Not Found\n", "text/plain");
    log(req, 404, "metadata " + version + " is switched off");
    return;
  }
  // Only v2 asks for this header, and the value must match exactly, including case.
  if (version == "v2" && req.get_header_value("Authorization") != kBearer) {
    res.status = 401;
    res.set_content("Unauthorized: the Authorization header must be \"" + std::string(kBearer) + "\"\n", "text/plain");
    log(req, 401, "missing bearer header");
    return;
  }
  auto text = [&](const std::string& body, const char* type) {
    res.status = 200;
    // Cuts JSON answers to half their length, which leaves the braces open; plain text values are
    // sent whole.
    if (malformed && std::string_view(type) == "application/json") {
      res.set_content(body.substr(0, body.size() / 2), type);
      log(req, 200, "fault: malformed JSON");
      return;
    }
    res.set_content(body, type);
    log(req, 200, "");
  };
  auto missing = [&]() {
    res.status = 404;
    res.set_content("Not Found\n", "text/plain");
    log(req, 404, "");
  };

  if (rest == "/identity" || rest == "/identity/") {
    if (faults.identityDocumentBroken) {
      res.status = 500;
      res.set_content("internal error\n", "text/plain");
      log(req, 500, "fault: identity document broken");
      return;
    }
    json doc = {{"cert.pem", leafPem_}, {"intermediate.pem", intermediatePem_}, {"key.pem", leafKeyPem_}};
    // The order must match bundles_, whose entries have no names of their own.
    static const char* const kBundles[] = {"customer-ca-bundle.pem", "identity-ca-bundle.pem", "internal-ca-bundle.pem",
                                           "transitional-ca-bundle.pem"};
    // SetIdentityBundles may replace the list during a request, so it is read under the lock.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < bundles_.size(); ++i) {
      if (!bundles_[i].empty()) doc[kBundles[i]] = bundles_[i];
    }
    return text(doc.dump(), "application/json");
  }
  if (rest == "/identity/cert.pem") return text(leafPem_, "text/plain");
  if (rest == "/identity/key.pem") return text(leafKeyPem_, "text/plain");
  if (rest == "/identity/intermediate.pem") return text(intermediatePem_, "text/plain");

  if (rest == "/instance" || rest.starts_with("/instance/")) {
    auto raw = base::ReadFile(options_.stateDir + "/instance.json");
    // A missing file gives a null document, and a parse failure gives a discarded one instead of
    // throwing; both end in the 500 below.
    json doc = raw ? json::parse(*raw, nullptr, false) : json();
    if (!raw || doc.is_discarded() || !doc.is_object()) {
      res.status = 500;
      res.set_content("instance document unreadable\n", "text/plain");
      log(req, 500, "instance.json is missing or not a JSON object");
      return;
    }
    // 10 is the length of "/instance/", so "/instance/shape" leaves "shape". Both "/instance" and
    // "/instance/" leave nothing, which asks for the whole document.
    std::string key = rest.size() > 10 ? rest.substr(10) : "";
    while (!key.empty() && key.back() == '/') key.pop_back();
    if (key.empty()) return text(doc.dump(), "application/json");
    json* node = &doc;
    for (const auto& part : base::Split(key, "/")) {
      // Only objects can be entered. A path such as agentConfig/pluginsConfig/0 reaches the list,
      // finds no object there and gets a 404.
      if (!node->is_object()) return missing();
      // Key names are compared without regard to case, so "regioninfo" finds "regionInfo".
      auto it = std::find_if(node->items().begin(), node->items().end(),
                             [&](const auto& kv) { return base::EqualFold(kv.key(), part); });
      if (it == node->items().end()) return missing();
      node = &it.value();
    }
    // A text goes out bare, without JSON quotes, while numbers, booleans, lists and objects go out
    // as JSON.
    if (node->is_string()) return text(node->get<std::string>(), "text/plain");
    return text(node->dump(), "application/json");
  }
  missing();
}

// Builds a JWT: encoded header, encoded claims and a signature over both, joined by dots. Issued
// at 1000 with a lifetime of 600, it carries exp 1600. The random jti keeps two tokens for the
// same subject in the same second apart, which matters because sessions_ is keyed by the token
// text.
base::Result<std::string> DevCloud::issueToken(const std::string& subject) {
  std::time_t t = tokenNow();
  json header = {{"alg", "RS256"}, {"kid", "devcloud-token"}, {"typ", "JWT"}};
  json payload = {{"iss", "devcloud"},   {"sub", subject}, {"tenant", tenancy_},
                  {"ptype", "instance"}, {"iat", t},       {"exp", t + options_.tokenTtlSeconds},
                  {"jti", RandomHex(16)}};
  std::string signingInput = Base64Url(header.dump()) + "." + Base64Url(payload.dump());
  auto sig = SignSha256(pki_.rootKey.get(), signingInput);
  if (!sig) return base::Fail(sig.error());
  return signingInput + "." + Base64Url(*sig);
}

void DevCloud::federation(const httplib::Request& req, httplib::Response& res) {
  res.set_header(kRequestIdHeader, RandomHex(16));
  uint64_t generation = 0;
  Faults faults = currentFaults(&generation);
  waitOut(faults.federationDelay, generation);
  {
    // Works on faults_ itself and not on the copy, because each scripted answer is used once.
    // Reading and erasing under one lock gives parallel requests different answers.
    std::unique_lock lock(mu_);
    if (!faults_.federationAnswers.empty()) {
      FederationAnswer answer = faults_.federationAnswers.front();
      faults_.federationAnswers.erase(faults_.federationAnswers.begin());
      // Released early so that the log callback runs without the lock.
      lock.unlock();
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
      log(req, answer.status, "fault: scripted answer");
      return;
    }
  }
  if (faults.federationStatus == 401) {
    return fail(req, res, 401, "NotAuthenticated",
                "The required information to complete authentication was not provided.");
  }
  if (faults.federationStatus != 0) {
    return fail(req, res, faults.federationStatus, "InternalServerError", "An internal error occurred.");
  }
  if (!req.has_header("Authorization")) {
    return fail(req, res, 401, "NotAuthenticated",
                "The required information to complete authentication was not provided.");
  }
  auto sig = ParseSignatureHeader(req.get_header_value("Authorization"));
  if (!sig) return fail(req, res, 401, "NotAuthenticated", sig.error().message());
  // Noted before any check of the signature, so the list also holds those of requests refused
  // later.
  noteSignature(sig->signature);

  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("certificate") || !body["certificate"].is_string() ||
      !body.contains("publicKey") || !body["publicKey"].is_string()) {
    return fail(req, res, 400, "InvalidParameter", "The body must hold certificate and publicKey texts.");
  }
  auto der = Base64Decode(body["certificate"].get<std::string>());
  // A decoding error is carried over into cert, so the one check below covers both bad base64 and
  // a bad certificate.
  auto cert = der ? LoadCertDer(*der) : base::Result<Cert>(std::unexpected(der.error()));
  if (!cert) return fail(req, res, 400, "InvalidParameter", "The certificate cannot be read.");
  std::vector<Cert> intermediates;
  if (body.contains("intermediateCertificates")) {
    if (!body["intermediateCertificates"].is_array()) {
      return fail(req, res, 400, "InvalidParameter", "intermediateCertificates must be a list.");
    }
    for (const auto& item : body["intermediateCertificates"]) {
      auto d = item.is_string() ? Base64Decode(item.get<std::string>()) : base::Fail("not text");
      auto c = d ? LoadCertDer(*d) : base::Result<Cert>(std::unexpected(d.error()));
      if (!c) return fail(req, res, 400, "InvalidParameter", "An intermediate certificate cannot be read.");
      intermediates.push_back(std::move(*c));
    }
  }

  // The key id names the certificate whose key signed the request.
  std::string tenancy = TenancyOf(cert->get());
  auto fp = Fingerprint(cert->get());
  // The expected form is tenancy, "/fed-x509/", fingerprint, worked out from the certificate in
  // the body. This ties the signer named in the header to the certificate whose key checks the
  // signature below.
  if (!fp || sig->keyId != tenancy + "/fed-x509/" + *fp) {
    return fail(req, res, 401, "NotAuthenticated", "The key id does not name the presented certificate.");
  }
  if (tenancy != tenancy_) return fail(req, res, 401, "NotAuthenticated", "The certificate names an unknown tenancy.");
  // An error while checking counts as not trusted.
  if (!chainsTo(pki_.root.get(), cert->get(), intermediates).value_or(false)) {
    return fail(req, res, 401, "NotAuthenticated", "The certificate is not issued by the instance identity CA.");
  }
  // A borrowed pointer: it is valid as long as cert lives and must not be freed.
  EVP_PKEY* certKey = X509_get0_pubkey(cert->get());
  // The length, type and hash of the body are listed too, because the session key travels in the
  // body and has to be covered by the signature.
  VerifyPolicy policy{{"date", "(request-target)", "content-length", "content-type", "x-content-sha256"},
                      now(),
                      options_.maxSkewSeconds};
  if (auto r = VerifySignature(*sig, signedRequest(req), certKey, policy); !r) {
    return fail(req, res, 401, "NotAuthenticated", "The request signature is not valid: " + r.error().message());
  }

  // This is the client's session key, not the certificate's. It is stored with the token, and
  // getObject checks later requests against it.
  auto keyDer = Base64Decode(body["publicKey"].get<std::string>());
  auto sessionKey = keyDer ? LoadPublicKeyDer(*keyDer) : base::Result<PKey>(std::unexpected(keyDer.error()));
  if (!sessionKey || RsaBits(sessionKey->get()) < 2048) {
    return fail(req, res, 400, "InvalidParameter", "The publicKey must be an RSA key of at least 2048 bits.");
  }

  // Zeroed, so a certificate without a common name gives an empty subject; a longer name is cut to
  // 255 characters.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->get()), NID_commonName, cn, sizeof cn);
  auto token = issueToken(cn);
  if (!token) return fail(req, res, 500, "InternalServerError", token.error().message());
  // The altered text is also what gets stored below, so the session is found under the token the
  // client actually received.
  if (faults.federationMalformedToken) {
    // Three parts, but the payload is not JSON.
    *token = token->substr(0, token->find('.')) + "." + Base64Url("not a claim set") + token->substr(token->rfind('.'));
  }
  {
    std::lock_guard lock(mu_);
    issued_.push_back(*token);
    std::time_t t = tokenNow();
    // Expired sessions are dropped whenever a token is issued, which keeps the map from growing.
    // Once dropped, a token is answered as not known instead of expired.
    std::erase_if(sessions_, [t](const auto& kv) { return kv.second.expires <= t; });
    sessions_[*token] = Session{std::move(*sessionKey), t + options_.tokenTtlSeconds};
  }
  res.status = 200;
  res.set_content(json{{"token", *token}}.dump(), "application/json");
  log(req, 200, fmt::format("token issued, valid {}s", options_.tokenTtlSeconds));
}

// Checks the token, then the signature, then the names, and only then applies the object faults,
// so a badly signed request gets a 401 even for an object set to fail.
void DevCloud::getObject(const httplib::Request& req, httplib::Response& res) {
  res.set_header(kRequestIdHeader, RandomHex(16));
  if (!req.has_header("Authorization")) {
    return fail(req, res, 401, "NotAuthenticated",
                "The required information to complete authentication was not provided.");
  }
  auto sig = ParseSignatureHeader(req.get_header_value("Authorization"));
  if (!sig) return fail(req, res, 401, "NotAuthenticated", sig.error().message());
  noteSignature(sig->signature);
  if (!sig->keyId.starts_with("ST$")) {
    return fail(req, res, 401, "NotAuthenticated", "The key id is not a security token.");
  }
  PKey key;
  {
    std::lock_guard lock(mu_);
    // Skips the three characters of "ST$"; the rest is the token text that federation stored.
    auto it = sessions_.find(sig->keyId.substr(3));
    if (it == sessions_.end()) return fail(req, res, 401, "NotAuthenticated", "The security token is not known.");
    if (it->second.expires <= tokenNow()) {
      return fail(req, res, 401, "NotAuthenticated", "The security token has expired.");
    }
    // Takes a second reference, since key frees one when it goes. The key then stays alive during
    // the check even if another request sweeps the session away.
    EVP_PKEY_up_ref(it->second.publicKey.get());
    key.reset(it->second.publicKey.get());
  }
  // A GET has no body to cover, so the host takes the place of the body headers that federation
  // lists.
  VerifyPolicy policy{{"date", "(request-target)", "host"}, now(), options_.maxSkewSeconds};
  if (auto r = VerifySignature(*sig, signedRequest(req), key.get(), policy); !r) {
    return fail(req, res, 401, "NotAuthenticated", "The request signature is not valid: " + r.error().message());
  }

  const std::string ns = req.matches[1], bucket = req.matches[2], object = req.matches[3];
  if (!safeSegment(ns) || !safeSegment(bucket) || !safeObjectName(object)) {
    return fail(req, res, 400, "InvalidParameter", "The namespace, bucket or object name is not valid.");
  }
  uint64_t generation = 0;
  Faults faults = currentFaults(&generation);
  if (faults.failingObjects.contains(object)) {
    return fail(req, res, 500, "InternalServerError", "An internal error occurred.");
  }
  fs::path nsDir = fs::path(options_.stateDir) / "objectstorage" / ns;
  fs::path bucketDir = nsDir / bucket;
  std::error_code ec;
  // With an error code the test does not throw, so a folder that cannot be examined is answered
  // like a missing one.
  if (!fs::is_directory(bucketDir, ec)) {
    return fail(req, res, 404, "BucketNotFound",
                fmt::format("Either the bucket named '{}' does not exist in the namespace '{}' or you are not "
                            "authorized to access it",
                            bucket, ns));
  }
  fs::path file = bucketDir / object;
  if (!fs::is_regular_file(file, ec)) {
    return fail(req, res, 404, "ObjectNotFound",
                fmt::format("The object '{}' was not found in the bucket '{}'", object, bucket));
  }
  auto data = base::ReadFile(file.string());
  if (!data) return fail(req, res, 500, "InternalServerError", "The object cannot be read.");
  auto mtime = fs::last_write_time(file, ec);
  // The file clock may count from another epoch than the system clock, hence the conversion. If
  // the time cannot be read, now() stands in.
  std::time_t modified =
      ec ? now()
         : std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
               std::chrono::file_clock::to_sys(mtime)));
  res.status = 200;
  // The tag is the first 32 hex digits of the content's SHA-256, so it changes with the content
  // and not with the file's date.
  std::vector<std::pair<std::string, std::string>> headers = {{"ETag", "\"" + Hex(Sha256(*data)).substr(0, 32) + "\""},
                                                              {"Last-Modified", HttpDate(modified)}};
  if (auto given = faults.objectHeaders.find(object); given != faults.objectHeaders.end()) {
    // set_header adds and does not replace, so a default with the same name in any case is removed
    // first; otherwise the client would get both.
    std::erase_if(headers, [&](const auto& h) {
      return std::any_of(given->second.begin(), given->second.end(),
                         [&](const auto& g) { return base::EqualFold(g.first, h.first); });
    });
    headers.insert(headers.end(), given->second.begin(), given->second.end());
  }
  for (const auto& [name, value] : headers) res.set_header(name, value);
  // An object listed under several body faults gets the first that matches: dripping, then
  // truncated, then stalled.
  if (faults.drippingObjects.contains(object)) {
    // The provider runs after this handler has returned, so the body needs shared ownership; the
    // ones below do the same.
    auto body = std::make_shared<std::string>(std::move(*data));
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, body, generation](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= body->size()) {
                                         sink.done();
                                         return true;
                                       }
                                       // At one byte per 200 ms, 100 bytes take 20 seconds. A
                                       // change of the faults returns false, which breaks the
                                       // transfer off.
                                       if (!waitOut(std::chrono::milliseconds(200), generation)) return false;
                                       return sink.write(body->data() + offset, 1);
                                     });
    log(req, 200, fmt::format("fault: {} bytes, one every 200ms", body->size()));
    return;
  }
  if (faults.truncatedObjects.contains(object)) {
    // The full length is announced, half the body is sent, and the
    // connection closes.
    auto body = std::make_shared<std::string>(std::move(*data));
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;
                             });
    log(req, 200, fmt::format("fault: {} of {} bytes", body->size() / 2, body->size()));
    return;
  }
  if (faults.stalledObjects.contains(object)) {
    // Half the body, then a wait that outlasts any client's time limit; a
    // change of the faults ends it, so a test never waits it out.
    auto body = std::make_shared<std::string>(std::move(*data));
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body, generation](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               // The result does not matter, as the transfer is broken off either
                               // way.
                               waitOut(std::chrono::minutes(10), generation);
                               return false;
                             });
    log(req, 200, fmt::format("fault: {} of {} bytes, then nothing", body->size() / 2, body->size()));
    return;
  }
  res.set_content(std::move(*data), "application/octet-stream");
  // Takes the size from the response because data has been moved from.
  log(req, 200, fmt::format("{} bytes", res.body.size()));
}

}  // namespace telvar::devcloud
