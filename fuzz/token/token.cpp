// The security token the federation service hands out: decoded, judged for
// expiry against a clock at a fixed instant, and its claims read.
#include <cstdint>
#include <string>

#include "agent/common/base/clock.h"
#include "agent/qelm/auth/jwt.h"
#include "tests/support/fake_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static telvar::testsupport::FakeClock clock;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto token = telvar::auth::newPrincipalToken(std::move(text), clock);
  if (!token) return 0;
  (void)(*token)->Valid();
  for (const char* claim : {"exp", "jwk", "res_tenant", "sub"}) (void)(*token)->GetClaim(claim);
  return 0;
}
