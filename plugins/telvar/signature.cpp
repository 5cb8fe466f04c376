/*
 * Runs an external tool through Executor and turns its outcome into a Result. verifySignature
 * judges the error first and the output text second, while importGpgKey looks at the error alone.
 */
#include "plugins/telvar/signature.h"

#include "agent/common/logger/logger.h"

namespace telvar {

base::Result<void> verifySignature(base::ProcessRunner& runner, const CommandTemplate& command,
                                   const std::string& marker) {
  LOGF("verifing Telvar agent package signature");
  base::Outcome out = Executor(command).Run(runner);
  // Logged ahead of both checks, so the tool's own words reach the log on failure too.
  LOGF("signature verification result: {}", out.output);
  // A good exit status alone is not enough: the tool must also say so.
  if (out.error) {
    LOGF("failed to verify Telvar agent package signature, err: [{}]", *out.error);
    return base::Fail(*out.error);
  }
  // A case-sensitive substring search: with the marker "GOODSIG", the output "goodsig\n" is
  // refused even though the command succeeded.
  if (out.output.find(marker) == std::string::npos) {
    LOGF("Telvar agent package is not signed");
    return base::Fail("Telvar agent package is not signed");
  }
  LOGF("Telvar agent package signature is verified");
  return {};
}

base::Result<void> importGpgKey(base::ProcessRunner& runner, const CommandTemplate& command,
                                const std::string& keyFile) {
  base::Outcome out = Executor(command).Run(runner);
  if (out.error) {
    LOGF(
        "failed to import gpg pub key with error output [{}], gpg key file in {} may not exist or sudoers file "
        "is not setup right",
        out.output, keyFile);
    // The returned error carries the cause alone; the tool's output and the key file go to the
    // log.
    return base::Failf("failed to import gpg pub key, err: [{}]", *out.error);
  }
  LOGF("imported gpg pub key");
  return {};
}

}  // namespace telvar
