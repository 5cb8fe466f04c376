// The line a plugin writes on standard output once it serves:
// "core|app|network|address|protocol|certificate", for example
// "1|1|unix|/var/lib/corvane/tmp/plugin123|grpc|".
#pragma once

#include <string>
#include <string_view>

#include "agent/common/base/error.h"

namespace telvar::host {

struct HandshakeLine {
  int coreVersion = 0;
  int appVersion = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string certificate;     // as written: base64 of the DER without padding
  std::string certificateDer;  // decoded; empty without automatic mTLS
};

// Checks what this host can talk to: core version 1, the offered application
// version, a unix socket and gRPC.
base::Result<HandshakeLine> ParseHandshakeLine(std::string_view line, int offeredAppVersion);

}  // namespace telvar::host
