#include "cloudclient/objectstorage/get_object.h"

#include <gtest/gtest.h>

#include "agent/common/base/io.h"
#include "cloudclient/common/http_time.h"

namespace telvar::objectstorage {
namespace {

GetObjectRequest request(std::optional<std::string> ns, std::optional<std::string> bucket,
                         std::optional<std::string> object) {
  GetObjectRequest r;
  r.namespaceName = std::move(ns);
  r.bucketName = std::move(bucket);
  r.objectName = std::move(object);
  return r;
}

TEST(GetObjectRequestTest, PathIsWrittenAsIsAndEscapedOnTheWire) {
  auto req = MakeGetObjectRequest(request("ns", "b1", "pkgs/my agent.rpm"));
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->url.path, "/n/ns/b/b1/o/pkgs/my agent.rpm");
  EXPECT_EQ(req->url.EscapedPath(), "/n/ns/b/b1/o/pkgs/my%20agent.rpm");
  EXPECT_EQ(req->url.rawQuery, "");
  EXPECT_FALSE(req->body);
  std::vector<std::string> names;
  for (const auto& [name, value] : req->header.Fields()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Date", "kvx-client-info", "Accept", "Content-Type"}));
  EXPECT_EQ(req->header.Get("Content-Length"), "0");
  EXPECT_EQ(req->header.Get("kvx-client-info"), "qelm-sdk-cpp/27.0.0");
  EXPECT_EQ(req->header.Get("Accept"), "*/*");
  EXPECT_EQ(req->header.Get("Content-Type"), "application/json");
}

// Names come from the rollout document: braces in them are text, never a
// place for another name.
TEST(GetObjectRequestTest, NamesWithBracesStayAsTheyAre) {
  std::string longName = "{" + std::string(200000, 'x');
  auto req = MakeGetObjectRequest(request("ns", longName, "{objectName}"));
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->url.path, "/n/ns/b/" + longName + "/o/{objectName}");
}

TEST(GetObjectRequestTest, OptionalHeadersAndQueryInTheirOrder) {
  GetObjectRequest r = request("ns", "b1", "o");
  r.versionId = "v 1&2";
  r.ifMatch = "etag-1";
  r.range = "bytes=0-9";
  r.httpResponseContentType = "text/plain";
  r.httpResponseExpires = cloudclient::ParseRFC3339("2030-01-02T03:04:05.5Z").value();
  auto req = MakeGetObjectRequest(r);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->url.rawQuery,
            "versionId=v+1%262&httpResponseContentType=text%2Fplain&httpResponseExpires=2030-01-02T03%3A04%3A05.5Z");
  EXPECT_EQ(req->header.Get("if-match"), "etag-1");
  EXPECT_EQ(req->header.Get("range"), "bytes=0-9");
  EXPECT_FALSE(req->header.Has("if-none-match"));
}

TEST(GetObjectRequestTest, MissingOrEmptyNamesFailInPathOrder) {
  struct Case {
    GetObjectRequest record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {request("ns", "b1", ""), "value cannot be empty for field ObjectName in path"},
      {request("ns", std::nullopt, "o"),
       "can not marshal to path in request for field BucketName. Due to can not marshal a nil pointer"},
      {request("", std::nullopt, "o"), "value cannot be empty for field NamespaceName in path"},
  };
  for (const auto& c : cases) {
    auto req = MakeGetObjectRequest(c.record);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message(), c.want);
  }
}

cloudclient::Header headers(std::vector<std::pair<std::string, std::string>> fields) {
  cloudclient::Header h;
  for (auto& [k, v] : fields) h.Add(k, v);
  return h;
}

TEST(GetObjectHeadersTest, FieldsComeFromTheirHeaders) {
  auto h = headers({{"KVX-Request-Id", "rid"},
                    {"Content-Length", "7"},
                    {"kvx-meta-Owner", "telvar"},
                    {"Kvx-Meta-stage", "prod"},
                    {"ETag", "e1"},
                    {"Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT"},
                    {"Time-Of-Archival", "1994-11-15T08:12:31Z"},
                    {"Expires", "1994-11-15T08:12:31.5Z"}});
  GetObjectResponse out;
  ASSERT_TRUE(ReadGetObjectHeaders(h, out));
  EXPECT_EQ(out.kvxRequestId, "rid");
  EXPECT_EQ(out.etag, "e1");
  EXPECT_EQ(out.contentLength, 7);
  EXPECT_EQ(out.kvxMeta, (std::map<std::string, std::string>{{"owner", "telvar"}, {"stage", "prod"}}));
  EXPECT_EQ(out.lastModified, base::TimePoint(std::chrono::seconds(784887151)));
  EXPECT_EQ(out.timeOfArchival, base::TimePoint(std::chrono::seconds(784887151)));
  EXPECT_EQ(out.expires, base::TimePoint(std::chrono::milliseconds(784887151500)));
  EXPECT_FALSE(out.contentType);
  EXPECT_FALSE(out.versionId);
}

TEST(GetObjectHeadersTest, LastModifiedTakesEveryHttpDateForm) {
  const auto nov15 = base::TimePoint(std::chrono::seconds(784887151));
  const auto nov5 = nov15 - std::chrono::hours(24 * 10);
  const std::vector<std::pair<std::string, base::TimePoint>> cases = {
      {"1994-11-15T08:12:31.25Z", nov15 + std::chrono::milliseconds(250)},
      {"1994-11-15T10:12:31+02:00", nov15},
      {"Tue, 15 Nov 1994 08:12:31 GMT", nov15},
      {"Sat,  5 Nov 1994 08:12:31 GMT", nov5},
      {"Tuesday, 15-Nov-94 08:12:31 GMT", nov15},
      {"Sat Nov  5 08:12:31 1994", nov5},
  };
  for (const auto& [text, want] : cases) {
    GetObjectResponse out;
    auto r = ReadGetObjectHeaders(headers({{"last-modified", text}}), out);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(out.lastModified, want) << text;
  }
}

TEST(GetObjectHeadersTest, ConversionFailuresNameTheField) {
  struct Case {
    std::string header, value, want;
  };
  const std::vector<Case> cases = {
      {"content-length", "abc",
       "unmarshaling response to a header failed for field ContentLength, due to parsing \"abc\": invalid syntax"},
      {"content-length", "9223372036854775808",
       "unmarshaling response to a header failed for field ContentLength, due to parsing \"9223372036854775808\": "
       "value out of range"},
      {"expires", "Tue, 15 Nov 1994 08:12:31 GMT",
       "unmarshaling response to a header failed for field Expires, due to parsing time \"Tue, 15 Nov 1994 08:12:31 "
       "GMT\" as RFC 3339: cannot parse"},
      {"time-of-archival", "soon",
       "unmarshaling response to a header failed for field TimeOfArchival, due to parsing time \"soon\" as RFC 3339: "
       "cannot parse"},
      {"last-modified", "yesterday",
       "unmarshaling response to a header failed for field LastModified, due to Could not parse time: yesterday with "
       "formats: [RFC3339Nano RFC3339 RFC1123 RFC1123-padded-day RFC850 ANSIC]"},
  };
  for (const auto& c : cases) {
    GetObjectResponse out;
    auto r = ReadGetObjectHeaders(headers({{c.header, c.value}}), out);
    ASSERT_FALSE(r) << c.header;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace telvar::objectstorage
