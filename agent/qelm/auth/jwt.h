// The security token the federation service issues: a JWT whose header and
// payload are read (the signature is the service's business and is not
// checked here), and its validity against the "exp" claim.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"

namespace telvar::auth {

struct jwtToken {
  std::string raw;
  nlohmann::json header;   // object: claim name -> value
  nlohmann::json payload;  // object; numbers read as doubles
};

// Splits a token into its three parts and decodes header and payload.
base::Result<jwtToken> parseJwt(std::string_view token);

// A token counts as expired this long before its "exp".
inline constexpr std::chrono::seconds kTokenBufferTime{300};

class securityToken {
 public:
  virtual ~securityToken() = default;
  virtual std::string String() const = 0;
  virtual bool Valid() = 0;
  // The claim's value; "no such claim" when the payload lacks it.
  virtual base::Result<nlohmann::json> GetClaim(const std::string& name) const = 0;
};

class principalToken : public securityToken {
 public:
  principalToken(std::string tokenString, jwtToken token, base::Clock& clock)
      : tokenString_(std::move(tokenString)), jwtToken_(std::move(token)), clock_(&clock) {}

  std::string String() const override { return tokenString_; }
  // False once "exp" is no more than kTokenBufferTime ahead of the clock, and
  // for a payload without a numeric "exp".
  bool Valid() override;
  base::Result<nlohmann::json> GetClaim(const std::string& name) const override;

 private:
  std::string tokenString_;
  jwtToken jwtToken_;
  base::Clock* clock_;
};

// Fails with "failed to parse the token string: <reason>"; the token text
// never goes into the message.
base::Result<std::unique_ptr<principalToken>> newPrincipalToken(std::string tokenString, base::Clock& clock);

}  // namespace telvar::auth
