/*
 * Drives verifySignature with a fake process runner that hands back canned outcomes, so no real
 * tool is started. One test checks the result, error text and log lines, another the verdicts on
 * rpm output, and the last the commands that the runner recorded.
 */
#include "plugins/telvar/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "tests/support/fake_process_runner.h"

namespace telvar {
namespace {

using ::testing::ElementsAre;
using Fake = testsupport::FakeProcessRunner;

// Shared by two tests; EveryPassRunsAFreshCopy spells out the resulting command line and
// environment, so a change here must be made there too.
const CommandTemplate kVerify = {
    "/usr/bin/sudo", {"/usr/bin/dpkg-sig", "--verify", "/work/temp-telvar.deb"}, {"DEBIAN_FRONTEND=noninteractive"}};

// The case "marker but tool failed" has GOODSIG in its output yet expects "exit status 2", which
// pins the order in verifySignature: the error is checked before the marker is searched for.
TEST(VerifySignature, NeedsExitStatusAndMarker) {
  struct Case {
    std::string label;
    base::Outcome outcome;
    std::string error;  // empty: verified
    std::vector<std::string> log;
  };
  // The log lists are compared whole and in order, so adding, dropping or rewording a LOGF in
  // verifySignature fails these cases.
  const std::vector<Case> cases = {
      {"good",
       Fake::Ok("Processing /work/temp-telvar.deb...\nGOODSIG _gpgbuilder 1234\n"),
       "",
       {"verifing Telvar agent package signature",
        "signature verification result: Processing /work/temp-telvar.deb...\nGOODSIG _gpgbuilder 1234\n",
        "Telvar agent package signature is verified"}},
      {"no marker",
       Fake::Ok("NOSIG\n"),
       "Telvar agent package is not signed",
       {"verifing Telvar agent package signature", "signature verification result: NOSIG\n",
        "Telvar agent package is not signed"}},
      {"marker in other case",
       Fake::Ok("goodsig\n"),
       "Telvar agent package is not signed",
       {"verifing Telvar agent package signature", "signature verification result: goodsig\n",
        "Telvar agent package is not signed"}},
      {"marker but tool failed",
       Fake::ExitStatus(2, "GOODSIG but BADSIG too"),
       "exit status 2",
       {"verifing Telvar agent package signature", "signature verification result: GOODSIG but BADSIG too",
        "failed to verify Telvar agent package signature, err: [exit status 2]"}},
      {"tool missing",
       base::Outcome{"", base::Error("fork/exec /usr/bin/sudo: no such file or directory")},
       "fork/exec /usr/bin/sudo: no such file or directory",
       {"verifing Telvar agent package signature", "signature verification result: ",
        "failed to verify Telvar agent package signature, err: [fork/exec /usr/bin/sudo: no such file or "
        "directory]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake runner;
    runner.OnAny([&](const base::Command&) { return c.outcome; });
    // Set up anew inside the loop because c.log lists just the lines of its own case.
    logger::Capture log;
    auto got = verifySignature(runner, kVerify, "GOODSIG");
    if (c.error.empty()) {
      EXPECT_TRUE(got);
    } else {
      // An ASSERT, since reading the error makes sense only on a failed result; when it fires, the
      // remaining cases are not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(log.Messages(), c.log);
  }
}

// rpm 4.11 of version-7 systems lists each signature and digest on a line of
// its own, digests with their values; a missing key ends it with status 1.
TEST(VerifySignature, ReadsTheRpmOfVersion7Systems) {
  const CommandTemplate verify = {"/bin/rpm", {"-Kv", "/work/temp-telvar.rpm"}, {}};
  struct Case {
    std::string label;
    base::Outcome outcome;
    bool verified;
  };
  // The signed and unsigned outputs both come with a success status, so the marker decides between
  // them. In "key not imported" the output does contain the marker, and status 1 is what refuses
  // it.
  for (const Case& c : {
           Case{"signed",
                Fake::Ok("/work/temp-telvar.rpm:\n    Header V4 RSA/SHA256 Signature, key ID f4a80eb5: OK\n"
                         "    Header SHA1 digest: OK (4f8a02c1)\n    V4 RSA/SHA256 Signature, key ID f4a80eb5: OK\n"
                         "    MD5 digest: OK (a1b2c3d4)\n"),
                true},
           Case{"key not imported",
                Fake::ExitStatus(1,
                                 "/work/temp-telvar.rpm:\n    Header V4 RSA/SHA256 Signature, key ID f4a80eb5: "
                                 "NOKEY\n    Header SHA1 digest: OK (4f8a02c1)\n"),
                false},
           Case{"unsigned", Fake::Ok("/work/temp-telvar.rpm:\n    Header SHA1 digest: OK (4f8a02c1)\n"), false},
       }) {
    Fake runner;
    runner.OnAny([&](const base::Command&) { return c.outcome; });
    logger::Capture log;
    // The marker "Signature" occurs in the signature lines but not in the digest lines, so a
    // package that has nothing but a good digest is not taken as signed.
    EXPECT_EQ(verifySignature(runner, verify, "Signature").has_value(), c.verified) << c.label;
  }
}

// Guards against state carried from one run to the next: if a run used up or extended the
// arguments in the template, the second recorded command would differ from the first.
TEST(VerifySignature, EveryPassRunsAFreshCopy) {
  Fake runner;
  runner.OnAny([](const base::Command&) { return Fake::Ok("GOODSIG"); });
  ASSERT_TRUE(verifySignature(runner, kVerify, "GOODSIG"));
  ASSERT_TRUE(verifySignature(runner, kVerify, "GOODSIG"));
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.Line(), "/usr/bin/sudo /usr/bin/dpkg-sig --verify /work/temp-telvar.deb");
    EXPECT_THAT(call.extraEnv, ElementsAre("DEBIAN_FRONTEND=noninteractive"));
    // Neither verifySignature nor kVerify names a capture mode, so this pins the one that Executor
    // chooses.
    EXPECT_EQ(call.capture, base::Capture::Combined);
  }
}

}  // namespace
}  // namespace telvar
