/*
 * Carries the data of HTTP calls: URLs, header fields and bodies. ParseURL stores the path decoded
 * and the query as written; RequestURI and String escape the path again on the way out, so code
 * that fills in a URL sets the path in plain characters. Header is a list of fields in order of
 * arrival, matched without regard to case. Bodies are readers, of which BytesBody is the one held
 * in memory.
 */
#include "cloudclient/common/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "agent/common/base/text.h"

namespace telvar::cloudclient {
namespace {

bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero of its string, so a zero byte is excluded by hand.
  // "%" is not in the list, so a literal one is written as "%25".
  return std::strchr("-_.~$&+,/:;=@", c) != nullptr && c != 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, from left to right: "%41" becomes 4 * 16 + 1 = 65, "A", while "%2541" becomes
// "%41" and is not decoded again. "+" stays a plus sign.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes first, so the two digits are read only when they exist: "%4" has size
    // 2, and 0 + 2 >= 2 fails it. The error quotes at most three characters.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return base::Failf("invalid URL escape {:?}", std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    // Skips the two digits; the loop's own step moves past the "%".
    i += 2;
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 128 up give valid indexes into hex: 0xC3 is written as "%C3".
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string URL::EscapedPath() const { return EscapePath(path); }

std::string URL::RequestURI() const {
  // An empty path is sent as "/", so an empty path with the query "a=1" gives "/?a=1".
  std::string uri = EscapedPath();
  // push_back and two appends: g++ 12 warns falsely (-Wrestrict) on the
  // assignment of a literal followed by an operator+ append.
  if (uri.empty()) uri.push_back('/');
  if (!rawQuery.empty()) {
    uri += '?';
    uri += rawQuery;
  }
  return uri;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + "://";
  out += host;
  std::string path = EscapedPath();
  // Without the slash the host would run into the path: host "h" and path "a" give "h/a".
  if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
  out += path;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  // The fragment goes first, so that a "?" or "://" inside it is not taken for part of the URL.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Text without "://" is read as path and query only, leaving scheme and host empty.
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    if (scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
      return base::Failf("parse {:?}: missing protocol scheme", std::string(text));
    }
    u.scheme = base::ToLower(scheme);
    rest = rest.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    u.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (u.host.find_first_of(" \t\r\n") != std::string::npos) {
      return base::Failf("parse {:?}: invalid character in host name", std::string(text));
    }
  }
  std::string_view path = rest;
  // The query is split off before decoding, so an escaped "%3F" stays in the path and does not
  // start a query.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    u.rawQuery = std::string(rest.substr(q + 1));
  }
  auto decoded = unescape(path);
  if (!decoded) return base::Failf("parse {:?}: {}", std::string(text), decoded.error());
  u.path = *decoded;
  return u;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return base::EqualFold(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Replaces the first match where it stands, keeping its position and spelling, and drops later
// ones: with A:1, b:2, a:3, setting "a" to 9 leaves A:9, b:2.
void Header::Set(std::string_view name, std::string value) {
  auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return base::EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  size_t keep = static_cast<size_t>(it - fields_.begin());
  std::vector<Field> out;
  out.reserve(fields_.size());
  for (size_t i = 0; i < fields_.size(); i++) {
    if (i == keep || !base::EqualFold(fields_[i].first, name)) out.push_back(std::move(fields_[i]));
  }
  fields_ = std::move(out);
}

// Does not look for an existing field, so a name can repeat. Values returns all of them, Get only
// the first.
void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

base::Result<size_t> BytesBody::Read(char* buf, size_t n) {
  // Once everything has been read, k is 0, and so is every later result.
  size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

void HTTPRequest::SetBody(std::string bytes) {
  // The size is taken before the bytes are moved away on the next line.
  contentLength = static_cast<int64_t>(bytes.size());
  body = std::make_shared<BytesBody>(std::move(bytes));
}

const std::string* HTTPRequest::BodyBytes() const {
  // Null when there is no body or it is another kind of reader. The pointer returned belongs to
  // the body and must not outlive it.
  auto* b = dynamic_cast<const BytesBody*>(body.get());
  return b ? &b->Bytes() : nullptr;
}

// Codes outside the list give an empty view. The texts are literals, so the view stays valid.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Lets a shared stream be passed where sole ownership is asked for. Destroying the handle gives up
// its share without calling Close; other holders keep the stream.
std::unique_ptr<base::Reader> UniqueReader(std::shared_ptr<base::Reader> stream) {
  class Handle : public base::Reader {
   public:
    explicit Handle(std::shared_ptr<base::Reader> s) : s_(std::move(s)) {}
    base::Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
    // Forwarded as well, so that the stream's own way of writing is used.
    base::Result<void> WriteTo(const base::Sink& sink) override { return s_->WriteTo(sink); }
    void Close() override { s_->Close(); }

   private:
    std::shared_ptr<base::Reader> s_;
  };
  // A null stream stays null, since a handle around it would dereference nothing on the first
  // read.
  if (!stream) return nullptr;
  return std::make_unique<Handle>(std::move(stream));
}

base::Result<std::string> ReadBody(HTTPResponse& response) {
  if (!response.body) return std::string();
  // The result is kept until after Close, so the body is closed even when reading failed. A
  // response without a body reads as an empty string.
  auto all = base::ReadAll(*response.body);
  response.body->Close();
  return all;
}

void CloseBodyIfValid(const std::shared_ptr<HTTPResponse>& response) {
  if (response && response->body) response->body->Close();
}

}  // namespace telvar::cloudclient
