/*
 * Pins the exact results of the handshake functions, using tables of inputs where there are many
 * edge cases. The functions take all their input as arguments, so no environment variable, socket
 * or server is set up. A changed expected string in the HandshakeLine test means a changed wire
 * format.
 */
#include "agent/shared/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace telvar::shared {
namespace {

TEST(NegotiateVersion, ReportsEntriesThatAreNotIntegersAndAlwaysAnswersOne) {
  struct Case {
    const char* offered;  // nullptr: variable unset
    std::vector<std::string> complaints;
  };
  // Signed values pass. Spaces are not trimmed, so " 1" is reported with its space, and the empty
  // entry in "1,,2" is reported as well.
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {"1", {}},
      {"2", {}},
      {"+3,-1", {}},
      {"3,x,1", {"server sent invalid plugin version \"x\""}},
      {"1,,2", {"server sent invalid plugin version \"\""}},
      {" 1,2 ", {"server sent invalid plugin version \" 1\"", "server sent invalid plugin version \"2 \""}},
      {"+-1,1.0,99999999999",
       {"server sent invalid plugin version \"+-1\"", "server sent invalid plugin version \"1.0\"",
        "server sent invalid plugin version \"99999999999\""}},
      {"a\"b", {"server sent invalid plugin version \"a\\\"b\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered ? c.offered : "(unset)");
    // Fresh for each case, since NegotiateVersion appends and does not clear.
    std::vector<std::string> complaints;
    EXPECT_EQ(NegotiateVersion(c.offered, 1, complaints), 1);
    EXPECT_EQ(complaints, c.complaints);
  }
}

TEST(CookieMatches, OnlyTheExactValue) {
  EXPECT_TRUE(CookieMatches("A4F2", "A4F2"));
  EXPECT_FALSE(CookieMatches(nullptr, "A4F2"));
  EXPECT_FALSE(CookieMatches("a4f2", "A4F2"));
  EXPECT_FALSE(CookieMatches("A4F2 ", "A4F2"));
  EXPECT_FALSE(CookieMatches("", "A4F2"));
}

TEST(HandshakeLine, SixFieldsAndALineEnd) {
  // Without a certificate the last separator stays, so the field count is unchanged.
  EXPECT_EQ(HandshakeLine(1, "unix", "/var/lib/corvane/tmp/plugin123456", ""),
            "1|1|unix|/var/lib/corvane/tmp/plugin123456|grpc|\n");
  EXPECT_EQ(HandshakeLine(1, "unix", "/s", "QUJD"), "1|1|unix|/s|grpc|QUJD\n");
}

TEST(Base64NoPadding, StandardAlphabetWithoutPadding) {
  // The bytes fb ff bf split into 62, 63, 62, 63, the last two symbols of the alphabet. The
  // explicit length keeps the two NUL bytes, which a plain literal would lose.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64NoPadding(in), out) << out;
}

}  // namespace
}  // namespace telvar::shared
