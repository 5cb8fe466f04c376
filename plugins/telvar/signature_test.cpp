#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/installer_fakes_test.h"

namespace telvar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Fake = base::FakeProcessRunner;

struct SignatureTest : ::testing::Test {
  testing::FakeHost host;
  TelvarAgentInstaller installer;
  SignatureTest() {
    installer.env = host.env;
    installer.sigVerificationCmd = {"/usr/bin/sudo",
                                    {"/usr/bin/dpkg-sig", "--verify", "/work/temp-telvar.deb"},
                                    {"DEBIAN_FRONTEND=noninteractive"}};
    installer.sigVerMessage = "GOODSIG";
  }
};

TEST_F(SignatureTest, VerifyNeedsExitStatusAndMarker) {
  struct Case {
    std::string label;
    base::Outcome outcome;
    std::string error;  // empty: verified
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"good", Fake::Ok("Processing /work/temp-telvar.deb...\nGOODSIG _gpgbuilder 1234\n"), "",
       {"verifing Telvar agent package signature",
        "signature verification result: Processing /work/temp-telvar.deb...\nGOODSIG _gpgbuilder 1234\n",
        "Telvar agent package signature is verified"}},
      {"no marker", Fake::Ok("NOSIG\n"), "Telvar agent package is not signed",
       {"verifing Telvar agent package signature", "signature verification result: NOSIG\n",
        "Telvar agent package is not signed"}},
      {"marker in other case", Fake::Ok("goodsig\n"), "Telvar agent package is not signed",
       {"verifing Telvar agent package signature", "signature verification result: goodsig\n",
        "Telvar agent package is not signed"}},
      {"marker but tool failed", Fake::ExitStatus(2, "GOODSIG but BADSIG too"), "exit status 2",
       {"verifing Telvar agent package signature", "signature verification result: GOODSIG but BADSIG too",
        "failed to verify Telvar agent package signature, err: [exit status 2]"}},
      {"tool missing", base::Outcome{"", base::Error("fork/exec /usr/bin/sudo: no such file or directory")},
       "fork/exec /usr/bin/sudo: no such file or directory",
       {"verifing Telvar agent package signature", "signature verification result: ",
        "failed to verify Telvar agent package signature, err: [fork/exec /usr/bin/sudo: no such file or "
        "directory]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake runner;
    runner.OnAny([&](const base::Command&) { return c.outcome; });
    installer.env.runner = &runner;
    logger::Capture log;
    auto got = installer.verifySignature();
    if (c.error.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(log.Messages(), c.log);
  }
}

TEST_F(SignatureTest, EveryPassRunsAFreshCopy) {
  host.runner.OnAny([](const base::Command&) { return Fake::Ok("GOODSIG"); });
  ASSERT_TRUE(installer.verifySignature());
  ASSERT_TRUE(installer.verifySignature());
  auto calls = host.runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.Line(), "/usr/bin/sudo /usr/bin/dpkg-sig --verify /work/temp-telvar.deb");
    EXPECT_THAT(call.extraEnv, ElementsAre("DEBIAN_FRONTEND=noninteractive"));
    EXPECT_EQ(call.capture, base::Capture::Combined);
  }
}

TEST_F(SignatureTest, CentOSKeyChosenByTextComparison) {
  const std::string key7 = host.env.paths.gpgKeyCentos7;
  const std::string key8 = host.env.paths.gpgKeyCentos8;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7", key7}, {"8", key8}, {"9", key8}, {"10", key7}, {"", key7}, {"80", key8},
  };
  for (const auto& [version, key] : cases) {
    SCOPED_TRACE(version);
    Fake runner;
    installer.env.runner = &runner;
    installer.osVersion = version;
    logger::Capture log;
    ASSERT_TRUE(installer.importGpgKeyForCentOS());
    ASSERT_EQ(runner.Calls().size(), 1u);
    const base::Command call = runner.Calls()[0];
    EXPECT_EQ(call.program, "/usr/bin/sudo");
    EXPECT_THAT(call.args, ElementsAre("-n", "/bin/rpm", "--import", key));
    EXPECT_THAT(call.extraEnv, IsEmpty());
    EXPECT_EQ(call.capture, base::Capture::Combined);
    EXPECT_THAT(log.Messages(), ElementsAre("imported gpg pub key"));
  }
}

TEST_F(SignatureTest, KeyImportFailure) {
  installer.osVersion = "8";
  host.runner.On({"/usr/bin/sudo"}, Fake::ExitStatus(1, "sudo: a password is required\n"));
  const std::string logged = "failed to import gpg pub key with error output [sudo: a password is required\n], gpg "
                             "key file in " +
                             host.env.paths.gpgKeyCentos8 + " may not exist or sudoers file is not setup right";
  for (auto import : {&TelvarAgentInstaller::importGpgKeyForCentOS, &TelvarAgentInstaller::importGpgKeyForUbuntu}) {
    logger::Capture log;
    auto got = (installer.*import)();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to import gpg pub key, err: [exit status 1]");
    EXPECT_THAT(log.Messages(), ElementsAre(logged));
  }
}

TEST_F(SignatureTest, DebianPreparationCommands) {
  logger::Capture log;
  ASSERT_TRUE(installer.importGpgKeyForUbuntu());
  ASSERT_TRUE(installer.updateAptForUbuntu());
  ASSERT_TRUE(installer.installDpkgSigForUbuntu());
  auto calls = host.runner.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, "/usr/bin/sudo");
  EXPECT_THAT(calls[0].args, ElementsAre("/usr/bin/gpg", "--import", host.env.paths.gpgKeyCentos8));
  EXPECT_THAT(calls[1].args, ElementsAre("apt", "update"));
  EXPECT_THAT(calls[2].args, ElementsAre("apt", "install", "-o", "Dpkg::Options::=--force-confold", "-y", "dpkg-sig"));
  for (const auto& call : calls) {
    EXPECT_EQ(call.program, "/usr/bin/sudo");
    EXPECT_THAT(call.extraEnv, ElementsAre("DEBIAN_FRONTEND=noninteractive"));
    EXPECT_EQ(call.capture, base::Capture::Combined);
  }
  EXPECT_THAT(log.Messages(), ElementsAre("imported gpg pub key", "apt updated", "running install dpkg-sig command",
                                          "installed dpkg-sig"));
}

TEST_F(SignatureTest, DebianPreparationFailures) {
  host.runner.On({"/usr/bin/sudo", "apt", "update"}, Fake::ExitStatus(100, "E: could not resolve"));
  host.runner.On({"/usr/bin/sudo", "apt", "install"}, Fake::ExitStatus(100, "E: no dpkg-sig"));
  logger::Capture log;
  auto update = installer.updateAptForUbuntu();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "failed to update apt, err: [exit status 100]");
  auto install = installer.installDpkgSigForUbuntu();
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), "failed to install dpkg-sig, err: [exit status 100]");
  EXPECT_THAT(log.Messages(), ElementsAre("failed to update apt with error output [E: could not resolve]",
                                          "running install dpkg-sig command",
                                          "failed to install dpkg-sig with error output [E: no dpkg-sig]"));
}

}  // namespace
}  // namespace telvar
