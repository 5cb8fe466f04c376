#include "agent/qelm/auth/jwt.h"

#include <algorithm>
#include <cmath>

#include "agent/common/base/text.h"
#include "agent/qelm/auth/utils.h"
#include "cloudclient/common/dump.h"
#include "cloudclient/common/log.h"
#include "cloudclient/common/signer.h"

namespace telvar::auth {
namespace {

base::Result<std::string> decodePart(std::string part) {
  while (part.size() % 4 != 0) part += '=';
  // URL-safe alphabet to the standard one.
  for (char& c : part) {
    if (c == '+' || c == '/') return base::Fail("illegal base64 data");
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return cloudclient::Base64Decode(part);
}

base::Result<nlohmann::json> decodeObject(const std::string& bytes) {
  try {
    auto j = nlohmann::json::parse(bytes);
    if (!j.is_object()) return base::Failf("cannot unmarshal {} into an object", j.type_name());
    return j;
  } catch (const nlohmann::json::exception& e) {
    // The decoded part belongs to a security token.
    return base::Fail(cloudclient::JsonErrorText(e));
  }
}

// The instant expiry seconds after the epoch, held to the clock's range.
base::TimePoint clockTimeOf(double expiry) {
  constexpr double kLimit = 9.2e9;  // seconds a TimePoint holds either side of the epoch, rounded down
  return base::TimePoint(std::chrono::seconds(static_cast<int64_t>(std::clamp(expiry, -kLimit, kLimit))));
}

}  // namespace

base::Result<jwtToken> parseJwt(std::string_view token) {
  auto parts = base::Split(token, ".");
  if (parts.size() != 3) return base::Fail("the given token string contains an invalid number of parts");
  jwtToken out;
  out.raw = std::string(token);

  auto headerBytes = decodePart(parts[0]);
  if (!headerBytes) return base::Failf("failed to decode the header bytes: {}", headerBytes.error());
  auto header = decodeObject(*headerBytes);
  if (!header) return base::Fail(header.error());
  out.header = std::move(*header);

  auto payloadBytes = decodePart(parts[1]);
  if (!payloadBytes) return base::Failf("failed to decode the payload bytes: {}", payloadBytes.error());
  auto payload = decodeObject(*payloadBytes);
  if (!payload) return base::Failf("failed to decode the payload json: {}", payload.error());
  out.payload = std::move(*payload);
  return out;
}

bool principalToken::Valid() {
  auto exp = jwtToken_.payload.find("exp");
  if (exp == jwtToken_.payload.end() || !exp->is_number()) return false;
  // Compared as doubles: "exp" may lie far beyond what an integer or the
  // clock holds, and such a token is then valid (or expired) for good.
  const double expiry = std::trunc(exp->get<double>());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  bool expired = !(expiry > static_cast<double>(now + kTokenBufferTime.count()));
  if (expired) {
    SDK_DEBUGF("Token expires at:  {}, currently expired due to bufferTime: {}", formatClockTime(clockTimeOf(expiry)),
               expired);
  }
  return !expired;
}

base::Result<nlohmann::json> principalToken::GetClaim(const std::string& name) const {
  auto it = jwtToken_.payload.find(name);
  if (it == jwtToken_.payload.end()) return base::Fail("no such claim");
  return *it;
}

base::Result<std::unique_ptr<principalToken>> newPrincipalToken(std::string tokenString, base::Clock& clock) {
  auto parsed = parseJwt(tokenString);
  if (!parsed) return base::Failf("failed to parse the token string: {}", parsed.error());
  return std::make_unique<principalToken>(std::move(tokenString), std::move(*parsed), clock);
}

}  // namespace telvar::auth
