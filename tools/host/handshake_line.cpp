/*
 * Turns the one line a plugin prints into checked connection details. The text is trimmed and
 * split at the bars, both version fields are converted to numbers, and each field is then compared
 * with what the host can speak. The first mismatch ends parsing with an error that names the
 * offending value, so a caller that gets a result need not check those fields again.
 */
#include "tools/host/handshake_line.h"

#include <charconv>

#include "agent/common/base/text.h"
#include "tools/devcloud/crypto.h"

namespace telvar::host {
namespace {

base::Result<int> number(const std::string& field, const char* what) {
  int v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // from_chars stops quietly at the first character that is no digit, so the end position is
  // compared too: "1x" parses as 1 but leaves the "x" and is refused. An empty field fails through
  // the error code.
  if (ec != std::errc() || end != field.data() + field.size()) {
    return base::Failf("{} {:?} is not a number", what, field);
  }
  return v;
}

}  // namespace

base::Result<HandshakeLine> ParseHandshakeLine(std::string_view line, int offeredAppVersion) {
  std::string text = base::TrimSpace(line);
  auto fields = base::Split(text, "|");
  if (fields.size() != 6) return base::Failf("handshake line {:?} does not have six fields", text);
  HandshakeLine out;
  auto core = number(fields[0], "core protocol version");
  if (!core) return base::Fail(core.error());
  auto app = number(fields[1], "application protocol version");
  if (!app) return base::Fail(app.error());
  out.coreVersion = *core;
  out.appVersion = *app;
  out.network = fields[2];
  out.address = fields[3];
  out.protocol = fields[4];
  if (out.coreVersion != 1) return base::Failf("unsupported core protocol version {}", out.coreVersion);
  if (out.appVersion != offeredAppVersion) {
    return base::Failf("plugin answered application protocol version {}, the host offered {}", out.appVersion,
                       offeredAppVersion);
  }
  if (out.network != "unix") return base::Failf("unsupported network {:?}", out.network);
  if (out.address.empty()) return base::Fail("the handshake line names no socket");
  if (out.protocol != "grpc") return base::Failf("unsupported protocol {:?}", out.protocol);
  out.certificate = fields[5];
  // An empty last field means a plain connection and leaves certificateDer empty, which is how
  // callers tell the two kinds apart.
  if (!fields[5].empty()) {
    auto der = devcloud::Base64Decode(fields[5]);
    if (!der) return base::Fail("the server certificate is not base64");
    out.certificateDer = *der;
  }
  return out;
}

}  // namespace telvar::host
