/*
 * Checks how an installer is built for each operating system and what one pass then does, with
 * machine, cloud, clock and commands all faked. The first two tests cover the free functions for
 * names and version numbers, and the rest go through World, whose build() hands its fakes to
 * newTelvarAgentInstaller. Tests arrange the fakes and settings first, build next, and then
 * compare the profile, the commands run, the log lines and the store's requests. Tables run their
 * rows in one loop under SCOPED_TRACE, so a failure names its row.
 */
#include "plugins/telvar/installer.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/installer_fixture_test.h"
#include "tests/support/fake_cloud_clients.h"
#include "tests/support/fake_machine.h"
#include "tests/support/fake_process_runner.h"

namespace telvar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::FakeCloudClients;
using testsupport::FakeMachine;

// Both checks match the whole name with letter case ignored: "CentOS" alone is refused although
// "CentOS Linux" is accepted, and a trailing space is enough to miss. "Windows" followed by a long
// s fails because folding keeps that extra letter.
TEST(SupportedOS, Names) {
  struct Case {
    std::string name;
    // Expected from isSupportedLinuxOS; the Windows rows are the ones where it differs from the
    // wider isSupportedOS.
    bool linux;
    bool any;
  };
  const std::vector<Case> cases = {
      {"Vexlin Linux Server", true, true},
      {"CentOS Linux", true, true},
      {"CENTOS LINUX", true, true},
      {"Ubuntu", true, true},
      {"ubuntu", true, true},
      {"Debian GNU/Linux", true, true},
      {"Windows", false, true},
      {"wINDOWS", false, true},
      {"CentOS", false, false},
      {"linux", false, false},
      {"Ubuntu ", false, false},
      {"", false, false},
      // Simple case folding maps the long s onto s.
      {"Vexlin Linux \xC5\xBF"
       "erver",
       true, true},
      {"Windows\xC5\xBF", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSupportedLinuxOS(c.name), c.linux);
    EXPECT_EQ(isSupportedOS(c.name), c.any);
  }
}

// The text is read as a number and cut toward zero, so "22.04" gives "22", "1e1" gives "10" and
// "-0.5" gives "0". For Windows the first number inside the text counts, so "Server 2016 or 2019"
// gives "2016".
TEST(GetVersionNumber, Table) {
  struct Case {
    std::string os;
    std::string text;
    std::string want;  // empty: an error
    // The complete message, compared only when want is empty.
    std::string error;
  };
  // Surrounding blanks are not trimmed: " 20.04" and "20.04\n" are errors. The message repeats the
  // text raw in its outer part and escaped inside the quotes, which is why the newline row is
  // spelled in two ways. "inf" and "1e30" are refused as out of range, not as bad syntax.
  const std::vector<Case> cases = {
      {"Ubuntu", "22.04", "22", ""},
      {"Ubuntu", "20.04", "20", ""},
      {"CentOS Linux", "8.10", "8", ""},
      {"CentOS Linux", "7", "7", ""},
      {"Vexlin Linux Server", "8.6", "8", ""},
      {"ubuntu", "1e1", "10", ""},
      {"Debian GNU/Linux", "-0.5", "0", ""},
      {"Windows", "Windows Server 2019 Datacenter", "2019", ""},
      {"Windows", "Server 2016 or 2019", "2016", ""},
      {"windows", "2022", "2022", ""},
      {"Windows", "10.0", "10", ""},
      {"Ubuntu", "Unknown", "", "os version Unknown is not number, err: [parsing \"Unknown\": invalid syntax]"},
      {"Ubuntu", " 20.04", "", "os version  20.04 is not number, err: [parsing \" 20.04\": invalid syntax]"},
      {"Ubuntu", "20.04\n", "", "os version 20.04\n is not number, err: [parsing \"20.04\\n\": invalid syntax]"},
      {"Ubuntu", "", "", "os version  is not number, err: [parsing \"\": invalid syntax]"},
      {"Ubuntu", "inf", "", "os version inf is not number, err: [parsing \"inf\": value out of range]"},
      {"Ubuntu", "1e30", "", "os version 1e30 is not number, err: [parsing \"1e30\": value out of range]"},
      {"Windows", "Windows Server", "",
       "os version Windows Server is not number, err: [parsing \"Windows Server\": invalid syntax]"},
      {"CentOS", "7", "", "failed to get version number for unsupported os CentOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " / " + c.text);
    auto got = getVersionNumber(c.os, c.text);
    if (c.want.empty()) {
      // An ASSERT that fails leaves the whole test, skipping the later rows, but it keeps error()
      // from being read on a success; the other branch guards *got in the same way.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// What construction fixes for one system.
struct Profile {
  // The general number, such as "8" for "8.6", not the text given to build().
  std::string osVersion;
  FamilyProfile files;
};

// Compares field by field with EXPECT, so one run reports every mismatch by name. A field added to
// FamilyProfile goes unchecked until it gets a line here.
void expectProfile(const TelvarAgentInstaller& in, const Profile& p) {
  EXPECT_EQ(in.platform().osVersion, p.osVersion);
  // The extension is held both by the platform, used for targeting, and by the family's profile;
  // both are compared with the same expected value so that they cannot drift apart.
  EXPECT_EQ(in.platform().packageExtension, p.files.packageExtension);
  const FamilyProfile& got = in.family().profile();
  EXPECT_EQ(got.cacheDir, p.files.cacheDir);
  EXPECT_EQ(got.cachePackageFile, p.files.cachePackageFile);
  EXPECT_EQ(got.versionFile, p.files.versionFile);
  EXPECT_EQ(got.cacheVersionInfoFile, p.files.cacheVersionInfoFile);
  EXPECT_EQ(got.versionInfoBucketOverrideFile, p.files.versionInfoBucketOverrideFile);
  EXPECT_EQ(got.packageExtension, p.files.packageExtension);
  EXPECT_EQ(got.sigVerificationCmd.program, p.files.sigVerificationCmd.program);
  EXPECT_EQ(got.sigVerificationCmd.args, p.files.sigVerificationCmd.args);
  EXPECT_EQ(got.sigVerificationCmd.extraEnv, p.files.sigVerificationCmd.extraEnv);
  EXPECT_EQ(got.sigVerMessage, p.files.sigVerMessage);
}

// A host, its cloud and a configuration to build installers from.
struct World {
  FakeMachine host;
  FakeCloudClients cloud;
  Config config;
  // The installer is given this by reference and the config by pointer, so a World has to outlive
  // what it builds.
  StatusFields status;

  // Leaves the options at their defaults, so machine preparation is on and its commands reach the
  // fake runner. The environment is passed by value: change host.env before this call, as later
  // changes do not reach the installer.
  base::Result<std::unique_ptr<TelvarAgentInstaller>> build(const std::string& os, const std::string& version) {
    return newTelvarAgentInstaller(os, version, config, cloud.Clients(), host.env, status);
  }
  std::string work(const std::string& name) { return host.env.paths.workDir + "/" + name; }
  // The values are positional and follow the declaration order of FamilyProfile; most are strings,
  // so swapping two still compiles. The package path appears twice because the signature command
  // must check the very file that the download writes.
  Profile rpm(const std::string& version) {
    return {version,
            {host.env.paths.workDir, work("temp-telvar.rpm"), work("agent-version"), work("temp-version-info.yml"),
             work("version_info_bucket_override"), ".rpm",
             CommandTemplate{"/bin/rpm", {"-Kv", work("temp-telvar.rpm")}, {}}, "Signature"}};
  }
  // Unlike the rpm check, this one runs through sudo and carries its own environment entry, which
  // expectProfile compares as extraEnv.
  Profile deb(const std::string& version) {
    return {version,
            {host.env.paths.workDir, work("temp-telvar.deb"), work("agent-version"), work("temp-version-info.yml"),
             work("version_info_bucket_override"), ".deb",
             CommandTemplate{"/usr/bin/sudo",
                             {"/usr/bin/dpkg-sig", "--verify", work("temp-telvar.deb")},
                             {"DEBIAN_FRONTEND=noninteractive"}},
             "GOODSIG"}};
  }
  // Takes the directory as an argument because the Windows paths do not follow the host's workDir.
  // The last argument starts with a space before the pipe, and the comparison is exact, so that
  // space counts.
  static Profile windows(const std::string& version, const std::string& dir) {
    return {version,
            {dir, dir + "\\temp-telvar.msi", dir + "\\agent-version", dir + "\\temp-version-info.yml",
             dir + "\\version_info_bucket_override", ".msi",
             CommandTemplate{"PowerShell",
                             {"Get-AuthenticodeSignature", "-FilePath", dir + "\\temp-telvar.msi",
                              " | Select-Object -Property Status"},
                             {}},
             "Valid"}};
  }
};

// Inheriting World lets test bodies name host, cloud and config directly, and GoogleTest makes a
// new fixture for each test, so nothing scripted carries over.
struct InstallerTest : ::testing::Test, World {};

// Expected for the "2016" and "10" rows; "2019" and "2022" expect the service profile directory
// below.
const std::string kUsersDir = "C:\\Users\\CRVTELVAR\\AppData\\Local\\Corvane\\plugins\\telvar";
const std::string kServiceDir = "C:\\Windows\\ServiceProfiles\\CRVTELVAR\\AppData\\Local\\Corvane\\plugins\\telvar";

TEST_F(InstallerTest, ProfilePerOperatingSystem) {
  const std::string key7 = host.env.paths.gpgKeyCentos7;
  const std::string key8 = host.env.paths.gpgKeyCentos8;
  // Order matters, since the list is compared element by element: key import, package list update,
  // then the tool. The Ubuntu and Debian rows all import the key8 file, whatever their version.
  const std::vector<std::string> debPrep = {
      "/usr/bin/sudo /usr/bin/gpg --import " + key8,
      "/usr/bin/sudo apt update",
      "/usr/bin/sudo apt install -o Dpkg::Options::=--force-confold -y dpkg-sig",
  };
  struct Case {
    std::string os;
    std::string version;
    Profile profile;
    // The full list of commands in order; empty means that building must run none, as for Vexlin
    // and Windows.
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"Vexlin Linux Server", "8.6", rpm("8"), {}},
      {"CentOS Linux", "7", rpm("7"), {"/usr/bin/sudo -n /bin/rpm --import " + key7}},
      {"centos linux", "8.10", rpm("8"), {"/usr/bin/sudo -n /bin/rpm --import " + key8}},
      {"Ubuntu", "22.04", deb("22"), debPrep},
      {"ubuntu", "20.04", deb("20"), debPrep},
      {"Debian GNU/Linux", "12", deb("12"), debPrep},
      {"Windows", "Windows Server 2019 Datacenter", windows("2019", kServiceDir), {}},
      {"Windows", "Windows Server 2022 Standard", windows("2022", kServiceDir), {}},
      {"Windows", "Windows Server 2016", windows("2016", kUsersDir), {}},
      {"WINDOWS", "10.0", windows("10", kUsersDir), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " / " + c.version);
    // A new runner per row keeps Lines() to that row's commands. It has to be put into host.env
    // before build(), which copies the environment.
    testsupport::FakeProcessRunner runner;
    host.env.runner = &runner;
    auto got = build(c.os, c.version);
    ASSERT_TRUE(got) << got.error().message();
    const TelvarAgentInstaller& in = **got;
    // The name keeps the letter case it was given, "centos linux" included, because it serves as
    // the key into the rollout document.
    EXPECT_EQ(in.platform().osName, c.os);
    expectProfile(in, c.profile);
    EXPECT_THAT(runner.Lines(), ElementsAreArray(c.commands));
    for (const auto& call : runner.Calls()) {
      EXPECT_EQ(call.capture, base::Capture::Combined);
      // Case is folded for Ubuntu because the table spells it both ways; Debian appears in one
      // spelling only.
      if (base::EqualFold(c.os, "ubuntu") || c.os == "Debian GNU/Linux") {
        EXPECT_THAT(call.extraEnv, ElementsAre("DEBIAN_FRONTEND=noninteractive"));
      } else {
        EXPECT_THAT(call.extraEnv, IsEmpty());
      }
    }
    // Building does not read the rollout document; it stays empty until getRemoteTelvarAgentInfoV2
    // runs.
    EXPECT_TRUE(in.versionInfoV2().versionInfoComposite.empty());
  }
}

// The installer works with the clients and configuration it was built from.
TEST_F(InstallerTest, PassesUseTheCloudClientsAndConfig) {
  // The pass writes the downloaded document into the working directory, so it must exist first.
  fs::create_directories(host.env.paths.workDir);
  // Without jitter the recorded wait is exactly the configured seven seconds, which the check on
  // Sleeps() relies on.
  config.downloadJitter = "0s";
  config.downloadInitialDelay = "7s";
  cloud.provider->tenancy = "qrn.tenancy.selected";
  // This realm sends the document read to the other realm's namespace and puts "-fips" into the
  // package name.
  cloud.metadata->doc.regionInfo = instancemetadata::RegionInfo{"qx2", "", "", ""};
  // Version 2.0.0 is offered only to the listed tenancy, and the stable version is 1.0.0, so
  // getting 2.0.0 proves that the provider's tenancy was used.
  cloud.storage->Put(host.env.settings.otherRealmNamespace, "telvar-agent-config", "versionInfoV2.yml",
                     "versionInfoComposite:\n  Ubuntu:\n    prefix: u-\n    stableVersion: 1.0.0\n"
                     "    postStableVersionComposite:\n      default:\n        - agentVersion: 2.0.0\n"
                     "          targetQRNInfo:\n            tenancyQRNList: [qrn.tenancy.selected]\n");
  auto built = build("Ubuntu", "22.04");
  ASSERT_TRUE(built) << built.error().message();
  TelvarAgentInstaller& in = **built;

  auto info = in.getRemoteTelvarAgentInfoV2();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->version, "2.0.0");  // the provider's tenancy selected the entry
  // The platform, the metadata's realm and the build's architecture.
  EXPECT_EQ(info->packageName, ObjectNameOfThisBuild("u-22-fips-2.0.0.deb"));
  EXPECT_EQ(in.versionInfoV2().versionInfoComposite.size(), 1u);

  // Only the document was put into the store, so the package download fails and the install with
  // it. The failure is wanted: the wait and the requested object name have been recorded by then.
  EXPECT_FALSE(in.installTelvarAgent(*info, false));
  EXPECT_THAT(host.clock.Sleeps(), ::testing::Contains(std::chrono::seconds(7)));  // the configured delay
  // Request 0 is the document and request 1 the package. The count is asserted so that indexing
  // below stays in range.
  ASSERT_EQ(cloud.storage->requests.size(), 3u);
  EXPECT_EQ(std::get<2>(cloud.storage->requests[1]), ObjectNameOfThisBuild("u-22-fips-2.0.0.deb"));
}

TEST_F(InstallerTest, StepsInOrder) {
  // Must exist before build() to catch the first line. ElementsAre wants the whole list, so a new
  // log message during construction needs an entry here.
  logger::Capture log;
  ASSERT_TRUE(build("Vexlin Linux Server", "8.6"));
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("start initializing Telvar agent installer", "start initializing object storage client",
                  "finish initializing object storage client",
                  "get general version number 8 for os Vexlin Linux Server", "start configuring os specific info",
                  "finish configuring os specific info", "finish initializing Telvar agent installer"));
}

TEST_F(InstallerTest, WindowsLogsItsVersion) {
  logger::Capture log;
  ASSERT_TRUE(build("Windows", "Windows Server 2019 Datacenter"));
  // The log carries the number taken from the text, not the full product name.
  EXPECT_TRUE(log.Contains("Windows version: 2019"));
}

// Each row breaks one step of construction and checks two texts: the error handed to the caller
// and the line logged, which often wraps that error once more.
TEST_F(InstallerTest, ConstructionFailures) {
  struct Case {
    std::string label;
    // Runs on the row's own World before build(), not on the fixture.
    std::function<void(World&)> arrange;
    std::string os;
    std::string version;
    std::string error;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"unknown version", [](World&) {}, "Ubuntu", "Unknown",
       "os version Unknown is not number, err: [parsing \"Unknown\": invalid syntax]",
       "failed to get general os version number, err: [os version Unknown is not number, err: [parsing "
       "\"Unknown\": invalid syntax]]"},
      {"unsupported name", [](World&) {}, "CentOS", "7", "failed to get version number for unsupported os CentOS",
       "failed to get general os version number, err: [failed to get version number for unsupported os CentOS]"},
      {"no configuration provider", [](World& t) { t.cloud.providerError = base::Error("no identity"); }, "Ubuntu",
       "22.04", "failed to get configuration provider, err: [no identity]",
       "failed to get configuration provider, err: [no identity]"},
      {"no object storage client", [](World& t) { t.cloud.storageError = base::Error("bad token"); }, "Ubuntu", "22.04",
       "failed to initialize object storage client, err: [bad token]",
       "failed to initialize object storage client, err: [bad token]"},
      {"key import fails",
       [](World& t) {
         // Scripted by the command's leading words; "-n" singles out the rpm key import. The
         // output "no key" does not show up in the expected error, which carries just the exit
         // status.
         t.host.runner.On({"/usr/bin/sudo", "-n"}, testsupport::FakeProcessRunner::ExitStatus(1, "no key"));
       },
       "CentOS Linux", "7", "failed to import gpg pub key, err: [exit status 1]",
       "failed to import gpg pub key, err: [failed to import gpg pub key, err: [exit status 1]]"},
      {"gpg import fails",
       [](World& t) {
         t.host.runner.On({"/usr/bin/sudo", "/usr/bin/gpg"}, testsupport::FakeProcessRunner::ExitStatus(2));
       },
       "Ubuntu", "22.04", "failed to import gpg pub key, err: [exit status 2]",
       "failed to import gpg pub key, err: [failed to import gpg pub key, err: [exit status 2]]"},
      {"apt update fails",
       [](World& t) {
         t.host.runner.On({"/usr/bin/sudo", "apt", "update"},
                          testsupport::FakeProcessRunner::ExitStatus(100, "E: offline"));
       },
       "Ubuntu", "22.04", "failed to update apt, err: [exit status 100]",
       "failed to update apt, err: [failed to update apt, err: [exit status 100]]"},
      {"dpkg-sig install fails",
       [](World& t) {
         // Reached only after the key import and the apt update, which are left unscripted here
         // and succeed.
         t.host.runner.On({"/usr/bin/sudo", "apt", "install"}, testsupport::FakeProcessRunner::ExitStatus(100));
       },
       "Debian GNU/Linux", "12", "failed to install dpkg-sig, err: [exit status 100]",
       "failed to install dpkg-sig, err: [failed to install dpkg-sig, err: [exit status 100]]"},
      {"metadata unreadable", [](World& t) { t.cloud.metadata->failure = base::Error("connection refused"); },
       "Vexlin Linux Server", "8", "connection refused",
       "failed to configure object storage client, err: [connection refused]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh World per row, so one row's scripted failure cannot leak into the next.
    World t;
    c.arrange(t);
    logger::Capture log;
    auto got = t.build(c.os, c.version);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(log.Contains(c.logged));
    // The closing message must be missing, which shows that construction stopped at the failed
    // step.
    EXPECT_FALSE(log.Contains("finish initializing Telvar agent installer"));
  }
}

// Preparation ends at the first failing command: the key import and the update were run, but the
// dpkg-sig install never was.
TEST_F(InstallerTest, FailedAptUpdateStopsPreparation) {
  host.runner.On({"/usr/bin/sudo", "apt", "update"}, testsupport::FakeProcessRunner::ExitStatus(100));
  ASSERT_FALSE(build("Ubuntu", "22.04"));
  EXPECT_THAT(host.runner.Lines(), ElementsAre("/usr/bin/sudo /usr/bin/gpg --import " + host.env.paths.gpgKeyCentos8,
                                               "/usr/bin/sudo apt update"));
}

TEST_F(InstallerTest, MissingMetadataClient) {
  CloudClients clients = cloud.Clients();
  // An empty std::function throws when called, so the builder has to test for it first to return
  // this error.
  clients.newMetadataClient = nullptr;
  // Calls the builder directly because World::build() takes its clients unchanged from the cloud.
  auto got = newTelvarAgentInstaller("Ubuntu", "22.04", config, clients, host.env, status);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "instance metadata c is null");
}

// The region is compared whole and with letter case ignored: "US-DEVTEST-1" switches the store to
// the development endpoint, while an empty region or one with an extra "x" leaves the host as it
// was.
TEST_F(InstallerTest, DevelopmentRegionUsesItsEndpoint) {
  const std::string original = cloud.storage->Host();
  host.env.settings.devRegion = "us-devtest-1";
  host.env.settings.devObjectStorageEndpoint = "https://objectstorage.devtest.example";
  const std::string dev = host.env.settings.devRegion;
  struct Case {
    std::string region;
    bool dev;
  };
  const std::vector<Case> cases = {
      {dev, true},
      {base::ToLower(dev), true},
      {[&] {
         std::string r = dev;
         // The cast to unsigned char keeps toupper defined for negative char values.
         for (char& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return r;
       }(),
       true},
      {"us-one-1", false},
      {"", false},
      {dev + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    // All rows share one store, so without this reset the development host set by an earlier row
    // would still be there for the rows that expect the original.
    cloud.storage->SetHost(original);
    // Set before build(), because the endpoint is chosen during construction.
    cloud.metadata->doc.canonicalRegionName = c.region;
    ASSERT_TRUE(build("Vexlin Linux Server", "8"));
    EXPECT_EQ(cloud.storage->Host(), c.dev ? "https://objectstorage.devtest.example" : original);
  }
}

}  // namespace
}  // namespace telvar
