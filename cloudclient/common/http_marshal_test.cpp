/*
 * Checks both directions of the record mapping: turning a request record into an HTTP request, and
 * filling a response record from an HTTP response. Small sample records list their fields in
 * Fields() tables, and the marshaller walks a table in order, so table order decides how path
 * values are placed and which error comes out first. The request tests compare the path, query,
 * headers and body bytes of the result. The response tests build an in-memory reply, unmarshal it
 * and compare the fields or the exact error text.
 */
#include "cloudclient/common/http_marshal.h"

#include <gtest/gtest.h>


namespace common {
namespace {

struct Details {
  std::string certificate;
  std::vector<std::string> intermediateCertificates;
};
// nlohmann::json finds this function through the namespace of its argument, so it must stay beside
// Details. Without it toFieldValue would report an error instead of filling the body. Empty
// members are left out, and j starts as an object, so an empty Details gives {} and not null.
void to_json(nlohmann::json& j, const Details& d) {
  j = nlohmann::json::object();
  if (!d.certificate.empty()) j["certificate"] = d.certificate;
  if (!d.intermediateCertificates.empty()) j["intermediateCertificates"] = d.intermediateCertificates;
}

// The tests fill this by position: {"ns", "b1", "o"} sets the three path names and leaves the rest
// at their defaults, so reordering members changes what is sent. An empty optional means absent,
// which is not the same as an empty text.
struct ThingRequest {
  std::optional<std::string> NamespaceName;
  std::optional<std::string> BucketName;
  std::optional<std::string> ObjectName;
  std::optional<std::string> IfMatch = std::nullopt;
  std::optional<int> Limit = std::nullopt;
  std::optional<Details> Body = std::nullopt;
  std::string Internal = {};

  static const std::vector<RequestField<ThingRequest>>& Fields() {
    // Built once on the first call, then returned by reference. The path entries follow the order
    // of kTemplate, which matters when values are appended to a path without placeholders.
    // Internal has a default tag, so its destination is None and it is not sent.
    static const std::vector<RequestField<ThingRequest>> f = {
        Field("NamespaceName", &ThingRequest::NamespaceName, RequestTag{.contributesTo = ContributesTo::Path, .name = "namespaceName", .mandatory = true}),
        Field("BucketName", &ThingRequest::BucketName, RequestTag{.contributesTo = ContributesTo::Path, .name = "bucketName", .mandatory = true}),
        Field("ObjectName", &ThingRequest::ObjectName, RequestTag{.contributesTo = ContributesTo::Path, .name = "objectName", .mandatory = true}),
        Field("IfMatch", &ThingRequest::IfMatch, RequestTag{.contributesTo = ContributesTo::Header, .name = "if-match"}),
        Field("Limit", &ThingRequest::Limit, RequestTag{.contributesTo = ContributesTo::Query, .name = "limit"}),
        Field("Body", &ThingRequest::Body, RequestTag{.contributesTo = ContributesTo::Body}),
        Field("Internal", &ThingRequest::Internal, RequestTag{}),
    };
    return f;
  }
};

constexpr const char* kTemplate = "/n/{namespaceName}/b/{bucketName}/o/{objectName}";

TEST(MarshalTest, PathPlaceholdersAreFilledAsIs) {
  ThingRequest r{"ns", "b1", "pkgs/my agent.rpm"};
  auto req = MakeDefaultHTTPRequestWithTaggedStruct("GET", kTemplate, r);
  ASSERT_TRUE(req) << req.error().message();
  // The slash and the space of the object name stay as they are in Path. EscapedPath turns the
  // space into %20 but keeps the slash, so one name can span several path segments.
  EXPECT_EQ(req->URL.Path, "/n/ns/b/b1/o/pkgs/my agent.rpm");
  EXPECT_EQ(req->URL.EscapedPath(), "/n/ns/b/b1/o/pkgs/my%20agent.rpm");
  EXPECT_EQ(req->Header.Get("Content-Length"), "0");
  EXPECT_EQ(req->Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req->Header.Get("Accept"), "*/*");
  // IfMatch, Limit and Body are empty optionals, which toFieldValue marks as not present. They are
  // not mandatory, so they add nothing to the request and raise no error.
  EXPECT_FALSE(req->Body);
  EXPECT_FALSE(req->Header.Has("if-match"));
  EXPECT_EQ(req->URL.RawQuery, "");
}

TEST(MarshalTest, PathErrors) {
  struct Case {
    ThingRequest record;
    std::string want;
  };
  // An empty text and an absent value are both refused for a mandatory path field, but with
  // different messages. Marshalling stops at the bad field, so the message names that one.
  const std::vector<Case> cases = {
      {{"ns", "b1", ""}, "value cannot be empty for field ObjectName in path"},
      {{"ns", std::nullopt, "o"}, "can not marshal to path in request for field BucketName. Due to can not marshal a nil pointer"},
      {{"", "b1", "o"}, "value cannot be empty for field NamespaceName in path"},
  };
  for (const auto& c : cases) {
    auto req = MakeDefaultHTTPRequestWithTaggedStruct("GET", kTemplate, c.record);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message(), c.want);
  }
  // The cast lets the compiler deduce the record type and pick the pointer overload, which checks
  // for null before it dereferences.
  auto nil = MakeDefaultHTTPRequestWithTaggedStruct("GET", kTemplate, static_cast<const ThingRequest*>(nullptr));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "can not marshal to request a nil structure");
}

TEST(MarshalTest, ValueIsAppendedToAPathWithoutPlaceholders) {
  ThingRequest r{"ns", "b1", "o"};
  auto req = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/things", r);
  ASSERT_TRUE(req);
  // Each value is joined with its own slash in table order: /things, then /ns, /b1 and /o.
  EXPECT_EQ(req->URL.Path, "/things/ns/b1/o");
}

// Names come from the rollout document: a long one with a brace in it is
// scanned once, not matched character by character on the stack.
TEST(MarshalTest, LongValuesAndEmptyBraces) {
  // The brace is never closed, so once the bucket is filled in, a stray { stands before
  // {objectName}. The object name must still replace its own placeholder, not the text from the
  // first brace on.
  std::string longName = "{" + std::string(200000, 'x');
  auto req = MakeDefaultHTTPRequestWithTaggedStruct("GET", kTemplate, ThingRequest{"ns", longName, "o"});
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->URL.Path, "/n/ns/b/" + longName + "/o/o");

  // Braces with no name between them are not a placeholder: they stay in the path and the three
  // values are appended after them.
  auto plain = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/things{}", ThingRequest{"ns", "b1", "o"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->URL.Path, "/things{}/ns/b1/o");
}

TEST(MarshalTest, HeadersQueryAndJsonBody) {
  ThingRequest r{"ns", "b1", "o", "etag-1", 25, Details{"MIIB", {"MIIC", "MIID"}}};
  auto req = MakeDefaultHTTPRequestWithTaggedStruct("POST", kTemplate, r);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Header.Get("if-match"), "etag-1");
  EXPECT_EQ(req->URL.RawQuery, "limit=25");
  ASSERT_TRUE(req->BodyBytes());
  // nlohmann::json keeps object keys sorted by default, so the whole text can be compared.
  EXPECT_EQ(*req->BodyBytes(), R"({"certificate":"MIIB","intermediateCertificates":["MIIC","MIID"]})");
  // The default request starts with Content-Length 0, so the header and the ContentLength member
  // must both change to the byte size of the encoded body.
  EXPECT_EQ(req->Header.Get("Content-Length"), std::to_string(req->BodyBytes()->size()));
  EXPECT_EQ(req->ContentLength, static_cast<int64_t>(req->BodyBytes()->size()));
  EXPECT_EQ(req->Header.Get("Content-Type"), "application/json");
}

struct ThingResponse {
  std::shared_ptr<base::Reader> Content;
  std::string KvxRequestId;
  std::optional<int64_t> ContentLength;
  std::map<std::string, std::string> KvxMeta;
  std::optional<base::TimePoint> LastModified;
  std::optional<base::TimePoint> Expires;
  bool IsNotModified = false;

  static const std::vector<ResponseField<ThingResponse>>& Fields() {
    // Content comes first, yet the header fields after it still fill, because a binary body is
    // handed over unread. LastModified is tagged HTTPDate and takes several date forms; Expires is
    // not and takes RFC 3339 alone. IsNotModified has no source in the response and keeps its
    // value.
    static const std::vector<ResponseField<ThingResponse>> f = {
        Field("Content", &ThingResponse::Content, ResponseTag{.presentIn = PresentIn::Body, .encoding = Encoding::Binary}),
        Field("KvxRequestId", &ThingResponse::KvxRequestId, ResponseTag{.presentIn = PresentIn::Header, .name = "kvx-request-id"}),
        Field("KvxMeta", &ThingResponse::KvxMeta, ResponseTag{.presentIn = PresentIn::HeaderCollection, .name = "kvx-meta-"}),
        Field("ContentLength", &ThingResponse::ContentLength, ResponseTag{.presentIn = PresentIn::Header, .name = "content-length"}),
        Field("LastModified", &ThingResponse::LastModified, ResponseTag{.presentIn = PresentIn::Header, .name = "last-modified", .encoding = Encoding::HTTPDate}),
        Field("Expires", &ThingResponse::Expires, ResponseTag{.presentIn = PresentIn::Header, .name = "expires"}),
        Field("IsNotModified", &ThingResponse::IsNotModified, ResponseTag{}),
    };
    return f;
  }
};

HTTPResponse response(std::vector<std::pair<std::string, std::string>> headers, std::string body = "payload") {
  HTTPResponse r;
  r.StatusCode = 200;
  r.Status = "200 OK";
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  r.Body = std::make_shared<BytesBody>(std::move(body));
  return r;
}

TEST(UnmarshalTest, FieldsComeFromHeadersAndTheOpenBody) {
  auto resp = response({{"KVX-Request-Id", "rid"},
                        {"Content-Length", "7"},
                        {"kvx-meta-Owner", "telvar"},
                        {"Kvx-Meta-stage", "prod"},
                        {"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"},
                        {"Expires", "1994-11-15T08:12:31.5Z"}});
  ThingResponse out;
  ASSERT_TRUE(UnmarshalResponse(resp, &out));
  EXPECT_EQ(out.KvxRequestId, "rid");
  EXPECT_EQ(out.ContentLength, 7);
  // The prefix matches in either case and is cut off, and the rest of the name is lowercased:
  // kvx-meta-Owner becomes owner.
  EXPECT_EQ(out.KvxMeta, (std::map<std::string, std::string>{{"owner", "telvar"}, {"stage", "prod"}}));
  EXPECT_EQ(out.LastModified, base::TimePoint(std::chrono::seconds(784887151)));
  EXPECT_EQ(out.Expires, base::TimePoint(std::chrono::milliseconds(784887151500)));
  ASSERT_TRUE(out.Content);
  EXPECT_EQ(out.Content.get(), resp.Body.get());  // not read, handed over
  // Reading comes after unmarshalling and still yields the full payload, which shows that no bytes
  // were consumed before.
  EXPECT_EQ(*base::ReadAll(*out.Content), "payload");
}

TEST(UnmarshalTest, LastModifiedTakesEveryHttpDateForm) {
  const auto nov15 = base::TimePoint(std::chrono::seconds(784887151));
  // Ten days earlier at the same time of day, for the forms that write a one-digit day padded with
  // a space.
  const auto nov5 = nov15 - std::chrono::hours(24 * 10);
  // The +02:00 case is 10:12:31 local time, so 08:12:31 UTC. The two-digit year 94 is at least 69
  // and becomes 1994.
  const std::vector<std::pair<std::string, base::TimePoint>> cases = {
      {"1994-11-15T08:12:31.25Z", nov15 + std::chrono::milliseconds(250)},
      {"1994-11-15T10:12:31+02:00", nov15},
      {"Tue, 15 Nov 1994 08:12:31 GMT", nov15},
      {"Sat,  5 Nov 1994 08:12:31 GMT", nov5},
      {"Tuesday, 15-Nov-94 08:12:31 GMT", nov15},
      {"Sat Nov  5 08:12:31 1994", nov5},
  };
  for (const auto& [text, want] : cases) {
    // The other headers are missing here, which is no error: their fields keep their defaults.
    auto resp = response({{"last-modified", text}});
    ThingResponse out;
    auto r = UnmarshalResponse(resp, &out);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(out.LastModified, want) << text;
  }
}

TEST(UnmarshalTest, HeaderConversionFailuresNameTheField) {
  struct Case {
    std::string header, value, want;
  };
  // Expires is given a date that LastModified would accept, and fails because its tag lacks
  // HTTPDate. The messages are compared in full, so changing their wording breaks this test.
  const std::vector<Case> cases = {
      {"content-length", "abc", "unmarshaling response to a header failed for field ContentLength, due to parsing \"abc\": invalid syntax"},
      {"expires", "Tue, 15 Nov 1994 08:12:31 GMT",
       "unmarshaling response to a header failed for field Expires, due to parsing time \"Tue, 15 Nov 1994 08:12:31 GMT\" as RFC 3339: cannot parse"},
      {"last-modified", "yesterday",
       "unmarshaling response to a header failed for field LastModified, due to Could not parse time: yesterday with formats: "
       "[RFC3339Nano RFC3339 RFC1123 RFC1123-padded-day RFC850 ANSIC]"},
  };
  for (const auto& c : cases) {
    auto resp = response({{c.header, c.value}});
    ThingResponse out;
    auto r = UnmarshalResponse(resp, &out);
    ASSERT_FALSE(r) << c.header;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

struct TokenResponse {
  struct Token {
    std::string token;
  };
  Token Body;
  static const std::vector<ResponseField<TokenResponse>>& Fields() {
    static const std::vector<ResponseField<TokenResponse>> f = {
        Field("Body", &TokenResponse::Body, ResponseTag{.presentIn = PresentIn::Body})};
    return f;
  }
};
// A missing token key gives an empty text. A body that is not a JSON object makes value throw,
// which setFromResponse catches and returns as an error.
void from_json(const nlohmann::json& j, TokenResponse::Token& t) { t.token = j.value("token", ""); }

TEST(UnmarshalTest, JsonBodyIsDecodedIntoTheField) {
  // With the default encoding the body is read as text, parsed and converted through from_json,
  // unlike a binary body, which stays an open stream.
  auto resp = response({}, R"({"token":"abc.def.ghi"})");
  TokenResponse out;
  ASSERT_TRUE(UnmarshalResponse(resp, &out));
  EXPECT_EQ(out.Body.token, "abc.def.ghi");
}

}  // namespace
}  // namespace common
