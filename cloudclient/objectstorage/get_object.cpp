#include "cloudclient/objectstorage/get_object.h"

#include <optional>
#include <string>
#include <string_view>

#include "agent/common/base/text.h"
#include "cloudclient/common/client.h"
#include "cloudclient/common/http_time.h"

namespace objectstorage {
namespace {

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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

base::Result<common::HTTPRequest> MakeGetObjectRequest(const GetObjectRequest& request) {
  auto ns = pathName(request.NamespaceName, "NamespaceName");
  if (!ns) return base::Fail(ns.error());
  auto bucket = pathName(request.BucketName, "BucketName");
  if (!bucket) return base::Fail(bucket.error());
  auto object = pathName(request.ObjectName, "ObjectName");
  if (!object) return base::Fail(object.error());
  common::HTTPRequest out = common::MakeDefaultHTTPRequest("GET", "/n/" + *ns + "/b/" + *bucket + "/o/" + *object);

  auto query = [&](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    if (!out.URL.RawQuery.empty()) out.URL.RawQuery += '&';
    out.URL.RawQuery += queryEscape(name) + "=" + queryEscape(*value);
  };
  auto header = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) out.Header.Set(name, *value);
  };
  query("versionId", request.VersionId);
  header("if-match", request.IfMatch);
  header("if-none-match", request.IfNoneMatch);
  header("kvx-client-request-id", request.KvxClientRequestId);
  header("range", request.Range);
  header("kvx-sse-customer-algorithm", request.KvxSseCustomerAlgorithm);
  header("kvx-sse-customer-key", request.KvxSseCustomerKey);
  header("kvx-sse-customer-key-sha256", request.KvxSseCustomerKeySha256);
  query("httpResponseContentDisposition", request.HttpResponseContentDisposition);
  query("httpResponseCacheControl", request.HttpResponseCacheControl);
  query("httpResponseContentType", request.HttpResponseContentType);
  query("httpResponseContentLanguage", request.HttpResponseContentLanguage);
  query("httpResponseContentEncoding", request.HttpResponseContentEncoding);
  if (request.HttpResponseExpires) {
    query("httpResponseExpires", common::FormatRFC3339Nano(*request.HttpResponseExpires));
  }
  out.Header.Set("Content-Type", "application/json");
  return out;
}

base::Result<void> ReadGetObjectHeaders(const common::Header& header, GetObjectResponse& out) {
  auto text = [&](std::string_view name, std::optional<std::string>& field) {
    if (header.Has(name)) field = header.Get(name);
  };
  auto time = [&](std::string_view name, std::string_view field, std::optional<base::TimePoint>& value,
                  auto parse) -> base::Result<void> {
    if (!header.Has(name)) return {};
    auto t = parse(header.Get(name));
    if (!t) return base::Fail(headerError(field, t.error()));
    value = *t;
    return {};
  };

  text("kvx-client-request-id", out.KvxClientRequestId);
  if (header.Has("kvx-request-id")) out.KvxRequestId = header.Get("kvx-request-id");
  text("etag", out.ETag);
  out.KvxMeta.clear();
  for (const auto& [name, value] : header.Fields()) {
    std::string lower = base::ToLower(name);
    if (lower.starts_with("kvx-meta-")) out.KvxMeta[lower.substr(std::string_view("kvx-meta-").size())] = value;
  }
  if (header.Has("content-length")) {
    auto n = base::ParseInt(header.Get("content-length"));
    if (!n) return base::Fail(headerError("ContentLength", n.error()));
    out.ContentLength = *n;
  }
  text("content-range", out.ContentRange);
  text("content-md5", out.ContentMd5);
  text("kvx-multipart-md5", out.KvxMultipartMd5);
  text("content-type", out.ContentType);
  text("content-language", out.ContentLanguage);
  text("content-encoding", out.ContentEncoding);
  text("cache-control", out.CacheControl);
  text("content-disposition", out.ContentDisposition);
  if (auto r = time("last-modified", "LastModified", out.LastModified, common::ParseHTTPTime); !r) return r;
  text("archival-state", out.ArchivalState);
  if (auto r = time("time-of-archival", "TimeOfArchival", out.TimeOfArchival, common::ParseRFC3339); !r) return r;
  text("version-id", out.VersionId);
  return time("expires", "Expires", out.Expires, common::ParseRFC3339);
}

}  // namespace objectstorage
