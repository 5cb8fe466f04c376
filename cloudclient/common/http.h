// HTTP requests and responses as the cloud clients see them, and the one
// operation every client sends them through (HTTPRequestDispatcher::Do).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/common/base/error.h"
#include "agent/common/base/io.h"
#include "cloudclient/common/context.h"

namespace telvar::cloudclient {

// A URL split the way requests are built and signed: the path is held
// unescaped and escaped only when written; the query is kept as sent.
struct URL {
  std::string scheme;    // "https"
  std::string host;      // host name, with ":port" when one is given
  std::string path;      // "/n/ns/b/bucket/o/my object" (unescaped)
  std::string rawQuery;  // "a=1&b=2" (already encoded), no "?"

  // The path as it goes on the wire: characters a path may not carry are
  // percent-encoded, "/" stays a separator.
  std::string EscapedPath() const;
  // Escaped path (or "/" when empty), then "?" and the query when there is one.
  std::string RequestURI() const;
  // scheme://host + RequestURI().
  std::string String() const;
};

// Parses an absolute URL ("http://host:port/path?query") or, without a
// scheme, a bare path. Percent escapes in the path are decoded.
base::Result<URL> ParseURL(std::string_view text);
// Percent-encodes text for a path segment position ("/" kept).
std::string EscapePath(std::string_view path);

// Header fields in the order they were added; names compare without regard
// to case, as HTTP says.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name with one (keeping the first one's place).
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// A request body held in memory; it can be sent, hashed and dumped any
// number of times without being consumed.
class BytesBody : public base::Reader {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

struct HTTPRequest {
  std::string method = "GET";
  cloudclient::URL url;
  // Overrides URL.host in the Host header when set (and stands in for it
  // when the URL has none).
  std::string host;
  cloudclient::Header header;
  // No body when null. A BytesBody is sent from memory; any other reader is
  // streamed.
  std::shared_ptr<base::Reader> body;
  // Bytes in body; -1 when unknown (sent chunked).
  int64_t contentLength = 0;
  cloudclient::Context context = cloudclient::Context::Background();

  // Sets an in-memory body and its length.
  void SetBody(std::string bytes);
  // The in-memory body bytes, or null when the body is a stream or absent.
  const std::string* BodyBytes() const;
};

struct HTTPResponse {
  int statusCode = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  cloudclient::Header header;
  // The body as it arrives from the live transfer; never null on a response
  // from a dispatcher (empty bodies read as end of stream at once).
  std::shared_ptr<base::Reader> body;
  int64_t contentLength = -1;  // from the header, -1 when unknown
  // The request as it was sent (dumps and error texts).
  std::shared_ptr<const HTTPRequest> request;
};

// Sends a request and returns once the response headers are in; the body is
// read from the response while the transfer goes on.
class HTTPRequestDispatcher {
 public:
  virtual ~HTTPRequestDispatcher() = default;
  virtual base::Result<std::shared_ptr<HTTPResponse>> Do(const HTTPRequest& request) = 0;
};

// The reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int code);

// A uniquely owned handle on a shared stream (for records that own their
// body, such as an object download's content).
std::unique_ptr<base::Reader> UniqueReader(std::shared_ptr<base::Reader> stream);

// Reads and closes a response body; a small helper for callers that need it whole.
base::Result<std::string> ReadBody(HTTPResponse& response);
// Closes the body if there is a response and a body.
void CloseBodyIfValid(const std::shared_ptr<HTTPResponse>& response);

}  // namespace telvar::cloudclient
