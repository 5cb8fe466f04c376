// The sandbox runner: a fake rpm-family system in a private mount namespace,
// whose stub tools keep state and record their argument vectors, while the
// real machine stays as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/common/base/io.h"
#include "tests/support/child.h"
#include "tests/support/sandbox.h"
#include "tests/support/temp_dir.h"
#include "tools/devcloud/sample.h"

namespace {

using telvar::testsupport::ChildResult;
using telvar::testsupport::RunChild;

// Runs scripts inside the sandbox wrapper and checks their output, the calls the stub tools log,
// and what is left on the real machine. The sample packages and the signing key are generated once
// and shared by the suite, while each test has its own folder, where the sandbox keeps its state.
// run() builds the wrapper's command line, and calls() reads the log back afterwards. Tests are
// skipped where a mount namespace cannot be created.
const std::string kSandbox = std::string(TELVAR_SOURCE_DIR) + "/tools/sandbox/telvar-sandbox";

class SandboxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new telvar::testsupport::TempDir();
    telvar::devcloud::SampleOptions options;
    // Has to match the "ns" in the path that package() builds.
    options.namespaceName = "ns";
    ASSERT_TRUE(telvar::devcloud::GenerateSamples(cloud_->path(), options).has_value());
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    // Creating a mount namespace takes privileges that many build environments withhold, so a
    // harmless command tries it first and a failure skips the test.
    auto probe = RunChild({"/usr/bin/unshare", "--mount", "true"});
    if (probe.exitStatus != 0) GTEST_SKIP() << "no mount namespaces here: " << probe.err;
  }

  static std::string package(const std::string& version) {
    return cloud_->path() + "/objectstorage/ns/telvar-agent-bucket/telvar-agent-8-" + version + ".rpm";
  }
  static std::string trustKey() { return cloud_->path() + "/pki/package-signing.pub.pem"; }

  // Runs script as one bash argument, after the "--" that ends the wrapper's own options. Options
  // given by the caller replace the default trust key instead of adding to it: {"--os", "centos7"}
  // alone means a system without the key. The install helper is passed either way.
  ChildResult run(const std::string& script, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"/bin/bash", kSandbox, "--dir", dir_.path()};
    if (options.empty()) options = {"--trust-key", trustKey()};
    options.insert(options.end(), {"--install-helper", telvar::testsupport::Sandbox::InstallHelper()});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", "/bin/bash", "-c", script});
    // The package table runs some twenty stub commands in one go.
    return RunChild(argv, {}, "", 90);
  }

  std::string calls() { return dir_.Read("state/calls.log"); }

  static telvar::testsupport::TempDir* cloud_;
  telvar::testsupport::TempDir dir_;
};

telvar::testsupport::TempDir* SandboxTest::cloud_ = nullptr;

TEST_F(SandboxTest, ThePluginSeesAFakeSystemAndTheMachineStaysAsItWas) {
  auto osRelease = telvar::base::ReadFile("/etc/os-release");
  // Compared with its state after the run rather than expected to be absent, so the test also
  // holds on a machine that has this folder.
  bool corvaneBefore = access("/var/lib/corvane", F_OK) == 0;

  auto r =
      run("cat /etc/os-release /etc/corvane/plugins/telvar/config.yml; test -d /var/lib/corvane/tmp && echo tmp-ok; "
          "echo 1.0.0 > /var/lib/corvane/plugins/telvar/agent-version; ls /sys/fs/cgroup | wc -l");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("NAME=\"Vexlin Linux Server\"\nVERSION=\"8.9\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("downloadInitialDelay: 0s\ndownloadJitter: 1s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("linux: " + dir_.path() + "/log"), std::string::npos) << r.out;
  // The 0 is the entry count of /sys/fs/cgroup, which must look empty. It follows tmp-ok directly
  // because the echo between them writes to a file.
  EXPECT_NE(r.out.find("tmp-ok\n0\n"), std::string::npos) << r.out;

  // What the plugin wrote stays in the sandbox folder.
  EXPECT_EQ(dir_.Read("varlib/upper/corvane/plugins/telvar/agent-version"), "1.0.0\n");
  EXPECT_EQ(telvar::base::ReadFile("/etc/os-release").value_or(""), osRelease.value_or(""));
  EXPECT_EQ(access("/var/lib/corvane", F_OK) == 0, corvaneBefore);
}

TEST_F(SandboxTest, PackageToolsVerifyInstallUpgradeDowngradeAndRemove) {
  struct Step {
    std::string script;
    int status;
    std::string output;  // must occur in the step's output (standard output and error)
  };
  const std::string good = package("1.0.0"), newer = package("1.1.0"), broken = package("1.2.0");
  // The star is unquoted, but bash passes a pattern that matches no file on as written, and the
  // log check at the end expects it literally.
  const std::string dnf = "/usr/bin/sudo -n dnf --disablerepo=* ";
  const std::string yum = "/usr/bin/sudo -n yum --disablerepo=* ";
  const std::string ctl = "/usr/bin/sudo -n /bin/systemctl ";
  const std::string helper = "/usr/bin/sudo -n /usr/libexec/telvar/telvar-install-agent ";
  // Order matters, since each step starts from the state the earlier ones left. Version 1.0.0 is
  // installed, upgraded to 1.1.0, and survives as 1.1.0 when yum is offered the older package,
  // whereas dnf goes back to 1.0.0. After rpm -e nothing is installed, so the helper's last step
  // reports "Installed" and not "Upgraded".
  std::vector<Step> steps = {
      {"/bin/rpm -Kv " + good, 0, "Signature, key ID"},
      {"/bin/rpm -Kv " + broken, 1, "Signature, key ID"},
      {"/bin/rpm -Kv " + broken, 1, ": BAD"},
      {"rpm -qp --queryformat %{VERSION} " + good, 0, "1.0.0"},
      {ctl + "cat telvar-agent.service", 1, "No files found for telvar-agent.service."},
      {ctl + "stop telvar-agent.service", 5, "not loaded"},
      {dnf + "install -y " + good, 0, "Installed:\n  telvar-agent-1.0.0-1.x86_64"},
      {ctl + "cat telvar-agent.service", 0, "Description=Telvar monitoring agent 1.0.0"},
      {ctl + "is-active telvar-agent.service", 3, "inactive"},
      {ctl + "start telvar-agent.service && " + ctl + "start telvar-agent_config_downloader.timer", 0, ""},
      {ctl + "is-active telvar-agent.service", 0, "active"},
      {ctl + "show -p ActiveState telvar-agent.service", 0, "ActiveState=active\n"},
      {dnf + "install -y " + good, 0, "is already installed.\nDependencies resolved.\nNothing to do."},
      {dnf + "install -y " + newer, 0, "Upgraded:\n  telvar-agent-1.1.0-1.x86_64"},
      {"rpm -qa --queryformat %{VERSION} telvar-agent", 0, "1.1.0"},
      {yum + "install -y " + good, 0, "Nothing to do"},
      {dnf + "downgrade -y " + good, 0, "Downgraded:\n  telvar-agent-1.0.0-1.x86_64"},
      {dnf + "downgrade -y " + good, 0, "of lower version already installed, cannot downgrade it.\n"},
      {dnf + "install -y " + newer, 0, "Upgraded:"},
      // dnf installs an older local package as a downgrade.
      {dnf + "install -y " + good, 0, "Downgraded:\n  telvar-agent-1.0.0-1.x86_64"},
      {"rpm -qa | grep telvar-agent", 0, "telvar-agent-1.0.0-1.x86_64\n"},
      {"sudo rpm -e telvar-agent-1.0.0-1.x86_64", 0, ""},
      {"rpm -qa --queryformat %{VERSION} telvar-agent; " + ctl + "is-active telvar-agent.service", 3, "inactive"},
      {ctl + "cat telvar-agent.service", 1, "No files found"},
      {"apt install -y telvar-agent", 100, "not available"},
      // The plugin's install helper, on the package tools above.
      {helper + "dnf install < " + broken, 1, "telvar-install-agent: package signature is not valid for the agent key"},
      {helper + "dnf install < " + newer, 0, "Installed:\n  telvar-agent-1.1.0-1.x86_64"},
  };
  // All steps in one sandbox run; markers split the output per step.
  std::string script;
  for (size_t i = 0; i < steps.size(); ++i) {
    // The subshell keeps an exit or a changed variable inside its step, and $? right after it is
    // that step's status. A step that exits with 5 prints "@@begin 5", its output, then "@@end 5"
    // if it is also step number 5.
    script += "echo '@@begin " + std::to_string(i) + "'; (" + steps[i].script + ") 2>&1; echo \"@@end $?\"\n";
  }
  auto r = run(script);
  // The script ends in an echo, so a failing step does not show here; a nonzero status points at
  // the sandbox itself.
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  size_t pos = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    // The line end keeps the marker of step 1 from matching that of step 10.
    std::string begin = "@@begin " + std::to_string(i) + "\n";
    size_t b = r.out.find(begin, pos);
    ASSERT_NE(b, std::string::npos) << r.out;
    // Searched without a line end before it, because output such as rpm's bare "1.0.0" leaves the
    // marker on the same line.
    size_t e = r.out.find("@@end ", b);
    ASSERT_NE(e, std::string::npos) << r.out;
    std::string output = r.out.substr(b + begin.size(), e - b - begin.size());
    // Skips the six characters of "@@end "; stoi stops at the line end after the number.
    int status = std::stoi(r.out.substr(e + 6));
    pos = e;
    EXPECT_EQ(status, steps[i].status) << steps[i].script << "\n" << output;
    EXPECT_NE(output.find(steps[i].output), std::string::npos) << steps[i].script << "\n" << output;
  }

  std::string log = calls();
  // The sudo stub logs its own call and then the tool it starts logs another, so the two lines
  // must stand next to each other.
  EXPECT_NE(
      log.find("sudo -n dnf --disablerepo=* install -y " + good + "\ndnf --disablerepo=* install -y " + good + "\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("rpm -qp --queryformat %{VERSION} " + good + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("sudo -n /bin/systemctl show -p ActiveState telvar-agent.service\n"), std::string::npos) << log;
}

TEST_F(SandboxTest, ASystemWithoutTheKeyRefusesUntilItIsImported) {
  // Nonempty options drop the default trust key, so the package's signature has no key to be
  // checked against.
  std::vector<std::string> centos = {"--os", "centos7"};
  auto before = run("/bin/rpm -Kv " + package("1.0.0"), centos);
  EXPECT_EQ(before.exitStatus, 1);
  EXPECT_NE(before.out.find("NOKEY"), std::string::npos) << before.out;

  // CentOS systems import the key file that the sandbox lays into /etc.
  auto after =
      run("/usr/bin/sudo -n /bin/rpm --import /etc/corvane/plugins/telvar/rpm-gpg-pub-key-centos7 && "
          "grep ^NAME= /etc/os-release && /bin/rpm -Kv " +
              package("1.0.0"),
          {"--os", "centos7", "--trust-key", trustKey()});
  // The commands are chained with &&, so status 0 means that the import, the grep and the
  // signature check all succeeded.
  EXPECT_EQ(after.exitStatus, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("NAME=\"CentOS Linux\""), std::string::npos) << after.out;
  EXPECT_NE(after.out.find(": OK"), std::string::npos) << after.out;
}

}  // namespace
