// The real executable in CLI mode on a sandboxed rpm-family system against
// the local cloud: one whole pass from the rollout document to a running
// agent, then the interrupt that stops it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/io.h"
#include "tests/support/child.h"
#include "tests/support/local_cloud.h"
#include "tests/support/plugin_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSandbox = std::string(TELVAR_SOURCE_DIR) + "/tools/sandbox/telvar-sandbox";
const std::string kWork = "/var/lib/corvane/plugins/telvar";
const std::string kPackageFile = kWork + "/temp-telvar.rpm";

class CliInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto probe = telvar::testsupport::RunChild({"/usr/bin/unshare", "--mount", "true"});
    if (probe.exitStatus != 0) GTEST_SKIP() << "no mount namespaces here: " << probe.err;

    auto started = cloud_.Start([this](const std::string& line) {
      std::lock_guard lock(mu_);
      requests_ += line + "\n";
    });
    ASSERT_TRUE(started) << started.error().message();
    base_ = cloud_.url();
  }

  // Files the plugin wrote under /var/lib inside the sandbox.
  std::string work(const std::string& name) const {
    return sandbox_.File("varlib/upper/corvane/plugins/telvar/" + name);
  }
  bool active(const std::string& unit) const {
    return access(sandbox_.File("state/systemd/active/" + unit).c_str(), F_OK) == 0;
  }
  std::string log() const { return sandbox_.Read("log/telvar.log"); }
  std::string requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::mutex mu_;
  std::string requests_;
  telvar::testsupport::LocalCloud cloud_;
  telvar::testsupport::TempDir sandbox_;
  std::string base_;
};

TEST_F(CliInstallTest, OnePassFetchesVerifiesInstallsAndStartsTheAgent) {
  telvar::testsupport::PluginProcess plugin(
      {"/bin/bash", kSandbox, "--dir", sandbox_.path(), "--trust-key", cloud_.dir() + "/pki/package-signing.pub.pem",
       "--delay", "0s", "--jitter", "1s", "--install-helper", telvar::testsupport::Sandbox::InstallHelper(), "--",
       TELVAR_BINARY, "-cli"},
      {"TELVAR_IMDS_BASE_URL=" + base_, "TELVAR_OBJECTSTORAGE_ENDPOINT=" + base_,
       "QELM_SDK_AUTH_CLIENT_REGION_URL=" + base_, "TELVAR_COMMERCIAL_NAMESPACE=ns"});

  // The pass ends with one of these; nothing else in CLI mode starts another.
  const std::string done = "installation completed and running Telvar agent";
  const std::string failed = "failed to install and run Telvar agent";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (plugin.Running() && std::chrono::steady_clock::now() < deadline) {
    std::string text = log();
    if (text.find(done) != std::string::npos || text.find(failed) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(plugin.Running()) << "stderr: " << plugin.Stderr() << "\nlog:\n" << log();

  // What the pass left, seen before the interrupt stops the agent again.
  const bool serviceActive = active("telvar-agent.service");
  const bool timerActive = active("telvar-agent_config_downloader.timer");
  const bool packageLeft = access(work("temp-telvar.rpm").c_str(), F_OK) == 0;
  const bool documentLeft = access(work("temp-version-info.yml").c_str(), F_OK) == 0;
  const std::string passLog = log();

  ASSERT_EQ(::kill(plugin.pid(), SIGINT), 0);
  EXPECT_EQ(plugin.Wait(40), 0) << plugin.Stderr();
  const std::string calls = sandbox_.Read("state/calls.log");

  // Document fetched and parsed, and the version decided for this instance.
  EXPECT_THAT(passLog, HasSubstr("finish downloading from object storage with namespace ns, bucket "
                                 "telvar-agent-config, objectName versionInfoV2.yml"));
  EXPECT_THAT(passLog, HasSubstr("finish parsing version info versionInfoV2.yml from cache file " + kWork +
                                 "/temp-version-info.yml"));
  EXPECT_THAT(passLog, HasSubstr("finish deciding remote Telvar agent version to be 1.0.0"));
  EXPECT_THAT(passLog, HasSubstr("finish getting bucket telvar-agent-bucket, package name telvar-agent-8-1.0.0.rpm"));
  // Package fetched over signed requests, verified, installed, recorded.
  EXPECT_THAT(passLog, HasSubstr("finish downloading and writing Telvar agent to temp file " + kPackageFile));
  EXPECT_THAT(requests(), HasSubstr("GET /n/ns/b/telvar-agent-bucket/o/telvar-agent-8-1.0.0.rpm -> 200"));
  EXPECT_THAT(passLog, HasSubstr("Telvar agent package signature is verified"));
  EXPECT_THAT(calls, HasSubstr("rpm -Kv " + kPackageFile + "\n"));
  // Installed by the helper from root's own checked copy, never from the
  // plugin's file.
  EXPECT_THAT(calls, HasSubstr("sudo -n /usr/libexec/telvar/telvar-install-agent dnf install\n"));
  EXPECT_THAT(calls, HasSubstr("rpmkeys --dbpath /var/tmp/telvar-install-agent."));
  EXPECT_THAT(calls, HasSubstr("dnf --disablerepo=* --setopt=localpkg_gpgcheck=1 --setopt=exit_on_lock=1 install -y "
                               "/var/tmp/telvar-install-agent."));
  EXPECT_THAT(calls, Not(HasSubstr("install -y " + kPackageFile)));
  EXPECT_THAT(calls, Not(HasSubstr("downgrade")));
  EXPECT_THAT(passLog, HasSubstr("finish installing Telvar agent with version 1.0.0"));
  EXPECT_EQ(telvar::base::ReadFile(work("agent-version")).value_or("<missing>"), "1.0.0");
  EXPECT_THAT(sandbox_.Read("state/rpm/db/telvar-agent/HEADER"), HasSubstr("Version: 1.0.0"));
  // Both units started; temporary files gone; the status the host would read.
  EXPECT_TRUE(serviceActive);
  EXPECT_TRUE(timerActive);
  EXPECT_THAT(calls, HasSubstr("systemctl start telvar-agent.service"));
  EXPECT_THAT(calls, HasSubstr("systemctl start telvar-agent_config_downloader.timer"));
  EXPECT_FALSE(packageLeft);
  EXPECT_FALSE(documentLeft);
  EXPECT_THAT(passLog, HasSubstr(done));
  EXPECT_THAT(passLog, Not(HasSubstr(failed)));
  // The interrupt stopped the agent before the process ended.
  EXPECT_FALSE(active("telvar-agent.service"));
}

}  // namespace
