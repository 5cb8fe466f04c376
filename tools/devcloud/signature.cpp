/*
 * Reads the Authorization header of a signed request, rebuilds the text the client signed and
 * checks it under a given key. ParseSignatureHeader yields the SignatureHeader that
 * VerifySignature takes; its list of names, in the order sent, decides what SigningString puts
 * together. VerifySignature tests version, names, date and body before the RSA signature and stops
 * at the first failure. Nothing is kept between calls: the caller finds the key and passes the
 * clock in through VerifyPolicy.
 */
#include "tools/devcloud/signature.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/common/base/text.h"
#include "tools/devcloud/crypto.h"

namespace telvar::devcloud {

base::Result<SignatureHeader> ParseSignatureHeader(std::string_view authorization) {
  constexpr std::string_view scheme = "Signature ";
  if (!authorization.starts_with(scheme)) return base::Fail("authorization is not a signature");
  std::string_view rest = authorization.substr(scheme.size());
  SignatureHeader out;
  bool seen[5] = {};
  while (!rest.empty()) {
    // Values have no escapes, so the next quote ends one. In version="1", eq is 7, the opening
    // quote is at 8 and close is 10, which leaves 10 - 7 - 2 = 1 character.
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || eq + 1 >= rest.size() || rest[eq + 1] != '"') {
      return base::Fail("malformed signature parameter");
    }
    std::string name(rest.substr(0, eq));
    size_t close = rest.find('"', eq + 2);
    if (close == std::string_view::npos) return base::Fail("unterminated signature parameter");
    std::string value(rest.substr(eq + 2, close - eq - 2));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ',') return base::Fail("malformed signature parameter list");
      rest.remove_prefix(1);
    }
    static const char* names[] = {"version", "headers", "keyId", "algorithm", "signature"};
    auto it = std::find_if(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
    if (it == std::end(names)) return base::Fail("unknown signature parameter " + name);
    // The position in names picks both the seen slot and the switch case, so the three must keep
    // the same order.
    size_t idx = static_cast<size_t>(it - std::begin(names));
    if (seen[idx]) return base::Fail("repeated signature parameter " + name);
    seen[idx] = true;
    switch (idx) {
      case 0:
        out.version = value;
        break;
      case 1:
        // Lower case lets the later lookups compare names exactly; entries in policy.required must
        // be lower case too.
        for (auto& h : base::Split(value, " ")) {
          if (!h.empty()) out.headers.push_back(base::ToLower(h));
        }
        break;
      case 2:
        out.keyId = value;
        break;
      case 3:
        out.algorithm = value;
        break;
      default:
        out.signature = value;
        break;
    }
  }
  for (bool s : seen) {
    if (!s) return base::Fail("signature parameters incomplete");
  }
  return out;
}

std::string SigningString(const std::vector<std::string>& names, const SignedRequest& req) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back('\n');
    const std::string& name = names[i];
    std::string value;
    if (name == "(request-target)") {
      value = base::ToLower(req.method) + " " + req.target;
    } else {
      // A header that is named but absent still gives a line, with an empty value.
      value = req.header(name).value_or("");
    }
    out += name + ": " + value;
  }
  return out;
}

base::Result<void> VerifySignature(const SignatureHeader& sig, const SignedRequest& req, EVP_PKEY* key,
                                   const VerifyPolicy& policy) {
  if (sig.version != "1") return base::Fail("unsupported signature version " + sig.version);
  if (sig.algorithm != "rsa-sha256") return base::Fail("unsupported signature algorithm " + sig.algorithm);
  for (const auto& name : policy.required) {
    if (std::find(sig.headers.begin(), sig.headers.end(), name) == sig.headers.end()) {
      return base::Fail("header " + name + " is not signed");
    }
  }
  auto isSigned = [&](std::string_view name) {
    return std::find(sig.headers.begin(), sig.headers.end(), name) != sig.headers.end();
  };
  if (isSigned("date")) {
    auto date = req.header("date");
    if (!date) date = req.header("x-date");
    auto t = date ? ParseHttpDate(*date) : std::nullopt;
    if (!t) return base::Fail("missing or unreadable Date header");
    // The window is inclusive and runs both ways: with 300, a date 300 seconds off passes and one
    // 301 off fails.
    if (std::labs(static_cast<long>(*t - policy.now)) > policy.maxSkewSeconds) {
      return base::Fail("Date header is outside the allowed clock skew");
    }
  }
  if (isSigned("x-content-sha256")) {
    auto digest = req.header("x-content-sha256");
    if (!digest || *digest != Base64(Sha256(req.body))) return base::Fail("body does not match X-Content-SHA256");
  }
  if (isSigned("content-length")) {
    // Compares text, not numbers: "05" fails for a body of 5 bytes.
    auto length = req.header("content-length");
    if (!length || *length != std::to_string(req.body.size())) return base::Fail("body does not match Content-Length");
  }
  auto raw = Base64Decode(sig.signature);
  if (!raw) return base::Fail("signature is not base64");
  if (!VerifySha256(key, SigningString(sig.headers, req), *raw)) return base::Fail("signature does not verify");
  return {};
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  // strptime returns the first unread character, so anything after GMT is refused.
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  return timegm(&tm);
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace telvar::devcloud
