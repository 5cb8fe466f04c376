// telvar-host against a real plugin process (the protocol fixture, which
// serves a scripted plugin object): handshake, Start, the poll lines, Stop,
// Shutdown and the plugin's exit, plain and with automatic mutual TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using telvar::testsupport::RunChild;
using testing::HasSubstr;

// GoogleTest builds a new fixture object for each test, so sockets and captured output in dir_ are
// not shared between tests.
class HostTest : public ::testing::Test {
 protected:
  telvar::testsupport::ChildResult host(std::vector<std::string> flags, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {TELVAR_HOST_BINARY,
                                     "--interval",
                                     "200ms",
                                     "--polls",
                                     "2",
                                     "--no-probe",
                                     "--plugin-output",
                                     dir_.File("plugin-output.log")};
    // The extra flags must come before "--", since what follows it is the plugin's command line.
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--", PLUGIN_FIXTURE});
    env.push_back("FIXTURE_SOCKET_DIR=" + dir_.path());
    return RunChild(argv, env, "", 60, {"CORVANE_PLUGIN_COOKIE", "PLUGIN_CLIENT_CERT"});
  }

  telvar::testsupport::TempDir dir_;
};

TEST_F(HostTest, DrivesAPluginThroughStartPollsStopAndShutdown) {
  auto r = host({});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("|grpc| (plain)"));
  // The fixture puts its socket in dir_, so the folder is known here; the rest of the socket's
  // name is left open.
  EXPECT_THAT(r.out, HasSubstr("handshake 1|1|unix|" + dir_.path() + "/plugin"));
  EXPECT_THAT(r.out, HasSubstr("Start -> success"));
  EXPECT_THAT(r.out, HasSubstr("poll 1   plugin running     first message; second message"));
  EXPECT_THAT(r.out, HasSubstr("poll 2   plugin running"));
  // Checks that the host stops at the two polls asked for with --polls.
  EXPECT_THAT(r.out, testing::Not(HasSubstr("poll 3")));
  EXPECT_THAT(r.out, HasSubstr("Stop -> success"));
  EXPECT_THAT(r.out, HasSubstr("plugin ended: exit status 0"));
  // What the plugin wrote reached the host through the forwarded streams.
  EXPECT_THAT(dir_.Read("plugin-output.log"), HasSubstr("[stdout] 0123456789"));
}

TEST_F(HostTest, SpeaksMutualTlsWhenAsked) {
  auto r = host({"--mtls"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  // MatchesRegex has to match the entire output, so the groups at both ends take in the lines
  // around the handshake. The certificate's size is left open, but it must be there, unlike in the
  // plain run, where nothing follows "|grpc|".
  EXPECT_THAT(r.out, testing::MatchesRegex("(.|\n)*\\|grpc\\|<certificate, [0-9]+ bytes> \\(mutual TLS\\)(.|\n)*"));
  EXPECT_THAT(r.out, HasSubstr("poll 2   plugin running"));
  EXPECT_THAT(r.out, HasSubstr("plugin ended: exit status 0"));
}

// A failed Stop must not cut the run short: the host still sees the plugin to a normal exit with
// status 0, and reports the failure through its own status 1.
TEST_F(HostTest, ReportsAFailedStopAndFailsItsRun) {
  auto r = host({}, {"FIXTURE_STOP_ERROR=service manager is not set up"});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Stop failed: service manager is not set up (2)"));
  EXPECT_THAT(r.out, HasSubstr("plugin ended: exit status 0"));
}

// Calls RunChild directly because host() would add its own FIXTURE_SOCKET_DIR, pointing at a
// folder that exists.
TEST_F(HostTest, ReportsAPluginThatEndsBeforeItsHandshake) {
  // Without a socket folder the plugin cannot listen and ends at once.
  std::vector<std::string> argv = {TELVAR_HOST_BINARY, "--no-probe", "--", PLUGIN_FIXTURE};
  auto r = RunChild(argv, {"FIXTURE_SOCKET_DIR=" + dir_.File("missing")}, "", 60);
  EXPECT_EQ(r.exitStatus, 1);
  // The plugin's own exit status is 0 here, so the host has to fail on the absent handshake line,
  // not on how the plugin ended.
  EXPECT_THAT(r.out, HasSubstr("handshake failed: the plugin ended before its handshake line (exit status 0)"));
}

}  // namespace
