// A small program for the guard's process-level tests: sets up logging to the
// path in argv[1] and runs the start-up guard, with the process-wide TLS
// policy ("restricted") or with none ("unrestricted"). It is built only for
// the tests; the plugin's guard always uses the process-wide policy.
#include <cstdio>
#include <string_view>

#include "agent/common/ensurefips/ensurefips.h"
#include "agent/common/logger/logger.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <log file> restricted|unrestricted\n", argv[0]);
    return 64;
  }
  logger::SetupLogger(argv[1]);
  if (std::string_view(argv[2]) == "unrestricted") {
    ensurefips::Compliant([](SSL_CTX*) -> base::Result<void> { return {}; });
  } else {
    ensurefips::Compliant();
  }
  LOGF("guard passed");
  return 0;
}
