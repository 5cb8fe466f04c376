/*
 * Turns a GetObject record into an HTTP GET and reads the headers of the answer back into a
 * response record. MakeGetObjectRequest checks the three path names before it builds anything,
 * then adds whichever optional headers and query parameters are set. ReadGetObjectHeaders goes the
 * other way, copying text as it stands and converting numbers and times. Both stop at the first
 * failure and return an error that names the record's field; the reader's fields filled before
 * that keep their new values.
 */
#include "cloudclient/objectstorage/get_object.h"

#include <optional>
#include <string>
#include <string_view>

#include "agent/common/base/text.h"
#include "cloudclient/common/client.h"
#include "cloudclient/common/http_time.h"

namespace telvar::objectstorage {
namespace {

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Taking bytes as unsigned keeps isalnum within its allowed range and the shift below from going
  // negative for UTF-8 bytes. Spaces become "+", other special bytes two hex digits: "v 1&2" is
  // written as "v+1%262".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A path name: present and not empty.
base::Result<std::string> pathName(const std::optional<std::string>& value, std::string_view field) {
  // An absent name and an empty one fail with different messages, and either would leave a hole in
  // the path.
  if (!value) {
    return base::Failf("can not marshal to path in request for field {}. Due to can not marshal a nil pointer", field);
  }
  if (value->empty()) return base::Failf("value cannot be empty for field {} in path", field);
  return *value;
}

base::Error headerError(std::string_view field, const base::Error& why) {
  return base::Error(fmt::format("unmarshaling response to a header failed for field {}, due to {}", field, why));
}

}  // namespace

base::Result<cloudclient::HTTPRequest> MakeGetObjectRequest(const GetObjectRequest& request, base::Clock& clock) {
  // Names are checked in path order, so with several bad ones the leftmost is reported.
  auto ns = pathName(request.namespaceName, "NamespaceName");
  if (!ns) return base::Fail(ns.error());
  auto bucket = pathName(request.bucketName, "BucketName");
  if (!bucket) return base::Fail(bucket.error());
  auto object = pathName(request.objectName, "ObjectName");
  if (!object) return base::Fail(object.error());
  // The names go in unescaped; a space stays a space here and is escaped when the URL is written
  // out. Escaping here as well would do it twice.
  cloudclient::HTTPRequest out =
      cloudclient::MakeDefaultHTTPRequest("GET", "/n/" + *ns + "/b/" + *bucket + "/o/" + *object, clock);

  auto query = [&](std::string_view name, const std::optional<std::string>& value) {
    // Only an absent value is left out. One that is present but empty is still written, as
    // "name=".
    if (!value) return;
    if (!out.url.rawQuery.empty()) out.url.rawQuery += '&';
    out.url.rawQuery += queryEscape(name) + "=" + queryEscape(*value);
  };
  auto header = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) out.header.Set(name, *value);
  };
  // Parameters land in the query in the order of these calls, so moving one changes the request
  // target.
  query("versionId", request.versionId);
  header("if-match", request.ifMatch);
  header("if-none-match", request.ifNoneMatch);
  header("kvx-client-request-id", request.kvxClientRequestId);
  header("range", request.range);
  header("kvx-sse-customer-algorithm", request.kvxSseCustomerAlgorithm);
  header("kvx-sse-customer-key", request.kvxSseCustomerKey);
  header("kvx-sse-customer-key-sha256", request.kvxSseCustomerKeySha256);
  query("httpResponseContentDisposition", request.httpResponseContentDisposition);
  query("httpResponseCacheControl", request.httpResponseCacheControl);
  query("httpResponseContentType", request.httpResponseContentType);
  query("httpResponseContentLanguage", request.httpResponseContentLanguage);
  query("httpResponseContentEncoding", request.httpResponseContentEncoding);
  if (request.httpResponseExpires) {
    query("httpResponseExpires", cloudclient::FormatRFC3339Nano(*request.httpResponseExpires));
  }
  out.header.Set("Content-Type", "application/json");
  return out;
}

base::Result<void> ReadGetObjectHeaders(const cloudclient::Header& header, GetObjectResponse& out) {
  auto text = [&](std::string_view name, std::optional<std::string>& field) {
    if (header.Has(name)) field = header.Get(name);
  };
  // name is the header to look up and field the name used in an error. The parser is passed in
  // because last-modified accepts the HTTP date forms, while the other two times take RFC 3339
  // only.
  auto time = [&](std::string_view name, std::string_view field, std::optional<cloudclient::Time>& value,
                  auto parse) -> base::Result<void> {
    if (!header.Has(name)) return {};
    auto t = parse(header.Get(name));
    if (!t) return base::Fail(headerError(field, t.error()));
    value = *t;
    return {};
  };

  text("kvx-client-request-id", out.kvxClientRequestId);
  if (header.Has("kvx-request-id")) out.kvxRequestId = header.Get("kvx-request-id");
  text("etag", out.etag);
  // Unlike the other fields, the metadata is emptied first, so entries from an earlier use of out
  // do not mix with the new ones.
  out.kvxMeta.clear();
  for (const auto& [name, value] : header.Fields()) {
    // Lowering the name makes the prefix match in any case and lowers the key too:
    // "Kvx-Meta-Stage" is stored as "stage". If two names differ only in case, the later one wins.
    std::string lower = base::ToLower(name);
    if (lower.starts_with("kvx-meta-")) out.kvxMeta[lower.substr(std::string_view("kvx-meta-").size())] = value;
  }
  if (header.Has("content-length")) {
    auto n = base::ParseInt(header.Get("content-length"));
    if (!n) return base::Fail(headerError("ContentLength", n.error()));
    out.contentLength = *n;
  }
  text("content-range", out.contentRange);
  text("content-md5", out.contentMd5);
  text("kvx-multipart-md5", out.kvxMultipartMd5);
  text("content-type", out.contentType);
  text("content-language", out.contentLanguage);
  text("content-encoding", out.contentEncoding);
  text("cache-control", out.cacheControl);
  text("content-disposition", out.contentDisposition);
  // A time that does not parse ends the reading here, so the fields further down are left
  // untouched.
  if (auto r = time("last-modified", "LastModified", out.lastModified, cloudclient::ParseHTTPTime); !r) return r;
  text("archival-state", out.archivalState);
  if (auto r = time("time-of-archival", "TimeOfArchival", out.timeOfArchival, cloudclient::ParseRFC3339); !r) return r;
  text("version-id", out.versionId);
  return time("expires", "Expires", out.expires, cloudclient::ParseRFC3339);
}

}  // namespace telvar::objectstorage
