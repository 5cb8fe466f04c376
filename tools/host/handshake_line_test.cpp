/*
 * Checks the handshake parser from both sides: lines it must accept, with and without a
 * certificate, and lines it must refuse. The refusals also pin the wording of the errors, so a
 * changed message in the parser has to be matched here.
 */
#include "tools/host/handshake_line.h"

#include <gtest/gtest.h>

namespace telvar::host {
namespace {

TEST(HandshakeLine, ReadsAPlainAndATlsLine) {
  auto plain = ParseHandshakeLine("1|1|unix|/var/lib/corvane/tmp/plugin123|grpc|\n", 1);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->address, "/var/lib/corvane/tmp/plugin123");
  EXPECT_TRUE(plain->certificateDer.empty());

  // Standard alphabet without padding: "abcd" is "YWJjZA".
  auto tls = ParseHandshakeLine("1|1|unix|/tmp/plugin9|grpc|YWJjZA", 1);
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  EXPECT_EQ(tls->certificateDer, "abcd");
}

TEST(HandshakeLine, RefusesWhatTheHostCannotSpeak) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Each line departs from a valid one in a single field, so only the check under test can produce
  // the message. The first lacks the final bar and thus has five fields.
  const Case cases[] = {
      {"1|1|unix|/tmp/p|grpc", "does not have six fields"},
      {"2|1|unix|/tmp/p|grpc|", "unsupported core protocol version 2"},
      {"1|2|unix|/tmp/p|grpc|", "plugin answered application protocol version 2, the host offered 1"},
      {"1|x|unix|/tmp/p|grpc|", "application protocol version \"x\" is not a number"},
      {"1|1|tcp|127.0.0.1:1234|grpc|", "unsupported network \"tcp\""},
      {"1|1|unix||grpc|", "names no socket"},
      {"1|1|unix|/tmp/p|netrpc|", "unsupported protocol \"netrpc\""},
      {"1|1|unix|/tmp/p|grpc|not base64!", "not base64"},
  };
  for (const auto& c : cases) {
    auto r = ParseHandshakeLine(c.line, 1);
    ASSERT_FALSE(r.has_value()) << c.line;
    // Searches for a part of the message, so the text around it may change freely.
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.line << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace telvar::host
