// The pieces of the plugin handshake that are pure text: the cookie check,
// the protocol version the host is answered with, and the handshake line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace telvar::shared {

// What the plugin and the host agree on before any RPC.
struct HandshakeConfig {
  int protocolVersion = 1;
  std::string magicCookieKey;
  std::string magicCookieValue;
};

// Written to standard error when the cookie does not match.
inline constexpr std::string_view kNotLaunchedByHostText =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// The core protocol version this server speaks.
inline constexpr int kCoreProtocolVersion = 1;

// Whether the cookie the host passed (null when unset) matches, byte for byte.
bool CookieMatches(const char* passed, const std::string& expected);

// The version answered to a host that offered `offered` (the text of
// PLUGIN_PROTOCOL_VERSIONS, null when unset). Entries that are not integers
// are reported in `complaints` and skipped. Only `supported` is spoken, so it
// is the answer whatever the host offered.
int NegotiateVersion(const char* offered, int supported, std::vector<std::string>& complaints);

// The handshake line, line end included:
// "core|app|network|address|grpc|certificate\n".
std::string HandshakeLine(int appVersion, std::string_view network, std::string_view address,
                          std::string_view certificate);

// Standard base64 without padding.
std::string Base64NoPadding(std::string_view bytes);

}  // namespace telvar::shared
