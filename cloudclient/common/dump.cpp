/*
 * Turns requests and responses into log text with secrets replaced by markers. Both dumps write a
 * first line, then send the headers through dumpHeaders and the body through RedactBody. A header
 * is judged by its name, a body by its content.
 */
#include "cloudclient/common/dump.h"

#include <nlohmann/json.hpp>

#include "agent/common/base/text.h"
#include "cloudclient/common/log.h"

namespace telvar::cloudclient {
namespace {

// Searches key names at every depth, ignoring case: {"a":[{"idToken":1}]} is found by going
// through the object and the array to the inner key.
bool jsonCarriesToken(const nlohmann::json& j) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (base::ToLower(k).find("token") != std::string::npos) return true;
      if (jsonCarriesToken(v)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (jsonCarriesToken(v)) return true;
    }
  }
  return false;
}

void dumpHeaders(std::string& out, const Header& header) {
  for (const auto& [name, value] : header.Fields()) {
    // The name stays in the dump, so a reader can still see that the header was sent.
    out += name + ": " + (IsSecretHeader(name) ? std::string(kRedacted) : value) + "\r\n";
  }
}

}  // namespace

std::string JsonErrorText(const std::exception& e) {
  std::string text = e.what();
  // A message without the marker is returned whole.
  if (size_t at = text.find("; last read: "); at != std::string::npos) text.erase(at);
  return text;
}

bool IsSecretHeader(std::string_view name) {
  return base::EqualFold(name, "Authorization") || base::EqualFold(name, "kvx-obo-token") ||
         base::EqualFold(name, "Proxy-Authorization") || base::EqualFold(name, "Cookie") ||
         base::EqualFold(name, "Set-Cookie") || base::ToLower(name).find("token") != std::string::npos;
}

std::string RedactBody(std::string_view body) {
  if (body.find("PRIVATE KEY") != std::string_view::npos) return "<body withheld: it carries a private key>";
  // The text search comes first, so a body that never mentions the word is not parsed.
  if (base::ToLower(body).find("token") != std::string::npos) {
    // With exceptions turned off, a parse failure gives a discarded value. Such a body is
    // withheld, since its keys cannot be examined.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || jsonCarriesToken(j)) return "<body withheld: it may carry a token>";
  }
  return std::string(body);
}

std::string DumpRequest(const HTTPRequest& request, bool withBody) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", request.method, request.url.RequestURI());
  out += "Host: " + (request.host.empty() ? request.url.host : request.host) + "\r\n";
  dumpHeaders(out, request.header);
  out += "\r\n";
  if (withBody && request.body) {
    // BodyBytes is null for a body that is not held in memory, so a stream is not consumed for the
    // log and gets the same note as an oversized one.
    if (const std::string* bytes = request.BodyBytes();
        bytes && static_cast<int64_t>(bytes->size()) <= kMaxBodyLenForDebug) {
      out += RedactBody(*bytes);
    } else {
      out += "not dumping body too big";
    }
  }
  return out;
}

std::string DumpResponse(const HTTPResponse& response, const std::string* body) {
  std::string out = fmt::format("{} {}\r\n", response.proto.empty() ? "HTTP/1.1" : response.proto, response.status);
  dumpHeaders(out, response.header);
  out += "\r\n";
  if (body) out += RedactBody(*body);
  return out;
}

}  // namespace telvar::cloudclient
