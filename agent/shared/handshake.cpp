/*
 * Checks and builds the text exchanged with the host at startup. parseInt vets the entries for
 * NegotiateVersion, whose answer Serve passes to HandshakeLine as the app version. Base64NoPadding
 * turns the DER certificate into that line's last field. Nothing is kept between calls.
 */
#include "agent/shared/handshake.h"

#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "agent/common/base/text.h"

namespace telvar::shared {
namespace {

// An optionally signed decimal integer that fits an int, nothing else.
bool parseInt(std::string_view s, int& out) {
  // from_chars takes a minus sign but no plus, so a plus is dropped here. The second test keeps
  // "+-1" from passing as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Trailing text and overflow fail too: "1.0" stops at the dot, and 99999999999 sets ec.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool CookieMatches(const char* passed, const std::string& expected) { return passed != nullptr && expected == passed; }

int NegotiateVersion(const char* offered, int supported, std::vector<std::string>& complaints) {
  if (offered != nullptr && *offered != '\0') {
    for (const std::string& entry : base::Split(offered, ",")) {
      int v = 0;
      if (!parseInt(entry, v)) complaints.push_back(fmt::format("server sent invalid plugin version {:?}", entry));
    }
  }
  // Only one version is spoken; the host decides whether it can use it.
  return supported;
}

std::string HandshakeLine(int appVersion, std::string_view network, std::string_view address,
                          std::string_view certificate) {
  return fmt::format("{}|{}|{}|{}|grpc|{}\n", kCoreProtocolVersion, appVersion, network, address, certificate);
}

std::string Base64NoPadding(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds 4n/3 up: 1 byte needs 2 characters, 2 need 3, 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "f" gives 0x660000, whose top two sextets, 25 and 32, are
    // "Zg".
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

}  // namespace telvar::shared
