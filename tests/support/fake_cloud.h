// In-process fakes of the cloud services that instance-principal
// credentials talk to: the instance metadata service, the federation service
// and object storage, each a real HTTP server on 127.0.0.1. The federation
// and object storage fakes check every signature they receive with OpenSSL
// on their own (not with the signer under test) and refuse bad ones.
// Link PkgConfig::CPPHTTPLIB, OpenSSL::Crypto and nlohmann_json.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/base/clock.h"
#include "agent/common/base/settings.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/test_keys.h"

namespace telvar::testsupport {

// --- certificates -----------------------------------------------------------

using X509Ptr = std::shared_ptr<X509>;

// The memory BIO reads pem in place, so pem has to live until parsing is done. Text that holds no
// readable certificate gives a null pointer, not an exception.
inline X509Ptr ParseCertPem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return X509Ptr(x, X509_free);
}

inline std::shared_ptr<EVP_PKEY> ParsePublicKeyPem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// A certificate for subjectKey with the given subject attributes (short
// names such as "CN", "OU"), signed by issuer (self-signed when null).
inline std::string IssueCertPem(EVP_PKEY* subjectKey, const std::vector<std::pair<std::string, std::string>>& subject,
                                X509* issuer, EVP_PKEY* issuerKey, bool ca, const std::string& altName = "",
                                long serial = 1) {
  // The order of the steps matters: the subject name is filled before it may be copied as the
  // issuer name, the public key is set before the key identifier is hashed from it, and the
  // signature comes last because it covers everything else.
  X509* x = X509_new();
  // The field counts from zero, so 2 marks an X.509 v3 certificate, the version that may carry
  // extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Validity runs from one hour ago to 30 days ahead of the machine's real time. A fake clock has
  // no influence on it, so code that compares these dates with a fake time sees them far away.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, subjectKey);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  }
  // For a self-signed certificate this copies the subject name just built, which is why the
  // attributes have to be complete by now.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto addExt = [&](int nid, const char* value) {
    // A value that OpenSSL cannot turn into an extension is left out silently. X509_add_ext stores
    // a copy, so the local one is freed here.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  addExt(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  addExt(NID_subject_key_identifier, "hash");
  if (ca) addExt(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!altName.empty()) addExt(NID_subject_alt_name, altName.c_str());
  X509_sign(x, issuerKey ? issuerKey : subjectKey, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  X509_free(x);
  return bioText(b);
}

inline std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 = 2 groups, so
  // 8 characters. EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns an empty string for malformed input, so a caller cannot tell that apart from an empty
// value.
inline std::string Unbase64(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off by the number of '='
  // signs: "QUI=" decodes to 3 bytes, minus 1 leaves the two bytes "AB".
  out.resize(static_cast<size_t>(n) - (s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0));
  return out;
}

inline std::string Base64Url(const std::string& bytes) {
  std::string s = Base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // The two characters that have a meaning in URLs are swapped for their URL alphabet
  // counterparts; the padding is already gone.
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Gives the 32 raw digest bytes, not hex text; the digest check in the federation fake puts Base64
// around them.
inline std::string Sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// "ab:cd:..." over the certificate's DER bytes.
inline std::string Sha1Fingerprint(const std::string& certPem) {
  // certPem has to parse, because the digest is taken straight from the result. The 20 digest
  // bytes become 59 characters: 40 lowercase hex digits and 19 colons.
  X509Ptr x = ParseCertPem(certPem);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x.get(), EVP_sha1(), md, &n);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; i++) {
    std::snprintf(hex, sizeof(hex), "%02x", md[i]);
    if (i) out += ':';
    out += hex;
  }
  return out;
}

// The DER of the first PEM block, Base64 on one line (the form the
// federation request carries).
inline std::string DerBase64(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string out;
  // The three buffers are allocated only when a block was read, so they are freed only in this
  // branch. Without a PEM block the result stays empty.
  if (PEM_read_bio(b, &name, &header, &data, &len) == 1) {
    out = Base64(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(b);
  return out;
}

// --- signatures ---------------------------------------------------------------

struct SignatureCheck {
  std::string signedNames;  // "date (request-target) host"
  std::string keyId;
  std::string algorithm;
  bool valid = false;
};

// Rebuilds the signing string from the request as it arrived and verifies
// the RSA-SHA256 signature with publicKey.
inline SignatureCheck CheckSignature(const httplib::Request& req, EVP_PKEY* publicKey) {
  // valid stays false on each early return. The names, key id and algorithm are filled in before
  // the second one, so a test can still see what an unacceptable request claimed.
  SignatureCheck out;
  std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Signature ")) return out;
  std::map<std::string, std::string> params;
  static const std::regex param(R"re((\w+)="([^"]*)")re");
  for (auto it = std::sregex_iterator(auth.begin(), auth.end(), param); it != std::sregex_iterator(); ++it) {
    // A parameter that appears twice keeps its last value, and one that is absent later reads as
    // an empty string.
    params[(*it)[1]] = (*it)[2];
  }
  out.signedNames = params["headers"];
  out.keyId = params["keyId"];
  out.algorithm = params["algorithm"];
  // A null key is a normal case: it is how the object storage fake reports a token it has no
  // session key for.
  if (publicKey == nullptr || params["version"] != "1" || out.algorithm != "rsa-sha256") return out;
  std::string signing;
  std::istringstream names(out.signedNames);
  std::string name;
  // The header list sets both the choice and the order of the lines. For "date (request-target)"
  // on a POST to /v1/x509 the text is "date: <value>", a newline, then "(request-target): post
  // /v1/x509", with no newline at the end.
  while (names >> name) {
    std::string value;
    if (name == "(request-target)") {
      std::string method = req.method;
      for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      value = method + " " + req.target;
    } else {
      // A header that was listed but not sent contributes an empty value, so the text still has a
      // line for it.
      value = req.get_header_value(name.c_str());
    }
    if (!signing.empty()) signing += "\n";
    signing += name + ": " + value;
  }
  std::string sig = Unbase64(params["signature"]);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, publicKey);
  // Only 1 means a match. Zero and negative results, for a wrong signature or an error, both count
  // as invalid.
  out.valid = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return out;
}

// --- the instance's identity ----------------------------------------------------

struct InstanceIdentity {
  std::string tenancy;
  PKey intermediateKey;
  PKey leafKey;
  std::string intermediatePem;
  std::string leafPem;
  std::string leafKeyPem;

  // A leaf certificate carrying "kvx-tenant:" + tenancy in its subject (no
  // such attribute when tenancy is empty), issued by an intermediate CA.
  static InstanceIdentity Make(const std::string& tenancy) {
    // Made once for each process, since generating RSA keys is slow. Identities made later get a
    // fresh intermediate certificate over this same key, so a leaf's signature verifies against
    // the intermediate of another identity too.
    static PKey intermediate = GenerateRsaKey();
    InstanceIdentity id;
    id.tenancy = tenancy;
    id.intermediateKey = intermediate;
    id.leafKey = SharedRsaKey();
    id.intermediatePem = IssueCertPem(intermediate.get(), {{"CN", "Fake Intermediate CA"}}, nullptr, nullptr, true);
    X509Ptr issuer = ParseCertPem(id.intermediatePem);
    std::vector<std::pair<std::string, std::string>> subject = {{"CN", "ocid-instance-leaf"}};
    if (!tenancy.empty()) subject.push_back({"OU", "opc-certtype:instance"});
    if (!tenancy.empty()) subject.push_back({"OU", "kvx-tenant:" + tenancy});
    // Serial 2 keeps the leaf distinct from the self-signed intermediate, which has the same
    // issuer name and the default serial 1; issuer and serial together identify a certificate.
    id.leafPem = IssueCertPem(id.leafKey.get(), subject, issuer.get(), intermediate.get(), false, "", 2);
    id.leafKeyPem = Pkcs1Pem(id.leafKey.get());
    return id;
  }
};

// --- instance metadata service --------------------------------------------------

class FakeMetadataServer {
 public:
  // The route is registered before the server starts, so the first request already finds it. The
  // handler holds mu_ for its whole run, so a setter called from the test takes effect between
  // requests, not within one.
  explicit FakeMetadataServer(InstanceIdentity id) : id_(std::move(id)) {
    srv_.server().Get(R"(/kvx/(v1|v2)/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string version = req.matches[1];
      std::string path = req.matches[2];
      // Logged before anything can be refused, so Requests and Count include paths that were
      // answered with an error.
      requests_.push_back(req.path);
      // A wrong bearer value is only counted and the request is still answered. The count also
      // rises while v2 is disabled, since this comes before the 404.
      if (version == "v2" && req.get_header_value("Authorization") != "Bearer Vexlin") badBearer_++;
      if (version == "v2" && !v2Enabled_) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
      }
      res.status = 200;
      if (path == "instance/region") {
        res.set_content(regionText_, "text/plain");
      } else if (path == "identity/cert.pem") {
        res.set_content(id_.leafPem, "text/plain");
      } else if (path == "identity/key.pem") {
        res.set_content(id_.leafKeyPem, "text/plain");
      } else if (path == "identity/intermediate.pem") {
        res.set_content(id_.intermediatePem, "text/plain");
      } else if (path == "instance/") {
        nlohmann::json doc = {{"id", "qrn.instance.qx1..inst"}, {"canonicalRegionName", "us-harbor-1"}};
        // An empty realm key leaves out the whole regionInfo object, not just the one field in it.
        if (!realmKey_.empty()) {
          doc["regionInfo"] = {{"realmKey", realmKey_}, {"realmDomainComponent", "example.net"},
                               {"regionKey", "hbr"}, {"regionIdentifier", "us-harbor-1"}};
        }
        res.set_content(doc.dump(), "application/json");
      } else if (path == "identity/" && identityBroken_) {
        res.status = 500;
        res.set_content("internal error", "text/plain");
      } else if (path == "identity/") {
        nlohmann::json doc = {{"cert.pem", id_.leafPem}, {"key.pem", id_.leafKeyPem}, {"intermediate.pem", id_.intermediatePem}};
        static const char* names[] = {"customer-ca-bundle.pem", "identity-ca-bundle.pem", "internal-ca-bundle.pem",
                                      "transitional-ca-bundle.pem"};
        // The position in the list picks the name, so an empty text still takes up its place: {"",
        // "X"} yields only identity-ca-bundle.pem. Entries after the fourth are ignored.
        for (size_t i = 0; i < bundles_.size() && i < 4; i++) {
          if (!bundles_[i].empty()) doc[names[i]] = bundles_[i];
        }
        res.set_content(doc.dump(), "application/json");
      } else {
        res.status = 404;
      }
    });
    srv_.Start();
  }

  std::string url() const { return srv_.url(); }
  // Returned without the lock because id_ does not change after construction.
  const InstanceIdentity& identity() const { return id_; }

  void SetV2Enabled(bool on) { std::lock_guard lock(mu_); v2Enabled_ = on; }
  void SetRegionText(std::string text) { std::lock_guard lock(mu_); regionText_ = std::move(text); }
  void SetRealmKey(std::string realm) { std::lock_guard lock(mu_); realmKey_ = std::move(realm); }
  // customer, identity, internal, transitional; an empty text leaves that one out.
  void SetBundles(std::vector<std::string> bundles) { std::lock_guard lock(mu_); bundles_ = std::move(bundles); }

  // The identity document answers 500 on both versions.
  void SetIdentityDocumentBroken(bool on) { std::lock_guard lock(mu_); identityBroken_ = on; }

  // Paths requested, in order.
  std::vector<std::string> Requests() { std::lock_guard lock(mu_); return requests_; }
  // Compares the full path including the version, as in "/kvx/v2/identity/", so v1 and v2 requests
  // are counted apart.
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(requests_.begin(), requests_.end(), path));
  }
  int BadBearerCount() { std::lock_guard lock(mu_); return badBearer_; }
  // The bad bearer count is kept; only the list of paths starts anew.
  void ClearRequests() { std::lock_guard lock(mu_); requests_.clear(); }

 private:
  InstanceIdentity id_;
  std::mutex mu_;
  bool v2Enabled_ = true;
  std::string regionText_ = "us-harbor-1";
  std::string realmKey_ = "qx1";
  std::vector<std::string> bundles_;
  bool identityBroken_ = false;
  std::vector<std::string> requests_;
  int badBearer_ = 0;
  // Declared last and so destroyed first, while the mutex and the data that its handler uses still
  // exist.
  HttpServer srv_;
};

// --- federation service -------------------------------------------------------

class FakeFederationServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;  // JSON
  };
  // One record for each request handled, refused ones included. An empty token marks a call that
  // was refused or answered from the script.
  struct Call {
    SignatureCheck signature;
    std::string expectedKeyId;  // tenancy + "/fed-x509/" + SHA-1 fingerprint of the leaf
    bool digestMatches = false;  // x-content-sha256 against the bytes received
    std::string contentType;
    std::string rawBody;
    nlohmann::json body;
    std::string token;  // issued, or empty
  };

  // HTTPS when certFile and keyFile are given.
  FakeFederationServer(const InstanceIdentity& id, base::Clock& clock, const std::string& certFile = "",
                       const std::string& keyFile = "")
      : id_(id), clock_(clock), srv_(certFile.empty() ? std::make_unique<HttpServer>() : std::make_unique<HttpServer>(certFile, keyFile)) {
    // Only the public half is kept for checking, as a real service would know the caller by its
    // certificate.
    leafPublic_ = ParsePublicKeyPem(PublicKeyPem(id_.leafKey.get()));
    srv_->server().Post("/v1/x509", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    srv_->Start();
  }

  std::string url() const { return srv_->url(); }

  // Answers given before any token is issued, in order.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    // Appends, so several calls to Script queue up behind each other; each request then uses up
    // one answer.
    script_.insert(script_.end(), answers.begin(), answers.end());
  }
  void SetTokenLifetime(std::chrono::seconds s) { std::lock_guard lock(mu_); lifetime_ = s; }
  // Time each call takes before it is answered (real time).
  void SetDelay(std::chrono::milliseconds d) { std::lock_guard lock(mu_); delay_ = d; }

  std::vector<Call> Calls() { std::lock_guard lock(mu_); return calls_; }
  int CallCount() { std::lock_guard lock(mu_); return static_cast<int>(calls_.size()); }
  // The session public key sent with the request that obtained token.
  std::shared_ptr<EVP_PKEY> SessionKeyFor(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = sessionKeys_.find(token);
    // Null for a token that was not issued here, which makes a request signed under it fail its
    // check.
    return it == sessionKeys_.end() ? nullptr : it->second;
  }

  // Builds the three dot-separated parts of a JWT, with exp in seconds since the epoch. The third
  // part is a fixed text, so the token's own signature cannot be verified. The serial keeps tokens
  // with equal expiry distinct, which matters because the token is the key in sessionKeys_.
  static std::string MakeToken(int64_t exp, int serial) {
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    nlohmann::json payload = {{"exp", exp}, {"jti", "token-" + std::to_string(serial)}, {"sub", "instance"}};
    return Base64Url(header.dump()) + "." + Base64Url(payload.dump()) + ".c2lnbmF0dXJl";
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      delay = delay_;
    }
    // Slept without the lock, so slow calls can overlap and the test can still read Calls or
    // change settings meanwhile.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    Call call;
    call.signature = CheckSignature(req, leafPublic_.get());
    call.expectedKeyId = id_.tenancy + "/fed-x509/" + Sha1Fingerprint(id_.leafPem);
    call.digestMatches = req.get_header_value("x-content-sha256") == Base64(Sha256(req.body));
    call.contentType = req.get_header_value("Content-Type");
    call.rawBody = req.body;
    // Exceptions are turned off: a malformed body gives a discarded value that is not an object,
    // so it ends in the 401 below.
    call.body = nlohmann::json::parse(req.body, nullptr, false);
    // The call is appended further down, hence the + 1: the first request gets fed-rid-1.
    res.set_header("kvx-request-id", "fed-rid-" + std::to_string(calls_.size() + 1));
    // Scripted answers come before the authentication decision, but the signature and digest
    // results are already in the record. Even a scripted 200 registers no session key, so object
    // storage would not accept a token from its body.
    if (!script_.empty()) {
      Answer a = script_.front();
      script_.pop_front();
      res.status = a.status;
      res.set_content(a.body, "application/json");
      calls_.push_back(call);
      return;
    }
    // All four conditions must hold, and the signed names must match in this exact order; the same
    // headers listed in another order are refused.
    bool authentic = call.signature.valid && call.digestMatches && call.signature.keyId == call.expectedKeyId &&
                     call.signature.signedNames == "date (request-target) content-length content-type x-content-sha256";
    std::shared_ptr<EVP_PKEY> session;
    if (call.body.is_object() && call.body.contains("publicKey") && call.body["publicKey"].is_string()) {
      std::string b64 = call.body["publicKey"];
      std::string pem = "-----BEGIN PUBLIC KEY-----\n";
      // The request carries the key without PEM armour, so it is rebuilt in lines of 64
      // characters. A 2048-bit RSA key has 392 characters here: six full lines and one of 8.
      for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
      pem += "-----END PUBLIC KEY-----\n";
      session = ParsePublicKeyPem(pem);
    }
    // A well-signed request is refused as well when its public key is absent or unreadable.
    if (!authentic || !session) {
      res.status = 401;
      res.set_content(R"({"code":"NotAuthenticated","message":"The required information to complete authentication was not provided."})",
                      "application/json");
      calls_.push_back(call);
      return;
    }
    // Expiry follows the injected clock, so advancing a fake clock ages tokens without waiting. At
    // 1700000000 with the default lifetime of 3600, exp is 1700003600.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    // Uses the same number as the request id. Scripted and refused calls use up numbers too: after
    // two of them the next token is token-3.
    call.token = MakeToken(now + lifetime_.count(), static_cast<int>(calls_.size()) + 1);
    sessionKeys_[call.token] = session;
    res.status = 200;
    res.set_content(nlohmann::json{{"token", call.token}}.dump(), "application/json");
    calls_.push_back(call);
  }

  InstanceIdentity id_;
  // Held by reference, so the clock has to outlive this server.
  base::Clock& clock_;
  std::shared_ptr<EVP_PKEY> leafPublic_;
  std::mutex mu_;
  std::deque<Answer> script_;
  std::chrono::seconds lifetime_{3600};
  std::chrono::milliseconds delay_{0};
  std::vector<Call> calls_;
  std::map<std::string, std::shared_ptr<EVP_PKEY>> sessionKeys_;
  // A pointer because plain HTTP or HTTPS is chosen at construction. As the last member it is
  // destroyed before the state its handler uses.
  std::unique_ptr<HttpServer> srv_;
};

// --- object storage -------------------------------------------------------------

class FakeObjectStorageServer {
 public:
  struct Object {
    std::string content;
    std::vector<std::pair<std::string, std::string>> headers;
    // Replaces the normal answer (slow or odd bodies).
    std::function<void(httplib::Response&)> respond;
  };
  struct Arrival {
    std::string target;  // as sent, escapes kept
    std::string objectName;  // decoded
    SignatureCheck signature;
    bool sessionKeyKnown = false;
  };

  // Requests must be signed under "ST$" + a token that federation issued,
  // with that token's session key.
  explicit FakeObjectStorageServer(FakeFederationServer& federation) : federation_(federation) {
    // The last group takes the rest of the path, slashes included: /n/ns/b/bk/o/a/b.txt names the
    // object "a/b.txt".
    srv_.server().Get(R"(/n/([^/]+)/b/([^/]+)/o/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Arrival a;
      a.target = req.target;
      a.objectName = req.matches[3];
      std::string auth = req.get_header_value("Authorization");
      static const std::regex keyIdParam(R"re(keyId="ST\$([^"]*)")re");
      std::smatch m;
      std::shared_ptr<EVP_PKEY> session;
      // The federation fake takes and releases its own lock in this call, before mu_ is taken
      // below, so the two locks are not held together.
      if (std::regex_search(auth, m, keyIdParam)) session = federation_.SessionKeyFor(m[1]);
      a.sessionKeyKnown = session != nullptr;
      a.signature = CheckSignature(req, session.get());
      std::function<void(httplib::Response&)> respond;
      std::lock_guard lock(mu_);
      arrivals_.push_back(a);
      res.set_header("kvx-request-id", "os-rid-" + std::to_string(arrivals_.size()));
      // Checked before the lookup, so a badly signed request gets 401 whether or not the object
      // exists.
      if (!a.signature.valid || a.signature.signedNames != "date (request-target) host") {
        res.status = 401;
        res.set_content(R"({"code":"NotAuthenticated","message":"bad signature"})", "application/json");
        return;
      }
      // Must have the same form as the key built in Put. The namespace and bucket patterns admit
      // no slash, so the object name begins after the second one.
      auto key = std::string(req.matches[1]) + "/" + std::string(req.matches[2]) + "/" + a.objectName;
      auto it = objects_.find(key);
      if (it == objects_.end()) {
        res.status = 404;
        res.set_content(R"({"code":"ObjectNotFound","message":"The object was not found"})", "application/json");
        return;
      }
      res.status = 200;
      for (const auto& [name, value] : it->second.headers) res.set_header(name.c_str(), value);
      if (it->second.respond) {
        // Runs with mu_ held, so the callback must not call Put or Arrivals on this server. Status
        // and headers are already set, and it may override them.
        it->second.respond(res);
      } else {
        res.set_content(it->second.content, "application/octet-stream");
      }
    });
    srv_.Start();
  }

  std::string url() const { return srv_.url(); }
  void Put(const std::string& ns, const std::string& bucket, const std::string& name, Object object) {
    std::lock_guard lock(mu_);
    // An object already stored under the same name is replaced.
    objects_[ns + "/" + bucket + "/" + name] = std::move(object);
  }
  std::vector<Arrival> Arrivals() { std::lock_guard lock(mu_); return arrivals_; }

 private:
  // Asked for session keys on each request, so the federation fake has to outlive this server.
  FakeFederationServer& federation_;
  std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::vector<Arrival> arrivals_;
  HttpServer srv_;
};

// --- all three, wired up through the environment --------------------------------

// Sets an environment variable for its lifetime and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string before the change, because setenv and unsetenv can invalidate the
    // pointer from getenv. old_ without a value means the variable was not set, which differs from
    // set but empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Two objects for the same variable must be destroyed in reverse order of creation, or the older
  // value is put back too early and then overwritten.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A copy would restore the old value a second time, possibly after someone else had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The metadata service, federation and object storage of one instance, on a
// fake clock; settings point the metadata root and the object storage host
// at them, the environment the federation host.
struct FakeCloud {
  explicit FakeCloud(const std::string& tenancy = "qrn.tenancy.qx1..aaaatenant")
      : metadata(InstanceIdentity::Make(tenancy)),
        federation(metadata.identity(), clock),
        storage(federation),
        authEnv("QELM_SDK_AUTH_CLIENT_REGION_URL", federation.url()) {
    settings.imdsBaseUrl = metadata.url();
    settings.objectStorageEndpoint = storage.url();
  }

  // The order of these members is their order of construction: federation needs the clock and the
  // identity from metadata, storage needs federation, and authEnv needs federation's address.
  // Destruction runs the other way, so each reference stays valid.
  base::FakeClock clock;
  FakeMetadataServer metadata;
  FakeFederationServer federation;
  FakeObjectStorageServer storage;
  ScopedEnv authEnv;
  // Initialised after authEnv, so StartupSettings runs with the variable in place. The constructor
  // body then overwrites the two endpoints.
  base::Settings settings = base::StartupSettings();
};

}  // namespace telvar::testsupport
