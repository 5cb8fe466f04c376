// The README's demo, headless: the real plugin under telvar-host in the
// sandbox against the local cloud installs the stable version, takes the
// canary upgrade, and holds off behind the breaker when a package fails
// verification.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using telvar::testsupport::RunChild;
using testing::HasSubstr;

// Disabled until the installer's production cloud clients (configuration
// provider and object storage) are wired into the plugin: without them the
// plugin ends before its handshake. Passes against a build that has them.
TEST(Demo, RehearsesInstallUpgradeAndTheOpenBreaker) {
  auto probe = RunChild({"/usr/bin/unshare", "--mount", "true"});
  if (probe.exitStatus != 0) GTEST_SKIP() << "no mount namespaces here: " << probe.err;

  telvar::testsupport::TempDir dir;
  std::string work = dir.File("demo");
  auto r = RunChild({"/bin/bash", std::string(TELVAR_SOURCE_DIR) + "/tools/demo/telvar-demo", "--headless",
                     "--build-dir", TELVAR_BUILD_DIR, "--work", work},
                    {}, "", 300);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;

  // The phases, in order, as the terminal shows them.
  size_t stable = r.out.find("-> telvar-agent 1.0.0 installed, service and timer active");
  size_t canary = r.out.find("-> upgraded to telvar-agent 1.1.0");
  size_t broken = r.out.find("-> passes failed at the signature check, the breaker is open; telvar-agent 1.1.0");
  ASSERT_NE(stable, std::string::npos) << r.out;
  ASSERT_NE(canary, std::string::npos) << r.out;
  ASSERT_NE(broken, std::string::npos) << r.out;
  EXPECT_LT(stable, canary);
  EXPECT_LT(canary, broken);
  EXPECT_THAT(r.out, HasSubstr("agent running (1.1.0)"));
  EXPECT_THAT(r.out, HasSubstr("circuitbreaker:[updateTelvarAgent] is open"));
  EXPECT_THAT(r.out, HasSubstr("Stop -> success"));
  EXPECT_THAT(r.out, HasSubstr("plugin ended: exit status 0"));
  EXPECT_THAT(r.out, HasSubstr("plugin log:        " + work + "/sandbox/log/telvar.log"));

  // What the plugin ran on the fake system: the verification, the install
  // of each good version, and no install of the broken one.
  std::string calls = dir.Read("demo/sandbox/state/calls.log");
  std::string pkg = "/var/lib/corvane/plugins/telvar/temp-telvar.rpm";
  EXPECT_THAT(calls, HasSubstr("rpm -Kv " + pkg));
  EXPECT_THAT(calls, HasSubstr("sudo -n /usr/libexec/telvar/telvar-install-agent dnf install\n"));
  EXPECT_THAT(calls, HasSubstr("dnf --disablerepo=* --setopt=localpkg_gpgcheck=1 --setopt=exit_on_lock=1 install -y "
                               "/var/tmp/telvar-install-agent."));
  EXPECT_THAT(calls, HasSubstr("sudo -n /bin/systemctl start telvar-agent.service"));
  EXPECT_EQ(dir.Read("demo/sandbox/varlib/upper/corvane/plugins/telvar/agent-version"), "1.1.0");

  // The cloud saw signed downloads of both good packages and the broken one.
  std::string cloud = dir.Read("demo/devcloud.log");
  EXPECT_THAT(cloud, HasSubstr("POST /v1/x509 -> 200"));
  EXPECT_THAT(cloud, HasSubstr("/o/telvar-agent-8-1.0.0.rpm -> 200"));
  EXPECT_THAT(cloud, HasSubstr("/o/telvar-agent-8-1.1.0.rpm -> 200"));
  EXPECT_THAT(cloud, HasSubstr("/o/telvar-agent-8-1.2.0.rpm -> 200"));
  EXPECT_THAT(cloud, testing::Not(HasSubstr("-> 401")));
}

}  // namespace
