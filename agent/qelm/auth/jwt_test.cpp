/*
 * Drives parseJwt and principalToken with hand-built tokens, made by Base64Url-encoding JSON text
 * and joining the parts with dots. The third part is the plain text "sig", which is enough because
 * parseJwt never decodes the signature. Validity is judged against a fake clock, so the cases can
 * sit at exact offsets from its current second. One test also captures the debug log and puts the
 * sink and level back at its end.
 */
#include "agent/qelm/auth/jwt.h"

#include <gtest/gtest.h>

#include "cloudclient/common/log.h"
#include "tests/support/fake_clock.h"
#include "tools/devcloud/crypto.h"

namespace telvar::auth {
namespace {

using devcloud::Base64Url;

// The bad parts fail for different reasons. "a+b/" has a valid length but uses the two characters
// the URL-safe alphabet replaces, "a" is too short even once padded to "a===", and "ab=c" has
// padding in the middle. "[1,2]" is valid JSON but not an object.
TEST(ParseJwtTest, DecodesHeaderAndPayloadOrSaysWhichPartFailed) {
  std::string header = Base64Url(R"({"alg":"RS256","kid":"k1"})");
  std::string payload = Base64Url(R"({"exp":1700000600.9,"sub":"instance"})");
  struct Case {
    std::string token;
    std::string error;  // prefix; empty: parses
  } cases[] = {
      {header + "." + payload + ".sig", ""},
      {header + "." + payload, "the given token string contains an invalid number of parts"},
      {header + "." + payload + ".sig.extra", "the given token string contains an invalid number of parts"},
      {"a+b/." + payload + ".sig", "failed to decode the header bytes: "},
      {header + ".!!!!.sig", "failed to decode the payload bytes: "},
      {header + ".a.sig", "failed to decode the payload bytes: "},
      {header + ".ab=c.sig", "failed to decode the payload bytes: "},
      {header + "." + Base64Url("not json") + ".sig", "failed to decode the payload json: "},
      {header + "." + Base64Url("[1,2]") + ".sig", "failed to decode the payload json: "},
  };
  for (const auto& c : cases) {
    auto parsed = parseJwt(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->header["kid"], "k1");
      EXPECT_EQ(parsed->payload["sub"], "instance");
      // The fraction in 1700000600.9 survives parsing; dropping it is left to Valid().
      EXPECT_TRUE(parsed->payload["exp"].is_number_float());
    } else {
      ASSERT_FALSE(parsed) << c.token;
      EXPECT_TRUE(parsed.error().message().starts_with(c.error)) << parsed.error().message();
    }
  }
}

TEST(PrincipalTokenTest, ParseFailureKeepsTheTokenOutOfTheMessage) {
  testsupport::FakeClock clock;
  // The payload is valid Base64 but not JSON, so the failure comes from the JSON parser and passes
  // through both error prefixes.
  std::string secret = Base64Url(R"({"alg":"none"})") + "." + Base64Url("secret-not-json") + ".sig";
  auto token = newPrincipalToken(secret, clock);
  ASSERT_FALSE(token);
  EXPECT_TRUE(
      token.error().message().starts_with("failed to parse the token string: failed to decode the payload json: "))
      << token.error().message();
  EXPECT_EQ(token.error().message().find(secret), std::string::npos);
}

// The comparison is strict: at now + 300 the token is already expired, and at now + 301 it is
// valid.
TEST(PrincipalTokenTest, ExpiresThreeHundredSecondsBeforeExp) {
  testsupport::FakeClock clock;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  struct Case {
    std::string payload;
    bool valid;
  } cases[] = {
      {fmt::format(R"({{"exp":{}}})", now + 301), true},
      {fmt::format(R"({{"exp":{}}})", now + 300), false},
      {fmt::format(R"({{"exp":{}}})", now + 299), false},
      {fmt::format(R"({{"exp":{}.99}})", now + 300), false},  // truncated to whole seconds
      {R"({"exp":"tomorrow"})", false},
      {R"({"sub":"no expiry"})", false},
  };
  for (const auto& c : cases) {
    auto token = newPrincipalToken(Base64Url("{}") + "." + Base64Url(c.payload) + ".sig", clock);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ((*token)->Valid(), c.valid) << c.payload;
  }
}

// Expiries beyond what an integer or the clock holds: far ahead is valid,
// far behind is expired, and the debug line about it is still written.
TEST(PrincipalTokenTest, AbsurdExpiriesAreJudgedWithoutOverflow) {
  // The valid 99999999999 fits a 64-bit integer but exceeds the 9.2e9 seconds to which an expiry
  // is clamped before it is formatted for the log.
  testsupport::FakeClock clock;
  std::vector<std::string> lines;
  cloudclient::SetLogLevelForTest(cloudclient::LogLevel::Debug);
  cloudclient::SetLogSinkForTest([&](cloudclient::LogLevel, std::string_view line) { lines.emplace_back(line); });
  struct Case {
    std::string exp;
    bool valid;
  } cases[] = {
      {"1e300", true},   {"9.3e18", true},   {"18446744073709551615", true}, {"99999999999", true},
      {"-1e300", false}, {"-9.3e18", false}, {"-99999999999", false},
  };
  for (const auto& c : cases) {
    auto token = newPrincipalToken(Base64Url("{}") + "." + Base64Url(R"({"exp":)" + c.exp + "}") + ".sig", clock);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ((*token)->Valid(), c.valid) << c.exp;
  }
  // The sink holds a reference to the local lines vector, so it must be removed before the test
  // returns.
  cloudclient::SetLogSinkForTest(nullptr);
  cloudclient::SetLogLevelForTest(cloudclient::LogLevel::None);
  // One line for each of the three negative expiries; a valid token logs nothing.
  EXPECT_EQ(lines.size(), 3u);
}

TEST(PrincipalTokenTest, ClaimsComeFromThePayload) {
  testsupport::FakeClock clock;
  auto token = newPrincipalToken(Base64Url("{}") + "." + Base64Url(R"({"tenant":"t1"})") + ".sig", clock);
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)->GetClaim("tenant").value(), "t1");
  auto missing = (*token)->GetClaim("res_tenant");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such claim");
}

}  // namespace
}  // namespace telvar::auth
