/*
 * Checks both directions of the GetObject call without a network. The request tests build a
 * record, pass it to MakeGetObjectRequest and compare the path, query and headers exactly,
 * including their order. The header tests fill a Header by hand, run ReadGetObjectHeaders on it
 * and look at the typed fields or the error text. Error messages are compared whole, so a change
 * of wording in the code or in the parsers it calls shows up here.
 */
#include "cloudclient/objectstorage/get_object.h"

#include <gtest/gtest.h>

#include "agent/common/base/io.h"
#include "cloudclient/common/http_time.h"
#include "tests/support/fake_clock.h"

namespace telvar::objectstorage {
namespace {

// Shared by the request tests and standing at noon on 1 May 2024, which makes the expected Date
// header a fixed string.
testsupport::FakeClock clock{std::chrono::sys_days{std::chrono::May / 1 / 2024} + std::chrono::hours(12)};

// The names are optionals so that a case can tell a missing name, std::nullopt, from an empty one.
GetObjectRequest request(std::optional<std::string> ns, std::optional<std::string> bucket,
                         std::optional<std::string> object) {
  GetObjectRequest r;
  r.namespaceName = std::move(ns);
  r.bucketName = std::move(bucket);
  r.objectName = std::move(object);
  return r;
}

TEST(GetObjectRequestTest, PathIsWrittenAsIsAndEscapedOnTheWire) {
  auto req = MakeGetObjectRequest(request("ns", "b1", "pkgs/my agent.rpm"), clock);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->method, "GET");
  // The stored path keeps the space; only EscapedPath turns it into "%20".
  EXPECT_EQ(req->url.path, "/n/ns/b/b1/o/pkgs/my agent.rpm");
  EXPECT_EQ(req->url.EscapedPath(), "/n/ns/b/b1/o/pkgs/my%20agent.rpm");
  EXPECT_EQ(req->url.rawQuery, "");
  EXPECT_FALSE(req->body);
  std::vector<std::string> names;
  for (const auto& [name, value] : req->header.Fields()) names.push_back(name);
  // The order is checked as well as the names. Content-Type comes last because
  // MakeGetObjectRequest sets it after the default headers are in place.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Date", "kvx-client-info", "Accept", "Content-Type"}));
  EXPECT_EQ(req->header.Get("Content-Length"), "0");
  EXPECT_EQ(req->header.Get("Date"), "Wed, 01 May 2024 12:00:00 GMT");
  EXPECT_EQ(req->header.Get("kvx-client-info"), "qelm-sdk-cpp/27.0.0");
  EXPECT_EQ(req->header.Get("Accept"), "*/*");
  EXPECT_EQ(req->header.Get("Content-Type"), "application/json");
}

// Names come from the rollout document: braces in them are text, never a
// place for another name.
TEST(GetObjectRequestTest, NamesWithBracesStayAsTheyAre) {
  // The bucket opens a brace that is never closed and runs on for 200,000 characters, while the
  // object looks like a placeholder. Both must come through unchanged, which holds as long as the
  // path is joined from strings and not filled in from a template.
  std::string longName = "{" + std::string(200000, 'x');
  auto req = MakeGetObjectRequest(request("ns", longName, "{objectName}"), clock);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->url.path, "/n/ns/b/" + longName + "/o/{objectName}");
}

TEST(GetObjectRequestTest, OptionalHeadersAndQueryInTheirOrder) {
  GetObjectRequest r = request("ns", "b1", "o");
  r.versionId = "v 1&2";
  r.ifMatch = "etag-1";
  r.range = "bytes=0-9";
  r.httpResponseContentType = "text/plain";
  // This is 2030-01-02 03:04:05 UTC plus half a second. The fraction is expected as ".5", without
  // trailing zeros.
  r.httpResponseExpires = base::TimePoint(std::chrono::seconds(1893553445) + std::chrono::milliseconds(500));
  auto req = MakeGetObjectRequest(r, clock);
  ASSERT_TRUE(req) << req.error().message();
  // Parameters follow the order of the calls in MakeGetObjectRequest, not that of the assignments
  // above. ifMatch and range travel as headers and so are missing here.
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
  // The last case has two faults, an empty namespace and a missing bucket. The namespace is
  // reported because it comes first in the path.
  const std::vector<Case> cases = {
      {request("ns", "b1", ""), "value cannot be empty for field ObjectName in path"},
      {request("ns", std::nullopt, "o"),
       "can not marshal to path in request for field BucketName. Due to can not marshal a nil pointer"},
      {request("", std::nullopt, "o"), "value cannot be empty for field NamespaceName in path"},
  };
  for (const auto& c : cases) {
    auto req = MakeGetObjectRequest(c.record, clock);
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().message(), c.want);
  }
}

// Seconds and nanoseconds are held apart. A single 64-bit count of nanoseconds reaches only about
// 292 years either side of 1970, too little for the years 1 and 9999 used below.
cloudclient::Time at(int64_t seconds, int32_t nanos = 0) {
  return cloudclient::Time{std::chrono::sys_seconds(std::chrono::seconds(seconds)), nanos};
}

cloudclient::Header headers(std::vector<std::pair<std::string, std::string>> fields) {
  cloudclient::Header h;
  for (auto& [k, v] : fields) h.Add(k, v);
  return h;
}

TEST(GetObjectHeadersTest, FieldsComeFromTheirHeaders) {
  // The names are in mixed case on purpose, since header lookup must not depend on case. Metadata
  // keys come out in lower case, so "kvx-meta-Owner" is found under "owner".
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
  // 784887151 is 15 November 1994, 08:12:31 UTC, the moment written in all three time headers;
  // Expires adds half a second, which becomes 500000000 nanoseconds.
  EXPECT_TRUE(out.lastModified == at(784887151));
  EXPECT_TRUE(out.timeOfArchival == at(784887151));
  EXPECT_TRUE(out.expires == at(784887151, 500000000));
  // Headers that were not sent leave their fields unset instead of holding empty strings.
  EXPECT_FALSE(out.contentType);
  EXPECT_FALSE(out.versionId);
}

// Every form, and dates past the clock's range: a server's clock set wrong
// does not fail a download over a header nothing depends on.
TEST(GetObjectHeadersTest, TimesTakeEveryFormAndAnyYear) {
  struct Case {
    std::string header, text;
    cloudclient::Time want;
  };
  // The +02:00 entry is two hours ahead of UTC, so 10:12:31 there is the same instant as 08:12:31
  // GMT. Taking off 864000 seconds is ten days, from 15 to 5 November, and those entries test a
  // day padded with a space. The years 1, 1600, 2300 and 9999 lie outside what a 64-bit nanosecond
  // clock can hold.
  const std::vector<Case> cases = {
      {"last-modified", "1994-11-15T08:12:31.25Z", at(784887151, 250000000)},
      {"last-modified", "1994-11-15T10:12:31+02:00", at(784887151)},
      {"last-modified", "Tue, 15 Nov 1994 08:12:31 GMT", at(784887151)},
      {"last-modified", "Sat,  5 Nov 1994 08:12:31 GMT", at(784887151 - 864000)},
      {"last-modified", "Tuesday, 15-Nov-94 08:12:31 GMT", at(784887151)},
      {"last-modified", "Sat Nov  5 08:12:31 1994", at(784887151 - 864000)},
      {"last-modified", "Mon, 01 Jan 2300 00:00:00 GMT", at(10413792000)},
      {"last-modified", "Mon Jan  1 00:00:00 0001", at(-62135596800)},
      {"time-of-archival", "9999-12-31T23:59:59.999999999Z", at(253402300799, 999999999)},
      {"expires", "1600-01-01T00:00:00Z", at(-11676096000)},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so a value from the one before cannot make a comparison pass.
    GetObjectResponse out;
    auto r = ReadGetObjectHeaders(headers({{c.header, c.text}}), out);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    // Picks the field that belongs to the header under test; whatever is neither last-modified nor
    // expires is taken as time-of-archival.
    const auto& got = c.header == "last-modified" ? out.lastModified
                      : c.header == "expires"     ? out.expires
                                                  : out.timeOfArchival;
    EXPECT_TRUE(got == c.want) << c.text;
  }
}

TEST(GetObjectHeadersTest, ConversionFailuresNameTheField) {
  struct Case {
    std::string header, value, want;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so it is well
  // formed but out of range. The date given for expires would be accepted for last-modified, and
  // fails here because Expires is read as RFC 3339 only.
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
