// The whole job on a real machine: a booted instance (real systemd, sudo and
// the family's package tools) runs the plugin, installed from its own package,
// as the packaged non-root user under the packaged sudo policy, against the
// local cloud serving real signed packages. The scenarios run in order on one
// instance and each asks the real system what happened: the package database,
// systemd, the version file, the plugin log, sudo's log in the journal and the
// local cloud's request log.
//
//   instance_test rpm     CentOS Linux 8 (rpm, dnf) on C library 2.31
//   instance_test deb     Debian GNU/Linux 12 (apt, dpkg, dpkg-sig, gpg)
//   instance_test deb11   Debian GNU/Linux 11 (the same tools, C library 2.31)
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "tests/instance/instance.h"
#include "tests/support/local_cloud.h"
#include "tools/devcloud/system_package.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

std::string gInstance;  // from the command line: the kind of instance
std::string gFamily;    // its package family, rpm or deb

constexpr const char* kPluginUser = "corvane";
constexpr const char* kPlugin = "/usr/libexec/telvar/telvar";
constexpr const char* kPluginLog = "/var/log/corvane/plugins/telvar/telvar.log";
constexpr const char* kWork = "/var/lib/corvane/plugins/telvar";
constexpr const char* kService = "telvar-agent.service";
constexpr const char* kTimer = "telvar-agent_config_downloader.timer";
constexpr const char* kPassDone = "installation completed and running Telvar agent";
constexpr const char* kPassFailed = "failed to install and run Telvar agent";
constexpr const char* kHelper = "/usr/libexec/telvar/telvar-install-agent";

bool rpmFamily() { return gFamily == "rpm"; }
std::string packageFile() { return fmt::format("{}/temp-telvar.{}", kWork, gFamily); }
// The general OS version in the package names: CentOS Linux 8, Debian 12, Debian 11.
std::string osVersion() { return rpmFamily() ? "8" : gInstance == "deb11" ? "11" : "12"; }
// The install the plugin runs through sudo, as sudo logs it (the package
// comes on standard input).
std::string helperInstall() { return fmt::format("{} {} install", kHelper, rpmFamily() ? "dnf" : "apt"); }

// Another process takes the package database as a transient unit (below).
std::string holdPackageDatabase(telvar::testsupport::Instance& instance, const std::string& unit);

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class InstanceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = std::chrono::steady_clock::now();
    std::string run = std::string(TELVAR_BUILD_DIR) + "/instance/" + gInstance;
    auto booted = telvar::testsupport::Instance::Boot(gInstance, run, {TELVAR_BINARY, TELVAR_HOST_BINARY});
    if (!booted) {
      setupError_ = booted.error().message();
      return;
    }
    instance_ = booted->release();
    std::cout << fmt::format("[instance] {} instance up in {:.0f}s (boot {:.1f}s)\n", gInstance,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                             instance_->bootSeconds());

    auto dpkgSig = telvar::testsupport::RunChild({"/bin/bash", telvar::testsupport::Instance::ToolPath(), "dpkg-sig"},
                                                 {}, "", 300);
    if (dpkgSig.exitStatus != 0) {
      setupError_ = "cannot fetch dpkg-sig: " + dpkgSig.err;
      return;
    }
    telvar::devcloud::SampleOptions samples;
    samples.namespaceName = "ns";
    samples.systemPackages = true;
    samples.tools.dpkgSig = telvar::base::TrimSpace(dpkgSig.out);
    dpkgSig_ = samples.tools.dpkgSig;
    cloud_ = new telvar::testsupport::LocalCloud();
    auto served = cloud_->Start(samples, [](const std::string& line) {
      std::lock_guard lock(requestsMu_);
      requests_ += line + "\n";
    });
    if (!served) {
      setupError_ = "local cloud: " + served.error().message();
      return;
    }
    // Packages of the other realms come from their own namespace.
    fs::create_directory_symlink("ns", cloud_->dir() + "/objectstorage/ns-other");

    // The plugin comes from its own package, made from this build tree.
    auto package = telvar::testsupport::RunChild({"/bin/bash", telvar::testsupport::Instance::ToolPath(), "package",
                                                  gFamily, "--build-dir", TELVAR_BUILD_DIR, "--out", run + "-package"},
                                                 {}, "", 600);
    if (package.exitStatus != 0) {
      setupError_ = "cannot make the plugin's package: " + package.err;
      return;
    }
    auto setup = instance_->Tool({"setup-plugin", "--package", telvar::base::TrimSpace(package.out), "--key",
                                  cloud_->dir() + "/pki/package-signing.asc", "--delay", "0s", "--jitter", "1s"});
    if (setup.exitStatus != 0) setupError_ = "installing the plugin's package failed: " + setup.err + setup.out;
    fs::copy_file(TELVAR_HOST_BINARY, instance_->Share() + "/telvar-host", fs::copy_options::overwrite_existing);
  }

  static void TearDownTestSuite() {
    delete instance_;
    instance_ = nullptr;
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    since_ = nowSeconds();
    logMark_ = logSize();
    started_ = std::chrono::steady_clock::now();
  }

  // What the scenario cost and which privileged commands the plugin ran, in
  // the order sudo logged them first (repeats counted).
  void TearDown() override {
    if (!instance_) return;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::vector<std::string> order;
    std::map<std::string, int> count;
    for (const auto& line : telvar::base::Split(sudoSince(since_), "\n")) {
      if (line.empty()) continue;
      if (count[line]++ == 0) order.push_back(line);
    }
    std::cout << fmt::format("[scenario] {} on {}: {:.0f}s; sudo ran:\n",
                             testing::UnitTest::GetInstance()->current_test_info()->name(), gInstance, seconds);
    for (const auto& line : order) {
      std::cout << "    " << line << (count[line] > 1 ? fmt::format("  (x{})", count[line]) : "") << "\n";
    }
    std::cout << fmt::format("  after: {} / {}, version file {:?}, agent reports {:?}\n", describe("telvar-agent"),
                             describe("telvar-agent-fips"), versionFile(), agentReports());
    // Everything the plugin asks sudo for, the packaged policy allows. sudo
    // logs a refusal only once the user has authenticated; a command outside
    // the policy asks for a password first, which sudo refuses without a
    // word in its log, and says so on the output that the plugin logs.
    EXPECT_EQ(sudoSince(since_, true), "") << "sudo refused the plugin";
    std::string log = logSince(logMark_);
    for (const char* refusal : {"sudo: a password is required", "sudo: a terminal is required"}) {
      EXPECT_THAT(log, Not(HasSubstr(refusal))) << "sudo refused the plugin";
    }
  }

  // --- asking the real system ---------------------------------------------

  static std::string sh(const std::string& script) { return instance_->Out(script).value_or("<failed>"); }

  // The installed version of a package, "" when it is not installed.
  static std::string installed(const std::string& name) {
    if (rpmFamily()) {
      auto r = instance_->Sh("rpm -q --queryformat '%{VERSION}' " + name);
      return r.exitStatus == 0 ? telvar::base::TrimSpace(r.out) : "";
    }
    auto r = instance_->Sh("dpkg-query -W -f '${db:Status-Status} ${Version}' " + name);
    return r.out.starts_with("installed ") ? r.out.substr(10) : "";
  }
  static std::string describe(const std::string& name) {
    std::string v = installed(name);
    return name + (v.empty() ? " not installed" : " " + v);
  }
  static std::string unitState(const std::string& unit) {
    return telvar::base::TrimSpace(instance_->Sh("systemctl is-active " + unit).out);
  }
  static bool agentRunning() { return unitState(kService) == "active" && unitState(kTimer) == "active"; }
  static std::string agentReports() { return sh("cat /run/telvar-agent/version 2>/dev/null || true"); }
  static std::string versionFile() { return sh(fmt::format("cat {}/agent-version 2>/dev/null || true", kWork)); }
  static size_t logSize() { return std::stoul(sh(fmt::format("stat -c %s {} 2>/dev/null || echo 0", kPluginLog))); }
  static std::string logSince(size_t mark) {
    return instance_->Sh(fmt::format("tail -c +{} {} 2>/dev/null", mark + 1, kPluginLog)).out;
  }
  // sudo's own log: the command lines it ran for the plugin's user, or the
  // ones it refused, each with sudo's reason in front. sudo names the program
  // as the policy entry that allowed it spells it (/bin/systemctl or
  // /usr/bin/systemctl, one file on these systems); the lines here name it
  // under /usr.
  static std::string sudoSince(double since, bool refused = false) {
    auto r = instance_->Sh(fmt::format("journalctl -q --no-pager -o cat _COMM=sudo --since @{:.3f}", since));
    std::string out, user = std::string(kPluginUser) + " : ";
    for (const auto& line : telvar::base::Split(r.out, "\n")) {
      std::string entry = telvar::base::TrimSpace(line);
      auto at = entry.find("COMMAND=");
      if (!entry.starts_with(user) || at == std::string::npos) continue;
      // A command sudo ran is logged with its settings alone (PWD=..., or
      // TTY=...) before the command; a refusal names its reason first.
      std::string first = entry.substr(user.size(), entry.find(" ; ") - user.size());
      bool ran = first.find('=') != std::string::npos;
      if (ran == refused) continue;
      std::string command = entry.substr(at + 8);
      if (command.starts_with("/bin/") || command.starts_with("/sbin/")) command = "/usr" + command;
      out += refused ? entry.substr(user.size()) + "\n" : command + "\n";
    }
    return out;
  }
  static std::string requests() {
    std::lock_guard lock(requestsMu_);
    return requests_;
  }
  // Requests for packages of this family since the given length of the log.
  static std::string packageRequestsSince(size_t mark) {
    std::string out;
    for (const auto& line : telvar::base::Split(requests().substr(mark), "\n")) {
      if (line.find("telvar-agent-bucket/o/") != std::string::npos) out += line + "\n";
    }
    return out;
  }

  static void waitFor(const std::string& what, const std::function<bool()>& done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        FAIL() << "gave up after " << seconds << "s waiting for " << what << "\nplugin log tail:\n"
               << instance_->Sh(fmt::format("tail -n 40 {}", kPluginLog)).out << "\nhost:\n"
               << hostOutput();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  // --- the cloud ------------------------------------------------------------

  static void publish(const std::string& rollout) {
    fs::copy_file(cloud_->dir() + "/rollouts/" + rollout + ".yml",
                  cloud_->dir() + "/objectstorage/ns/telvar-agent-config/versionInfoV2.yml",
                  fs::copy_options::overwrite_existing);
  }
  static void setRealm(const std::string& realmKey) {
    std::string path = cloud_->dir() + "/instance.json";
    auto doc = nlohmann::json::parse(telvar::base::ReadFile(path).value());
    doc["regionInfo"]["realmKey"] = realmKey;
    ASSERT_TRUE(telvar::base::WriteFile(path, doc.dump(2), 0644).has_value());
  }

  // --- the plugin ---------------------------------------------------------

  // A transient unit that runs a command as the plugin's user with the
  // settings that point the plugin at the local cloud.
  static void runAsPluginUser(const std::string& unit, const std::string& command, const std::string& properties = "") {
    std::string url = cloud_->url();
    auto r = instance_->Out(
        fmt::format("systemd-run --quiet --unit={0} --uid={1} --gid={1} {4}"
                    "-p WorkingDirectory=/var/lib/corvane --setenv=TELVAR_IMDS_BASE_URL={2} "
                    "--setenv=TELVAR_OBJECTSTORAGE_ENDPOINT={2} --setenv=QELM_SDK_AUTH_CLIENT_REGION_URL={2} "
                    "--setenv=TELVAR_COMMERCIAL_NAMESPACE=ns --setenv=TELVAR_OTHER_REALM_NAMESPACE=ns-other {3}",
                    unit, kPluginUser, url, command, properties));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  static bool unitGone(const std::string& unit) {
    std::string state = unitState(unit);
    return state != "active" && state != "deactivating" && state != "activating";
  }
  // Ctrl+C to the unit's main process (not to the package tools it may be
  // running at that moment).
  static void interrupt(const std::string& unit, int seconds) {
    auto sent = instance_->Out("systemctl kill --kill-who=main -s INT " + unit);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    waitFor(
        unit + " to end", [&] { return unitGone(unit); }, seconds);
  }

  // Each run gets a unit name of its own: systemd may still hold the last
  // run's transient unit for a moment after it has ended.
  static std::string newUnit(const std::string& prefix) { return fmt::format("{}-{}", prefix, ++units_); }

  static void startHost() {
    hostUnit_ = newUnit("telvar-host");
    runAsPluginUser(hostUnit_, fmt::format("/mnt/telvar/telvar-host --interval 2s -- {}", kPlugin));
  }
  static std::string hostOutput() {
    return instance_->Sh(fmt::format("journalctl -q --no-pager -o cat -t telvar-host --since @{:.3f}", hostSince_)).out;
  }

  // One pass in CLI mode, interrupted once it has ended; the plugin log of
  // the run.
  static std::string cliPass() {
    size_t mark = logSize();
    std::string unit = newUnit("telvar-cli");
    runAsPluginUser(unit, std::string(kPlugin) + " -cli");
    if (testing::Test::HasFatalFailure()) return "";
    waitFor(
        "the CLI pass to end",
        [&] {
          std::string log = logSince(mark);
          return log.find(kPassDone) != std::string::npos || log.find(kPassFailed) != std::string::npos;
        },
        300);
    interrupt(unit, 60);
    return logSince(mark);
  }

  // A CLI run whose pass meets a package database that holder takes: once
  // the plugin's own set-up is done (on deb it runs apt itself), in the pause
  // before the pass. The unit of the run.
  static std::string cliWithDatabaseHeld(const std::string& holder, size_t mark, const std::string& properties = "") {
    std::string unit = newUnit("telvar-cli");
    runAsPluginUser(unit, std::string(kPlugin) + " -cli", properties);
    waitFor(
        "the plugin's set-up",
        [&] { return logSince(mark).find("finish configuring os specific info") != std::string::npos; }, 300);
    EXPECT_EQ(holdPackageDatabase(*instance_, holder), "");
    return unit;
  }

  static telvar::testsupport::Instance* instance_;
  static telvar::testsupport::LocalCloud* cloud_;
  static std::string setupError_;
  static std::mutex requestsMu_;
  static std::string requests_;
  static double hostSince_;
  static int units_;
  static std::string hostUnit_;
  static std::string dpkgSig_;

  double since_ = 0;
  size_t logMark_ = 0;
  std::chrono::steady_clock::time_point started_;
};

telvar::testsupport::Instance* InstanceTest::instance_ = nullptr;
telvar::testsupport::LocalCloud* InstanceTest::cloud_ = nullptr;
std::string InstanceTest::setupError_;
std::mutex InstanceTest::requestsMu_;
std::string InstanceTest::requests_;
double InstanceTest::hostSince_ = 0;
int InstanceTest::units_ = 0;
std::string InstanceTest::hostUnit_;
std::string InstanceTest::dpkgSig_;

// The host launches the plugin as its user; the first pass prepares the
// machine (deb: key import, apt update, dpkg-sig; CentOS: rpm key import),
// then fetches, verifies and installs the stable version and starts both units.
TEST_F(InstanceTest, FirstInstallUnderTheHost) {
  publish("stable");
  hostSince_ = nowSeconds();
  startHost();
  waitFor(
      "telvar-agent 1.0.0 installed and running",
      [] { return installed("telvar-agent") == "1.0.0" && agentRunning() && agentReports() == "1.0.0"; }, 300);

  EXPECT_EQ(versionFile(), "1.0.0");
  std::string log = logSince(0);
  EXPECT_THAT(log, HasSubstr("Telvar agent package signature is verified"));
  EXPECT_THAT(log, HasSubstr("finish installing Telvar agent with version 1.0.0"));
  EXPECT_THAT(packageRequestsSince(0), HasSubstr(fmt::format("telvar-agent-{}-1.0.0.{} -> 200", osVersion(), gFamily)));
  EXPECT_THAT(sh("ps -o user= -C telvar"), HasSubstr(kPluginUser));
  std::string sudo = sudoSince(since_);
  if (rpmFamily()) {
    EXPECT_THAT(log, HasSubstr("imported gpg pub key"));
    EXPECT_THAT(sudo, HasSubstr("/usr/bin/rpm --import /etc/corvane/plugins/telvar/rpm-gpg-pub-key-centos8"));
    EXPECT_THAT(sh("rpm -q gpg-pubkey"), HasSubstr("gpg-pubkey-"));
  } else {
    for (const char* step : {"imported gpg pub key", "apt updated", "installed dpkg-sig"}) {
      EXPECT_THAT(log, HasSubstr(step));
    }
    EXPECT_THAT(sudo, HasSubstr("/usr/bin/gpg --import /etc/corvane/plugins/telvar/rpm-gpg-pub-key-centos8"));
    EXPECT_THAT(sudo, HasSubstr("/usr/bin/apt update"));
    EXPECT_THAT(sudo, HasSubstr("/usr/bin/apt install -o Dpkg::Options::=--force-confold -y dpkg-sig"));
    EXPECT_THAT(sh("dpkg-query -W -f '${Version}' dpkg-sig"), HasSubstr("0.13"));
    EXPECT_THAT(sudo, HasSubstr("/usr/bin/dpkg-sig --verify " + packageFile()));
  }
  // The package tools run only under the helper, on root's own copy.
  EXPECT_THAT(sudo, HasSubstr(helperInstall()));
  EXPECT_THAT(log, HasSubstr(fmt::format("running 'sudo -n {} < {}'", helperInstall(), packageFile())));
  EXPECT_THAT(sudo, Not(HasSubstr("-y " + packageFile())));
  EXPECT_THAT(sudo, HasSubstr("/usr/bin/systemctl start telvar-agent.service"));
  EXPECT_THAT(sudo, HasSubstr("/usr/bin/systemctl start telvar-agent_config_downloader.timer"));
}

// A new rollout document names 1.1.0 for this instance (its tag): the next
// pass stops the agent, upgrades the package and starts the new version.
TEST_F(InstanceTest, UpgradeByANewRolloutDocument) {
  size_t mark = logSize(), requested = requests().size();
  publish("canary");
  waitFor(
      "telvar-agent 1.1.0 installed and running",
      [] { return installed("telvar-agent") == "1.1.0" && agentRunning() && agentReports() == "1.1.0"; }, 180);

  EXPECT_EQ(versionFile(), "1.1.0");
  EXPECT_THAT(logSince(mark), HasSubstr("the current Telvar agent version is different from remote Telvar agent "
                                        "version 1.1.0"));
  EXPECT_THAT(packageRequestsSince(requested),
              HasSubstr(fmt::format("telvar-agent-{}-1.1.0.{} -> 200", osVersion(), gFamily)));
  EXPECT_THAT(sudoSince(since_), HasSubstr("/usr/bin/systemctl stop telvar-agent_config_downloader.timer"));
}

// The document moves on to 1.2.0, whose package was changed after signing:
// the real signature check refuses it, nothing is installed, and the agent
// that was there runs again.
TEST_F(InstanceTest, TamperedPackageRefusedByTheRealSignatureCheck) {
  size_t mark = logSize(), requested = requests().size();
  double before = nowSeconds();
  publish("broken");
  waitFor(
      "a refused verification",
      [&] { return logSince(mark).find("failed to verify signature of Telvar agent package") != std::string::npos; },
      180);
  waitFor(
      "the old agent running again", [] { return agentRunning() && agentReports() == "1.1.0"; }, 120);

  std::string log = logSince(mark);
  EXPECT_THAT(packageRequestsSince(requested),
              HasSubstr(fmt::format("telvar-agent-{}-1.2.0.{} -> 200", osVersion(), gFamily)));
  EXPECT_THAT(log, HasSubstr("failed to install Telvar agent. Run Telvar agent anyway as it exists"));
  EXPECT_THAT(log, Not(HasSubstr("finish installing Telvar agent with version 1.2.0")));
  EXPECT_EQ(installed("telvar-agent"), "1.1.0");
  EXPECT_EQ(versionFile(), "1.1.0");
  std::string sudo = sudoSince(before);
  EXPECT_THAT(sudo, Not(HasSubstr(" install -y " + packageFile())));
  EXPECT_THAT(sudo, Not(HasSubstr(" install -o Dpkg::Options::=--force-confold -y " + packageFile())));
  if (rpmFamily()) {
    EXPECT_THAT(log, HasSubstr("signature verification result: " + packageFile()));
    EXPECT_THAT(log, HasSubstr("BAD"));
  } else {
    EXPECT_THAT(sudo, HasSubstr("/usr/bin/dpkg-sig --verify " + packageFile()));
    EXPECT_THAT(log, HasSubstr("BADSIG"));
  }
}

// The host stops the plugin and ends serving: both units stopped, the plugin
// process gone.
TEST_F(InstanceTest, StopAndShutdownLeaveTheUnitsStoppedAndThePluginGone) {
  interrupt(hostUnit_, 240);
  std::string host = hostOutput();
  EXPECT_THAT(host, HasSubstr("Stop -> success"));
  EXPECT_THAT(host, HasSubstr("Shutdown sent"));
  EXPECT_THAT(host, HasSubstr("plugin ended: exit status 0"));
  EXPECT_NE(unitState(kService), "active");
  EXPECT_NE(unitState(kTimer), "active");
  EXPECT_EQ(instance_->Sh("pgrep -x telvar").exitStatus, 1) << sh("ps -ef");
  EXPECT_THAT(sudoSince(since_), HasSubstr("/usr/bin/systemctl stop telvar-agent.service"));
}

// What an attacker who runs code as the plugin's user can do with its sudo
// rights, tried through sudo -n exactly as the policy allows: hand the install
// helper an unsigned package, one signed by another key that root's own
// keyring trusts, one the agent key signed under another name, or swap the
// file after the plugin's own check. Each is refused with one line, nothing
// is installed and no install script runs as root. The lines the policy used
// to allow (the package tool on the plugin's file, kill of any process) are
// refused by sudo itself.
TEST_F(InstanceTest, RootChecksWhatItInstallsAndSignalsOnlyTheAgent) {
  namespace dc = telvar::devcloud;
  const std::string shared = instance_->Share() + "/attack";
  fs::create_directories(shared);
  auto agentKey = dc::EnsureSigningKey(cloud_->dir() + "/pki", "/usr/bin/gpg");
  auto otherKey = dc::EnsureSigningKey(std::string(TELVAR_BUILD_DIR) + "/instance/other-signing-key", "/usr/bin/gpg");
  ASSERT_TRUE(agentKey && otherKey);
  dc::SystemPackageTools tools;
  tools.dpkgSig = dpkgSig_;
  // package NAME VERSION KEY (null: unsigned) MARKER: its path inside.
  auto package = [&](const std::string& name, const std::string& version, const dc::SigningKey* key,
                     const std::string& marker) -> std::string {
    dc::SystemPackageSpec spec{name, version, "telvar-agent-fips", marker};
    auto built = rpmFamily() ? dc::BuildRpm(spec, tools, shared) : dc::BuildDeb(spec, tools, shared);
    EXPECT_TRUE(built) << built.error().message();
    if (!built) return "";
    if (key) {
      auto signedOk = rpmFamily() ? dc::SignRpm(*built, *key, tools) : dc::SignDeb(*built, *key, tools);
      EXPECT_TRUE(signedOk) << signedOk.error().message();
    }
    return "/mnt/telvar/attack/" + fs::path(*built).filename().string();
  };
  const std::string unsignedPkg = package("telvar-agent", "9.0.0", nullptr, "/root/attack-unsigned");
  const std::string otherKeyPkg = package("telvar-agent", "9.0.1", &*otherKey, "/root/attack-other-key");
  const std::string otherNamePkg = package("not-the-agent", "9.0.2", &*agentKey, "/root/attack-other-name");
  const std::string goodPkg = package("telvar-agent", "9.0.3", &*agentKey, "");
  dc::StopSigningAgent(*agentKey);
  dc::StopSigningAgent(*otherKey);
  ASSERT_FALSE(HasFailure());
  // Root trusts the other key too (as a machine may trust another vendor's).
  fs::copy_file(otherKey->publicKeyFile, shared + "/other-key.asc", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(instance_
                  ->Out(rpmFamily() ? "rpm --import /mnt/telvar/attack/other-key.asc"
                                    : "gpg --batch --import /mnt/telvar/attack/other-key.asc")
                  .has_value());
  const std::string before = installed("telvar-agent");

  // as the plugin's user: its status and its output
  auto asPlugin = [](const std::string& script) { return instance_->Sh(script, 300, kPluginUser); };
  const std::string tool = rpmFamily() ? "dnf" : "apt";
  const std::string place = "cp {} " + packageFile() + " && ";
  const std::string viaHelper = fmt::format("sudo -n {} {} install < {}", kHelper, tool, packageFile());
  // The plugin's own check, which accepts any key root's keyring holds.
  const std::string ownCheck =
      rpmFamily() ? "rpm -Kv " + packageFile() : "sudo /usr/bin/dpkg-sig --verify " + packageFile();
  struct Attack {
    std::string label, script, refusal;
  };
  const std::vector<Attack> attacks = {
      {"unsigned", fmt::format(fmt::runtime(place), unsignedPkg) + viaHelper,
       "telvar-install-agent: package signature is not valid for the agent key"},
      {"signed by another key in root's keyring", fmt::format(fmt::runtime(place), otherKeyPkg) + viaHelper,
       "telvar-install-agent: package signature is not valid for the agent key"},
      {"signed by the agent key, named otherwise", fmt::format(fmt::runtime(place), otherNamePkg) + viaHelper,
       "telvar-install-agent: package name \"not-the-agent\" is not an agent package"},
      {"swapped after the plugin's own check",
       fmt::format(fmt::runtime(place), goodPkg) + ownCheck + " && cp " + unsignedPkg + " " + packageFile() + " && " +
           viaHelper,
       "telvar-install-agent: package signature is not valid for the agent key"},
      {"the package tool on the plugin's file, as the policy used to allow",
       fmt::format(fmt::runtime(place), unsignedPkg) +
           (rpmFamily() ? "sudo -n /usr/bin/dnf --disablerepo=* install -y " + packageFile()
                        : "sudo -n /usr/bin/apt --allow-downgrades install -o Dpkg::Options::=--force-confold -y " +
                              packageFile()),
       "sudo: a password is required"},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.label);
    auto r = asPlugin(a.script);
    std::cout << fmt::format("[attack] {}: exit status {}: {}", a.label, r.exitStatus,
                             telvar::base::TrimSpace(r.err + r.out))
              << "\n";
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_THAT(r.err, HasSubstr(a.refusal)) << r.out;
  }
  // The plugin's own check alone would have taken the other key's package.
  auto own = asPlugin(fmt::format(fmt::runtime(place), otherKeyPkg) + ownCheck);
  EXPECT_EQ(own.exitStatus, 0) << own.out << own.err;
  ASSERT_TRUE(asPlugin("rm -f " + packageFile()).exitStatus == 0);

  EXPECT_EQ(installed("telvar-agent"), before);
  EXPECT_EQ(installed("not-the-agent"), "");
  EXPECT_EQ(sh("ls /root/attack-* 2>/dev/null || true"), "") << "an install script ran as root";
  EXPECT_EQ(sh("ls -d /var/tmp/telvar-install-agent.* 2>/dev/null || true"), "") << "a staged copy was left";

  // A root process the plugin's user may not signal: neither directly nor
  // through sudo.
  ASSERT_TRUE(instance_->Out("systemd-run --quiet --unit=telvar-victim /bin/sleep 600").has_value());
  std::string victim = sh("systemctl show -p MainPID --value telvar-victim");
  for (const std::string& script : {"/usr/bin/kill -15 " + victim, "sudo -n /usr/bin/kill -15 " + victim,
                                    "sudo -n /usr/bin/kill '-15 " + victim + "'"}) {
    auto r = asPlugin(script);
    std::cout << fmt::format("[attack] {}: exit status {}: {}", script, r.exitStatus,
                             telvar::base::TrimSpace(r.err + r.out))
              << "\n";
    EXPECT_NE(r.exitStatus, 0) << script;
  }
  EXPECT_EQ(unitState("telvar-victim"), "active");
  ASSERT_TRUE(instance_->Out("systemctl stop telvar-victim").has_value());
  // The refusals above are the test's own, not the plugin's.
  since_ = nowSeconds();
}

// A lower version only happens when the version file gives no reason to keep
// the newer one. The install command itself downgrades: dnf installs a lower
// local package as a downgrade (so its "Nothing to do" branch is not taken),
// and apt is allowed to downgrade.
TEST_F(InstanceTest, DowngradeInOneCliPass) {
  ASSERT_EQ(installed("telvar-agent"), "1.1.0");
  publish("stable");
  ASSERT_TRUE(instance_->Out(fmt::format("rm -f {}/agent-version", kWork)).has_value());

  std::string log = cliPass();
  EXPECT_THAT(log, HasSubstr(kPassDone));
  EXPECT_EQ(installed("telvar-agent"), "1.0.0");
  EXPECT_EQ(versionFile(), "1.0.0");
  EXPECT_THAT(log, Not(HasSubstr("start installing Telvar agent as a downgrade")));
  std::string sudo = sudoSince(since_);
  EXPECT_THAT(sudo, HasSubstr(helperInstall()));
  EXPECT_THAT(log, HasSubstr(rpmFamily() ? "Downgrading:" : "The following packages will be DOWNGRADED"));
  // CLI mode stops the agent when interrupted.
  EXPECT_NE(unitState(kService), "active");
}

// The package on the machine already has the target version: with the
// version file gone the package tools' own answers decide to skip the
// install and the file is written again; with the file in place the pass
// does not touch the package at all. Both passes start the agent.
TEST_F(InstanceTest, SameVersionLeftAlone) {
  ASSERT_EQ(installed("telvar-agent"), "1.0.0");
  ASSERT_TRUE(instance_->Out(fmt::format("rm -f {}/agent-version", kWork)).has_value());
  std::string log = cliPass();
  EXPECT_THAT(log, HasSubstr("current installed version of the package is: 1.0.0"));
  EXPECT_THAT(log, HasSubstr("version being installed is: 1.0.0"));
  EXPECT_THAT(log, HasSubstr("installed version is same as new version, skip installation"));
  EXPECT_THAT(log, HasSubstr("Successfully start agent"));
  EXPECT_EQ(versionFile(), "1.0.0");

  log = cliPass();
  EXPECT_THAT(log, HasSubstr("no update for Telvar agent. Skip installation"));
  EXPECT_THAT(log, HasSubstr(kPassDone));
  EXPECT_THAT(sudoSince(since_), Not(HasSubstr("-y " + packageFile())));
  EXPECT_EQ(installed("telvar-agent"), "1.0.0");
}

// The instance moves to a FIPS realm and a change is due: the standard
// variant goes and telvar-agent-fips comes in its place (rpm removes the
// other variant first; apt replaces it through the package's conflict).
TEST_F(InstanceTest, FipsVariantSwap) {
  size_t requested = requests().size();
  setRealm("qx2");
  ASSERT_TRUE(instance_->Out(fmt::format("rm -f {}/agent-version", kWork)).has_value());
  std::string log = cliPass();
  setRealm("qx1");

  EXPECT_THAT(log, HasSubstr(kPassDone));
  EXPECT_THAT(packageRequestsSince(requested),
              HasSubstr(fmt::format("/n/ns-other/b/telvar-agent-bucket/o/telvar-agent-{}-fips-1.0.0.{} -> 200",
                                    osVersion(), gFamily)));
  EXPECT_EQ(installed("telvar-agent-fips"), "1.0.0");
  EXPECT_EQ(installed("telvar-agent"), "");
  if (rpmFamily()) {
    EXPECT_THAT(log, HasSubstr("Uninstalling the non-fips agent in the qx2 realm"));
    EXPECT_THAT(sudoSince(since_), HasSubstr("/usr/bin/rpm -e telvar-agent-1.0.0-1.x86_64"));
  }
  EXPECT_THAT(log, HasSubstr("Successfully start agent"));
}

// A unit whose ExecStop hangs past the 30-second deadline: the plugin ends
// the real sudo's process group, finds the unit deactivating, terminates the
// processes listed in the real control-group file, and stops a second time.
TEST_F(InstanceTest, StopLadderOnAHangingUnit) {
  ASSERT_TRUE(instance_
                  ->Out("mkdir -p /etc/systemd/system/telvar-agent.service.d && "
                        "printf '[Service]\\nExecStop=/bin/sleep 45\\n' "
                        ">/etc/systemd/system/telvar-agent.service.d/hang.conf && systemctl daemon-reload")
                  .has_value());
  size_t mark = logSize();
  hostSince_ = nowSeconds();
  startHost();
  waitFor(
      "the agent running", [] { return agentRunning(); }, 180);
  std::string controlGroup = sh("systemctl show -p ControlGroup --value telvar-agent.service");
  std::string processes = sh("cat /sys/fs/cgroup/systemd" + controlGroup + "/cgroup.procs");

  interrupt(hostUnit_, 240);
  std::string log = logSince(mark);
  std::string cgroupFile = "/sys/fs/cgroup/systemd/system.slice/telvar-agent.service/cgroup.procs";
  EXPECT_THAT(log, HasSubstr("The command /usr/bin/sudo was inerrupted with:"));
  EXPECT_THAT(log, HasSubstr("Killing the process group -"));
  EXPECT_THAT(log, HasSubstr("Command /usr/bin/sudo completed with error"));
  EXPECT_THAT(log, HasSubstr("The service is in the state deactivating"));
  EXPECT_THAT(log, HasSubstr("Checking the cgroup file " + cgroupFile + " for processes in the group"));
  for (const auto& pid : telvar::base::Split(processes, "\n")) {
    if (!pid.empty()) {
      EXPECT_THAT(log, HasSubstr("Sending a SIGTERM to " + pid));
    }
  }
  // The agent's processes are root's: systemd signals them for the plugin.
  EXPECT_THAT(log, HasSubstr("The signal call expectedly failed, sending the signal via sudo."));
  EXPECT_THAT(sudoSince(since_), HasSubstr("/usr/bin/systemctl kill -s SIGTERM --kill-who=all telvar-agent.service"));
  EXPECT_THAT(sudoSince(since_), Not(HasSubstr("/usr/bin/kill")));
  EXPECT_THAT(log, HasSubstr("Sending a second stop"));
  EXPECT_THAT(hostOutput(), HasSubstr("plugin ended: exit status 0"));
  EXPECT_NE(unitState(kService), "active");
  EXPECT_NE(unitState(kService), "deactivating");
  EXPECT_EQ(sh("cat " + cgroupFile + " 2>/dev/null || true"), "");

  ASSERT_TRUE(instance_
                  ->Out("rm -rf /etc/systemd/system/telvar-agent.service.d && systemctl daemon-reload && "
                        "systemctl reset-failed telvar-agent.service || true")
                  .has_value());
}

// --- interrupted and contended passes ---------------------------------------

// Another process holds the package database for longer than a pass: on deb
// a frontend's lock on /var/lib/dpkg/lock-frontend (as apt and unattended
// upgrades take it), on rpm dnf's own locks (as an operator's dnf holds
// them). A transient unit, so that it is stopped whole.
std::string holdPackageDatabase(telvar::testsupport::Instance& instance, const std::string& unit) {
  std::string holder =
      rpmFamily() ? "/usr/bin/python3 -c \"import dnf.lock, time; [l.__enter__() for l in "
                    "(dnf.lock.build_metadata_lock('/var/cache/dnf', False), dnf.lock.build_rpmdb_lock('/var/lib/dnf', "
                    "False))]; time.sleep(3600)\""
                  : "/usr/bin/perl -MFcntl -e 'open(my $f, \">>\", \"/var/lib/dpkg/lock-frontend\") or die; "
                    "fcntl($f, F_SETLKW, pack(\"s s x4 q q l x4\", F_WRLCK, SEEK_SET, 0, 0, 0)) or die \"lock: $!\"; "
                    "sleep 3600'";
  auto r = instance.Out(
      fmt::format("systemd-run --quiet --unit={} {} && sleep 2 && systemctl is-active {}", unit, holder, unit));
  return r ? "" : r.error().message();
}

// What a pass may leave behind: staged copies under /var/tmp, downloads and
// documents in the working folder; and whether the package database is sound.
std::string leftBehind(telvar::testsupport::Instance& instance) {
  return telvar::base::TrimSpace(
      instance.Sh(fmt::format("ls -d /var/tmp/telvar-install-agent.* {}/temp-* 2>/dev/null || true", kWork)).out);
}
std::string databaseComplaints(telvar::testsupport::Instance& instance) {
  return telvar::base::TrimSpace(
      instance.Sh(rpmFamily() ? "for p in $(rpm -qa 'telvar-agent*'); do rpm -V $p; done 2>&1" : "dpkg --audit 2>&1")
          .out);
}

// A pass meets a package database that another process holds: it ends within
// the tool's own bound (apt waits 60 seconds, dnf gives up at once) instead
// of waiting without end, changes nothing and leaves nothing; once the lock
// is free the next pass installs the wanted version.
TEST_F(InstanceTest, AHeldPackageDatabaseFailsThePassInBoundedTimeAndTheNextOneConverges) {
  publish("canary");
  ASSERT_TRUE(instance_->Out(fmt::format("rm -f {}/agent-version", kWork)).has_value());
  // (On rpm the pass first removes the FIPS variant that the realm does not
  // want, with rpm itself; only the install meets the held lock.)
  const std::string before = describe("telvar-agent");
  std::string holder = newUnit("telvar-lock");
  size_t mark = logSize();
  std::string unit = cliWithDatabaseHeld(holder, mark);
  auto t0 = std::chrono::steady_clock::now();
  waitFor(
      "the pass to end",
      [&] {
        std::string log = logSince(mark);
        return log.find(kPassDone) != std::string::npos || log.find(kPassFailed) != std::string::npos;
      },
      300);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  interrupt(unit, 60);
  std::string log = logSince(mark);
  EXPECT_THAT(log, HasSubstr(kPassFailed));
  EXPECT_THAT(log, HasSubstr(rpmFamily() ? "already locked by"
                                         : "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), "
                                           "is another process using it?"));
  EXPECT_LE(took, rpmFamily() ? 60 : 120);
  EXPECT_EQ(describe("telvar-agent"), before);
  EXPECT_EQ(leftBehind(*instance_), "");
  EXPECT_EQ(databaseComplaints(*instance_), "");
  std::cout << fmt::format("[matrix] {} | package database held | pass failed in {:.0f}s | left: {:?}\n", gInstance,
                           took, leftBehind(*instance_));

  ASSERT_TRUE(instance_->Out("systemctl stop " + holder).has_value());
  t0 = std::chrono::steady_clock::now();
  log = cliPass();
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_THAT(log, HasSubstr(kPassDone));
  EXPECT_EQ(installed("telvar-agent"), "1.1.0");
  EXPECT_EQ(versionFile(), "1.1.0");
  EXPECT_EQ(leftBehind(*instance_), "");
  EXPECT_EQ(databaseComplaints(*instance_), "");
  std::cout << fmt::format("[matrix] {} | lock free again | next pass installed 1.1.0 in {:.0f}s | left: {:?}\n",
                           gInstance, took, leftBehind(*instance_));
}

// While apt waits for the lock another process holds (the package tool has
// started, nothing is changed yet), the host signals the plugin's whole
// process group: the helper passes SIGTERM on to apt (in a group of its
// own), waits for it and removes its staged copy. Then the helper alone is
// killed outright while apt waits: apt, in its own group, keeps the copy
// locked until it gives up on the lock; the copy is left, and the next
// pass's helper removes it before it installs.
TEST_F(InstanceTest, SignalledOrKilledWhileThePackageToolRunsTheNextPassesConverge) {
  if (rpmFamily()) GTEST_SKIP() << "dnf and rpm give up on a held lock at once: no tool to catch waiting";
  auto toolAndCopy = [] {
    return instance_->Sh("pgrep -f '^/usr/bin/apt --allow-downgrades'").exitStatus == 0 &&
           !telvar::base::TrimSpace(instance_->Sh("ls -d /var/tmp/telvar-install-agent.* 2>/dev/null").out).empty();
  };
  // systemd would end whatever the plugin leaves in its unit when the plugin
  // ends: here only the plugin's own signals and the helper's count.
  const std::string onlyThePlugin = "-p KillMode=process ";
  auto nothingRuns = [] {
    return instance_->Sh("pgrep -f '^/usr/libexec/telvar/telvar-install-agent|^/usr/bin/apt --allow-downgrades'")
               .exitStatus == 1;
  };

  // The process group, SIGTERM.
  publish("stable");
  ASSERT_TRUE(instance_->Out(fmt::format("rm -f {}/agent-version", kWork)).has_value());
  const std::string before = describe("telvar-agent");
  std::string holder = newUnit("telvar-lock");
  std::string unit = cliWithDatabaseHeld(holder, logSize(), onlyThePlugin);
  waitFor("apt waiting for the lock on the staged copy", toolAndCopy, 120);
  std::string copy = sh("ls -d /var/tmp/telvar-install-agent.*");
  std::string group = sh("ps -o pgid= -p $(systemctl show -p MainPID --value " + unit + ")");
  std::cout << "[matrix] the plugin's process group " << group << ":\n"
            << sh("ps -eo pid,pgid,user,args | awk '$2 == " + group + " || /apt --allow/' | grep -v awk") << "\n";
  auto t0 = std::chrono::steady_clock::now();
  auto sent = instance_->Out("/bin/kill -s TERM -- -" + group);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  waitFor("the helper and apt to end", nothingRuns, 30);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  waitFor(
      unit + " to end", [&] { return unitGone(unit); }, 30);
  // The plugin itself ended on the signal: its download stays until its
  // next pass; the helper's copy is gone.
  EXPECT_EQ(leftBehind(*instance_), packageFile()) << "staged copy was " << copy;
  EXPECT_EQ(describe("telvar-agent"), before);
  EXPECT_EQ(databaseComplaints(*instance_), "");
  std::cout << fmt::format(
      "[matrix] {} | plugin's process group SIGTERM while apt waits | helper and apt gone {:.1f}s later | left: "
      "{:?}\n",
      gInstance, took, leftBehind(*instance_));
  ASSERT_TRUE(instance_->Out("systemctl stop " + holder).has_value());
  std::string log = cliPass();
  EXPECT_THAT(log, HasSubstr(kPassDone));
  EXPECT_EQ(installed("telvar-agent"), "1.0.0");
  EXPECT_EQ(versionFile(), "1.0.0");
  EXPECT_EQ(leftBehind(*instance_), "");
  EXPECT_EQ(databaseComplaints(*instance_), "");

  // The helper alone, SIGKILL.
  publish("canary");
  ASSERT_TRUE(instance_->Out(fmt::format("rm -f {}/agent-version", kWork)).has_value());
  holder = newUnit("telvar-lock");
  size_t mark = logSize();
  unit = cliWithDatabaseHeld(holder, mark, onlyThePlugin);
  waitFor("apt waiting for the lock on the staged copy", toolAndCopy, 120);
  copy = sh("ls -d /var/tmp/telvar-install-agent.*");
  std::string helper = sh("pgrep -f '^/usr/libexec/telvar/telvar-install-agent'");
  auto t0Kill = std::chrono::steady_clock::now();
  ASSERT_TRUE(instance_->Out("kill -KILL " + helper).has_value());
  // apt, in a group of its own, goes on waiting with the copy locked; the
  // plugin's pass ends when apt does (it reads apt's output to its end).
  waitFor(
      "the failed pass", [&] { return logSince(mark).find(kPassFailed) != std::string::npos; }, 120);
  double passEnded = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0Kill).count();
  interrupt(unit, 60);
  EXPECT_TRUE(nothingRuns());
  EXPECT_EQ(sh("ls -d /var/tmp/telvar-install-agent.*"), copy) << "before the next install: the killed run's copy";
  EXPECT_EQ(describe("telvar-agent"), "telvar-agent 1.0.0");
  EXPECT_EQ(databaseComplaints(*instance_), "");
  ASSERT_TRUE(instance_->Out("systemctl stop " + holder).has_value());
  // The next pass installs, and its helper removes the copy first.
  log = cliPass();
  EXPECT_THAT(log, HasSubstr(kPassDone));
  EXPECT_THAT(log, HasSubstr("telvar-install-agent: removed " + copy + ", left by an earlier run that did not finish"));
  EXPECT_EQ(installed("telvar-agent"), "1.1.0");
  EXPECT_EQ(versionFile(), "1.1.0");
  EXPECT_EQ(leftBehind(*instance_), "");
  EXPECT_EQ(databaseComplaints(*instance_), "");
  std::cout << fmt::format(
      "[matrix] {} | helper SIGKILL while apt waits | pass failed {:.0f}s later, when apt gave up on the lock; its "
      "copy left until the next pass, which installed 1.1.0 and removed it | left: {:?}\n",
      gInstance, passEnded, leftBehind(*instance_));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string kind = argc == 2 ? argv[1] : "";
  if (kind != "rpm" && kind != "deb" && kind != "deb11") {
    std::cerr << "usage: instance_test [gtest options] rpm|deb|deb11\n";
    return 2;
  }
  gInstance = kind;
  gFamily = kind == "rpm" ? "rpm" : "deb";
  return RUN_ALL_TESTS();
}
