// Package signature verification and the key and tool set-up it needs.
#include "agent/common/logger/logger.h"
#include "plugins/telvar/executor.h"
#include "plugins/telvar/installer.h"

namespace telvar {

namespace {

const std::string kSudo = "/usr/bin/sudo";
const std::string kNonInteractive = "DEBIAN_FRONTEND=noninteractive";

base::Outcome run(const base::Env& env, CommandTemplate command) {
  return Executor(command).Run(*env.runner);
}

}  // namespace

base::Result<void> TelvarAgentInstaller::verifySignature() {
  LOGF("verifing Telvar agent package signature");
  base::Outcome out = Executor(sigVerificationCmd).Run(*env.runner);
  LOGF("signature verification result: {}", out.output);
  // A good exit status alone is not enough: the tool must also say so.
  if (out.error) {
    LOGF("failed to verify Telvar agent package signature, err: [{}]", *out.error);
    return base::Fail(*out.error);
  }
  if (out.output.find(sigVerMessage) == std::string::npos) {
    LOGF("Telvar agent package is not signed");
    return base::Fail("Telvar agent package is not signed");
  }
  LOGF("Telvar agent package signature is verified");
  return {};
}

namespace {

base::Result<void> importKey(const base::Env& env, CommandTemplate command, const std::string& keyFile) {
  base::Outcome out = run(env, std::move(command));
  if (out.error) {
    LOGF("failed to import gpg pub key with error output [{}], gpg key file in {} may not exist or sudoers file "
         "is not setup right",
         out.output, keyFile);
    return base::Failf("failed to import gpg pub key, err: [{}]", *out.error);
  }
  LOGF("imported gpg pub key");
  return {};
}

}  // namespace

base::Result<void> TelvarAgentInstaller::importGpgKeyForCentOS() {
  // Text comparison: "9" takes the newer key, and so does anything that sorts after "8".
  const std::string& keyFile = osVersion >= "8" ? env.paths.gpgKeyCentos8 : env.paths.gpgKeyCentos7;
  return importKey(env, {kSudo, {"-n", "/bin/rpm", "--import", keyFile}, {}}, keyFile);
}

base::Result<void> TelvarAgentInstaller::importGpgKeyForUbuntu() {
  // One key serves the whole Debian family.
  const std::string& keyFile = env.paths.gpgKeyCentos8;
  return importKey(env, {kSudo, {"/usr/bin/gpg", "--import", keyFile}, {kNonInteractive}}, keyFile);
}

base::Result<void> TelvarAgentInstaller::updateAptForUbuntu() {
  base::Outcome out = run(env, {kSudo, {"apt", "update"}, {kNonInteractive}});
  if (out.error) {
    LOGF("failed to update apt with error output [{}]", out.output);
    return base::Failf("failed to update apt, err: [{}]", *out.error);
  }
  LOGF("apt updated");
  return {};
}

base::Result<void> TelvarAgentInstaller::installDpkgSigForUbuntu() {
  LOGF("running install dpkg-sig command");
  base::Outcome out = run(env, {kSudo,
                                {"apt", "install", "-o", "Dpkg::Options::=--force-confold", "-y", "dpkg-sig"},
                                {kNonInteractive}});
  if (out.error) {
    LOGF("failed to install dpkg-sig with error output [{}]", out.output);
    return base::Failf("failed to install dpkg-sig, err: [{}]", *out.error);
  }
  LOGF("installed dpkg-sig");
  return {};
}

}  // namespace telvar
