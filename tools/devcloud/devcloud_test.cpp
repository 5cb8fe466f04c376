// The local cloud over real HTTP on 127.0.0.1. Requests are signed here with
// OpenSSL directly, not with the server's own helpers, so a fault in the
// server's signing-string or verification code cannot hide itself.
#include <atomic>
#include <ctime>
#include <memory>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "agent/common/base/io.h"
#include "tests/support/http_server.h"
#include "tests/support/local_cloud.h"
#include "tests/support/temp_dir.h"
#include "tools/devcloud/sample.h"
#include "tools/devcloud/server.h"

namespace {

using nlohmann::json;

// --- independent signing -----------------------------------------------------

std::string b64(const std::string& in) {
  // EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte. A 32-byte digest
  // needs 4 * 11 + 1 = 45 bytes here, and the call returns 44, the length without the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // Cuts off the NUL, which would otherwise end up inside the header value.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decodes the unpadded URL alphabet used in token parts by turning it back into plain Base64
// first. It suits text such as JSON only, since trailing zero bytes are stripped from the result.
std::string b64UrlDecode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  // Larger than needed: four input characters give three bytes, so the count returned below sets
  // the real size.
  std::string out(s.size(), '\0');
  // EVP_DecodeBlock counts padding as data. "e30=" decodes to "{}" plus one zero byte and returns
  // 3, which is why the loop below removes NULs at the end.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Returns the 32 raw digest bytes, not hex; signHeaders puts them through b64 for the header.
std::string sha256(const std::string& in) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// RSA signature over the SHA-256 of data, in raw bytes. The key stays with the caller.
std::string rsaSign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  // With a null buffer this call only reports the largest signature size, 256 bytes for a 2048-bit
  // key. The second call signs and sets len to the size really written.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// The deleter frees the key with its last owner. Signed and objectRequest hold only the bare
// pointer, so a test must keep this shared_ptr until its request is signed.
std::shared_ptr<EVP_PKEY> newKey() { return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free); }

// The memory BIO reads straight from pem without copying it, so it is freed here while pem is
// still alive.
std::shared_ptr<EVP_PKEY> readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Formats a time as an HTTP date in GMT; 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT". The server has
// to parse this text, so local time must not slip in.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Base64 of the DER public key on one line, without PEM armour, as the federation body carries it.
std::string publicKeyBody(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return b64(out);
}

// Joins the Base64 lines of a PEM text and drops the BEGIN and END lines, giving the same one-line
// form as publicKeyBody.
std::string pemBody(const std::string& pem) {
  std::string out;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    // A last line without a newline still counts; pos then passes the end and the loop stops.
    if (end == std::string::npos) end = pem.size();
    std::string line = pem.substr(pos, end - pos);
    if (!line.starts_with("-----")) out += line;
    pos = end + 1;
  }
  return out;
}

// Describes one request before it is signed. Tests start from a valid one, change a field and only
// then pass it to signHeaders, so the change is covered by the signature unless the test arranges
// otherwise.
struct Signed {
  std::string method = "GET";
  std::string path;
  std::string body;
  // The order matters: it fixes both the lines of the signing string and the headers list in
  // Authorization.
  std::vector<std::string> names;  // signed header names
  std::string keyId;
  // Borrowed, not owned; it must outlive the call to signHeaders.
  EVP_PKEY* key = nullptr;
  std::time_t date = std::time(nullptr);
  std::string signedPath;  // the target put into the signing string; path when empty
};

// Builds the signing string from s.names and returns the headers that go with it. For an object
// request the string is "date: ...", "(request-target): get /n/..." and "host: ...", one per line
// in that order.
httplib::Headers signHeaders(const Signed& s, const std::string& host) {
  httplib::Headers h;
  // Holds a value for each header a test may sign. Host, Content-Length and Content-Type are not
  // added to the result, because httplib sends them itself; the values here must equal what it
  // sends or the signature will not verify.
  std::map<std::string, std::string> values = {
      {"date", httpDate(s.date)},
      {"host", host},
      {"content-length", std::to_string(s.body.size())},
      {"content-type", "application/json"},
      {"x-content-sha256", b64(sha256(s.body))},
  };
  std::string signing;
  // A different signedPath gives a signature that is valid in itself but belongs to another target
  // than the one requested.
  std::string target = s.signedPath.empty() ? s.path : s.signedPath;
  for (size_t i = 0; i < s.names.size(); ++i) {
    // The newline goes between lines only; one at the end would change the signed bytes.
    if (i) signing += "\n";
    const auto& n = s.names[i];
    signing += n + ": " + (n == "(request-target)" ? (s.method == "GET" ? "get " : "post ") + target : values[n]);
  }
  std::string headers;
  // Same names in the same order as above, since the verifier rebuilds the signing string from
  // this list.
  for (const auto& n : s.names) headers += (headers.empty() ? "" : " ") + n;
  h.emplace("Date", values["date"]);
  // Sent with a POST even when s.names leaves it out, so a test can present a digest that no
  // signature covers.
  if (s.method == "POST") h.emplace("X-Content-SHA256", values["x-content-sha256"]);
  h.emplace("Authorization", "Signature version=\"1\",headers=\"" + headers + "\",keyId=\"" + s.keyId +
                                 "\",algorithm=\"rsa-sha256\",signature=\"" + b64(rsaSign(s.key, signing)) + "\"");
  return h;
}

// --- fixture -----------------------------------------------------------------

class DevCloudTest : public ::testing::Test {
 protected:
  // The sample state is generated once and shared by all tests of the suite, so a test must not
  // alter files under dir_.
  static void SetUpTestSuite() {
    dir_ = new telvar::testsupport::TempDir();
    telvar::devcloud::SampleOptions options;
    options.namespaceName = "ns";
    ASSERT_TRUE(telvar::testsupport::GenerateSamplesWithSharedKeys(dir_->path(), options).has_value());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Each test gets its own cloud, server and client over the shared directory. The handlers are
  // registered before the server starts, and the client needs the port, which is asked for after
  // the start.
  void SetUp() override {
    telvar::devcloud::ServerOptions options;
    options.stateDir = dir_->path();
    options.tokenTtlSeconds = 900;
    // Read anew on each call, so a test can move the cloud's time by setting clockOffset_ after
    // the cloud is open.
    options.now = [this] { return std::time(nullptr) + clockOffset_.load(); };
    auto cloud = telvar::devcloud::DevCloud::Open(options);
    ASSERT_TRUE(cloud.has_value());
    cloud_ = std::move(*cloud);
    cloud_->Register(server_.server());
    server_.Start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    // The instance's own key and certificates, under the names SavePki writes, let the tests sign
    // as the instance.
    leafKey_ = readKey(*telvar::base::ReadFile(dir_->path() + "/pki/leaf.key"));
    leafPem_ = *telvar::base::ReadFile(dir_->path() + "/pki/leaf.pem");
    intermediatePem_ = *telvar::base::ReadFile(dir_->path() + "/pki/intermediate.pem");
  }

  // Stops serving before the members are destroyed. clockOffset_ is declared last and so goes
  // first, while the clock function given to the cloud still refers to it.
  void TearDown() override { server_.Stop(); }

  std::string host() const { return server_.hostPort(); }

  // The certificate is a parameter so that a test can send a foreign one; the intermediate is the
  // cloud's own in either case. The inner braces around it make a JSON array with one element.
  std::string federationBody(EVP_PKEY* sessionKey, const std::string& certPem) const {
    return json{{"certificate", pemBody(certPem)},
                {"publicKey", publicKeyBody(sessionKey)},
                {"intermediateCertificates", {pemBody(intermediatePem_)}}}
        .dump();
  }

  // Names the signer of a federation request by tenancy and certificate fingerprint.
  std::string fedKeyId() const { return cloud_->Tenancy() + "/fed-x509/" + cloud_->LeafFingerprint(); }

  // Signs whatever s holds at this moment, so a body altered beforehand gets a matching digest and
  // signature.
  httplib::Result federate(const Signed& s) {
    auto headers = signHeaders(s, host());
    return client_->Post(s.path.c_str(), headers, s.body, "application/json");
  }

  // A request the cloud accepts. The leaf key signs it, while the session key appears only as the
  // public key in the body.
  Signed federationRequest(EVP_PKEY* sessionKey) const {
    Signed s;
    s.method = "POST";
    s.path = "/v1/x509";
    s.body = federationBody(sessionKey, leafPem_);
    s.names = {"date", "(request-target)", "content-length", "content-type", "x-content-sha256"};
    s.keyId = fedKeyId();
    s.key = leafKey_.get();
    return s;
  }

  // A token and the session key it is bound to.
  std::pair<std::string, std::shared_ptr<EVP_PKEY>> token() {
    auto session = newKey();
    auto res = federate(federationRequest(session.get()));
    // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return {json::parse(res->body)["token"].get<std::string>(), session};
  }

  // A valid signed GET. The "ST$" prefix marks the key id as a token, and key must be the session
  // key that token was issued for.
  Signed objectRequest(const std::string& path, const std::string& tokenText, EVP_PKEY* key) const {
    Signed s;
    s.path = path;
    s.names = {"date", "(request-target)", "host"};
    s.keyId = "ST$" + tokenText;
    s.key = key;
    return s;
  }

  // Always requests s.path, even when signedPath made the signature cover something else.
  httplib::Result get(const Signed& s) { return client_->Get(s.path.c_str(), signHeaders(s, host())); }

  static telvar::testsupport::TempDir* dir_;
  std::unique_ptr<telvar::devcloud::DevCloud> cloud_;
  telvar::testsupport::HttpServer server_;
  std::unique_ptr<httplib::Client> client_;
  std::shared_ptr<EVP_PKEY> leafKey_;
  std::string leafPem_, intermediatePem_;
  // Seconds added to the cloud's clock. Atomic because the test thread sets it while the server
  // answers on another.
  std::atomic<long> clockOffset_{0};
};

telvar::testsupport::TempDir* DevCloudTest::dir_ = nullptr;

// The object that exists in the generated samples, used wherever a request should fail for its
// signature and not for its name.
constexpr const char* kStableObject = "/n/ns/b/telvar-agent-bucket/o/telvar-agent-8-1.0.0.rpm";

// --- metadata ----------------------------------------------------------------

TEST_F(DevCloudTest, MetadataVersionTwoWantsTheBearerHeaderVersionOneDoesNot) {
  auto bare = client_->Get("/kvx/v2/instance/");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);

  auto v2 = client_->Get("/kvx/v2/instance/", {{"Authorization", "Bearer Vexlin"}});
  ASSERT_TRUE(v2);
  ASSERT_EQ(v2->status, 200);
  json doc = json::parse(v2->body);
  EXPECT_EQ(doc["id"], "qrn.instance.qx1.lab.aaaaaaaadevcloudinstance");
  EXPECT_EQ(doc["compartmentId"], "qrn.compartment.qx1..aaaaaaaadevcloudcompartment");
  EXPECT_EQ(doc["canonicalRegionName"], "us-lab-1");
  EXPECT_EQ(doc["regionInfo"]["realmKey"], "qx1");
  EXPECT_EQ(doc["freeformTags"]["rollout-ring"], "canary");

  auto v1 = client_->Get("/kvx/v1/instance/");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->status, 200);
  // Both versions must serve the same document; only the header requirement differs.
  EXPECT_EQ(json::parse(v1->body), doc);
}

TEST_F(DevCloudTest, MetadataServesRegionAndIdentityWithTheTenancyInTheLeaf) {
  httplib::Headers bearer = {{"Authorization", "Bearer Vexlin"}};
  auto region = client_->Get("/kvx/v2/instance/region", bearer);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->body, "lab");
  auto info = client_->Get("/kvx/v2/instance/regionInfo", bearer);
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body)["regionIdentifier"], "us-lab-1");

  auto cert = client_->Get("/kvx/v2/identity/cert.pem", bearer);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->body, leafPem_);
  BIO* bio = BIO_new_mem_buf(cert->body.data(), static_cast<int>(cert->body.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  char line[512];
  // Renders the whole subject as one line, cut to the buffer size, so the tenancy can be found
  // wherever it stands among the attributes.
  X509_NAME_oneline(X509_get_subject_name(x), line, sizeof line);
  X509_free(x);
  EXPECT_NE(std::string(line).find("kvx-tenant:qrn.tenancy.qx1..aaaaaaaadevcloudtenancy"), std::string::npos);

  // Asked without the bearer header, as version one permits; the folder comes back as one JSON
  // object keyed by file name.
  auto identity = client_->Get("/kvx/v1/identity/");
  ASSERT_TRUE(identity);
  json doc = json::parse(identity->body);
  EXPECT_EQ(doc["cert.pem"], leafPem_);
  EXPECT_EQ(doc["intermediate.pem"], intermediatePem_);
  EXPECT_FALSE(doc["key.pem"].get<std::string>().empty());
}

// --- federation --------------------------------------------------------------

TEST_F(DevCloudTest, FederationIssuesAShortLivedThreePartToken) {
  auto session = newKey();
  auto res = federate(federationRequest(session.get()));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::string tokenText = json::parse(res->body)["token"];
  // The payload lies between the first and the last dot. With one dot, or none, both searches give
  // the same value and the assertion fails.
  auto first = tokenText.find('.'), second = tokenText.rfind('.');
  ASSERT_NE(first, second);
  json payload = json::parse(b64UrlDecode(tokenText.substr(first + 1, second - first - 1)));
  long exp = payload["exp"].get<long>();
  // The fixture's lifetime is 900 seconds. The lower bound leaves about 100 seconds for a slow
  // run, the upper one a second of slack.
  EXPECT_GT(exp, std::time(nullptr) + 800);
  EXPECT_LE(exp, std::time(nullptr) + 901);
}

TEST_F(DevCloudTest, FederationRefusesRequestsThatAreNotSignedByTheInstance) {
  auto session = newKey();
  auto foreign = newKey();

  // Each case spoils one thing in an otherwise valid request, so the status can be put down to
  // that change.
  struct Case {
    const char* name;
    std::function<void(Signed&)> spoil;
    int status;
  };
  std::vector<Case> cases = {
      {"signed by another key", [&](Signed& s) { s.key = foreign.get(); }, 401},
      {"key id of another certificate",
       [&](Signed& s) {
         // Right tenancy and form, but a fingerprint that is not the leaf's.
         s.keyId = cloud_->Tenancy() + "/fed-x509/00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";
       },
       401},
      {"body digest left unsigned",
       [](Signed& s) {
         // The signature itself verifies over these two lines. The refusal comes from the digest,
         // length and type no longer being covered.
         s.names = {"date", "(request-target)"};
       },
       401},
      {"date an hour old", [](Signed& s) { s.date -= 3600; }, 401},
      {"body not JSON", [](Signed& s) { s.body = "certificate"; }, 400},
  };
  for (auto& c : cases) {
    // Built anew for each case, so that no change carries over to the next. A body that is not
    // JSON is still signed correctly, which is why that case gets 400 and not 401.
    Signed s = federationRequest(session.get());
    c.spoil(s);
    auto res = federate(s);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }

  // A body changed after signing no longer matches its signed digest.
  Signed s = federationRequest(session.get());
  // The headers belong to a body with the session key, but the body posted carries the foreign
  // public key. Accepting it would bind a token to a key the instance never vouched for.
  auto headers = signHeaders(s, host());
  auto res = client_->Post("/v1/x509", headers, federationBody(foreign.get(), leafPem_), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  auto unsigned_ = client_->Post("/v1/x509", s.body, "application/json");
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_->status, 401);
  EXPECT_EQ(json::parse(unsigned_->body)["code"], "NotAuthenticated");
}

TEST_F(DevCloudTest, FederationRefusesACertificateFromAnotherAuthority) {
  // Same tenancy and subject, but issued by a CA the cloud does not know.
  auto rogueCaKey = newKey();
  auto leafKey = newKey();
  telvar::devcloud::CertSpec caSpec{"rogue CA", {}, true, 30};
  // Without an issuer certificate the CA is self-signed, so its own key is also the signing key.
  auto ca = telvar::devcloud::IssueCert(caSpec, rogueCaKey.get(), nullptr, rogueCaKey.get());
  ASSERT_TRUE(ca.has_value());
  telvar::devcloud::CertSpec leafSpec{"x", {"kvx-tenant:" + cloud_->Tenancy()}, false, 30};
  auto leaf = telvar::devcloud::IssueCert(leafSpec, leafKey.get(), ca->get(), rogueCaKey.get());
  ASSERT_TRUE(leaf.has_value());
  auto pem = telvar::devcloud::CertPem(leaf->get());
  auto fp = telvar::devcloud::Fingerprint(leaf->get());

  auto session = newKey();
  Signed s = federationRequest(session.get());
  s.body = federationBody(session.get(), *pem);
  // Key id, certificate and signing key all belong together here, so the request is consistent in
  // itself and only the issuer is unknown to the cloud.
  s.keyId = cloud_->Tenancy() + "/fed-x509/" + *fp;
  s.key = leafKey.get();
  auto res = federate(s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401) << res->body;
}

// --- object storage ----------------------------------------------------------

TEST_F(DevCloudTest, ObjectStorageServesACorrectlySignedRequest) {
  auto [tokenText, session] = token();
  auto res = get(objectRequest(kStableObject, tokenText, session.get()));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // Compared with the file on disk, so the object must arrive byte for byte.
  EXPECT_EQ(res->body,
            *telvar::base::ReadFile(dir_->path() + "/objectstorage/ns/telvar-agent-bucket/telvar-agent-8-1.0.0.rpm"));
  EXPECT_FALSE(res->get_header_value("kvx-request-id").empty());
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
}

TEST_F(DevCloudTest, ObjectStorageAnswersAMissingObjectWithTheServiceErrorBody) {
  auto [tokenText, session] = token();
  auto res = get(objectRequest("/n/ns/b/telvar-agent-bucket/o/pkgs/none.rpm", tokenText, session.get()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  json body = json::parse(res->body);
  EXPECT_EQ(body["code"], "ObjectNotFound");
  // The message must hold the object's full name, including the slash inside it.
  EXPECT_NE(body["message"].get<std::string>().find("pkgs/none.rpm"), std::string::npos);
  EXPECT_FALSE(res->get_header_value("kvx-request-id").empty());

  // A bucket that does not exist is told apart from a missing object by its code.
  auto bucket = get(objectRequest("/n/ns/b/nothing/o/x", tokenText, session.get()));
  ASSERT_TRUE(bucket);
  EXPECT_EQ(json::parse(bucket->body)["code"], "BucketNotFound");
}

TEST_F(DevCloudTest, ObjectStorageRefusesUnsignedAndWronglySignedRequests) {
  auto [tokenText, session] = token();
  auto foreign = newKey();

  auto unsigned_ = client_->Get(kStableObject);
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_->status, 401);
  EXPECT_EQ(json::parse(unsigned_->body)["code"], "NotAuthenticated");
  EXPECT_FALSE(unsigned_->get_header_value("kvx-request-id").empty());

  // No status field is needed, unlike in the federation test: each of these must give 401 with the
  // same code.
  struct Case {
    const char* name;
    std::function<void(Signed&)> spoil;
  };
  std::vector<Case> cases = {
      {"signed with another key", [&](Signed& s) { s.key = foreign.get(); }},
      {"token the cloud never issued", [](Signed& s) { s.keyId = "ST$eyJ.eyJ.sig"; }},
      {"instance key id instead of a token", [&](Signed& s) { s.keyId = fedKeyId(); }},
      {"host left unsigned",
       [](Signed& s) {
         // The date and target are signed correctly, so only the missing host line can cause the
         // refusal.
         s.names = {"date", "(request-target)"};
       }},
      {"signature made for another object",
       [](Signed& s) { s.signedPath = "/n/ns/b/telvar-agent-bucket/o/telvar-agent-8-1.1.0.rpm"; }},
      {"date far in the future", [](Signed& s) { s.date += 3600; }},
  };
  for (auto& c : cases) {
    // The token and object are valid in the starting request, so a 401 comes from the spoiled
    // part.
    Signed s = objectRequest(kStableObject, tokenText, session.get());
    c.spoil(s);
    auto res = get(s);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 401) << c.name << ": " << res->body;
    EXPECT_EQ(json::parse(res->body)["code"], "NotAuthenticated") << c.name;
  }
}

TEST_F(DevCloudTest, ObjectStorageRefusesAnExpiredToken) {
  auto [tokenText, session] = token();
  // The token lives 900 seconds, so 901 puts the cloud's clock just past its end.
  clockOffset_ = 901;
  Signed s = objectRequest(kStableObject, tokenText, session.get());
  // The request date moves along with the clock. Otherwise the request would look 901 seconds old
  // and might be refused for its date, which the check for "expired" below would catch.
  s.date += 901;
  auto res = get(s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_NE(res->body.find("expired"), std::string::npos);
}

TEST_F(DevCloudTest, ObjectStorageKeepsNamesInsideTheStorageFolder) {
  auto [tokenText, session] = token();
  // From objectstorage/ns/telvar-agent-bucket, three steps up lead to the state directory, and
  // pki/leaf.key really exists there. A plain join of folder and name would therefore find the
  // private key.
  auto res = get(objectRequest("/n/ns/b/telvar-agent-bucket/o/../../../pki/leaf.key", tokenText, session.get()));
  ASSERT_TRUE(res);
  // Any refusal will do, whatever its status, as long as no key text is in the answer.
  EXPECT_NE(res->status, 200);
  EXPECT_EQ(res->body.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
