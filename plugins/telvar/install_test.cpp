/*
 * Runs the agent installer against fakes and checks what can be seen from outside: the commands
 * run, the log, the returned error and the files left behind. A fixture supplies the fake machine,
 * clock, package store and metadata, and its make function turns them into an installer for one
 * operating system. Tests script the command answers first, then call the installer, then compare.
 * The tables cover package installation and the removal of a conflicting variant on Linux. A
 * second fixture moves into a temporary directory to exercise the Windows install and the moving
 * of a settings folder out of the way and back.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/clock.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/objectstorage.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud_clients.h"
#include "tests/support/fake_machine.h"
#include "tests/support/fake_process_runner.h"

namespace telvar {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Fake = testsupport::FakeProcessRunner;

// The fixture puts just this name in the store, so the fallback name is requested only where a
// test empties the store.
const std::string kPackage = "telvar-agent-9-1.2.3.rpm";
const std::string kFallback = "telvar-agent-9-1.2.3.noaarch.rpm";
// At 13 bytes this fits the 64-byte buffer that script reads the package into. A text longer than
// 64 bytes would be cut there, and the comparison in the install table would fail.
const std::string kPackageBytes = "package bytes";

// Serves the objects it holds by name, whatever the namespace and bucket; any
// other name is refused with a 404 as the service does.
class PackageStore : public objectstorage::ObjectGetter {
 public:
  std::map<std::string, std::string> objects;
  // Names in the order they were asked for, refused ones included, because GetObject records
  // before it looks anything up. An absent object name is recorded as an empty string.
  std::vector<std::string> requested;

  base::Result<objectstorage::GetObjectResponse> GetObject(const objectstorage::GetObjectRequest& r) override {
    requested.push_back(r.objectName.value_or(""));
    auto found = objects.find(r.objectName.value_or(""));
    if (found == objects.end()) {
      // The first text is what error().message() gives back in the tests; the braces carry the
      // service's own status, code, message and request id.
      return base::Fail(base::Error::Service("Error returned by ObjectStorage Service. Http Status Code: 404",
                                             {404, "ObjectNotFound", "not found", "req-404"}));
    }
    objectstorage::GetObjectResponse response;
    response.statusCode = 200;
    response.kvxRequestId = "req-200";
    response.content = std::make_unique<base::StringReader>(found->second);
    return response;
  }
  void SetHost(const std::string&) override {}
  std::string Host() const override { return ""; }
};

// A fake clock that raises the stop flag when a chosen sleep ends, as a Stop
// arriving during that wait would.
class StoppingClock : public testsupport::FakeClock {
 public:
  // Must point at the installer's status before a chosen sleep ends, since Sleep dereferences it
  // without a check. The InstallFixture constructor sets it.
  StatusFields* status = nullptr;
  // Zero-based index of the sleep that raises the flag. The default of -1 matches none, as the
  // counter starts at 0 and goes up.
  int stopAtSleep = -1;
  void Sleep(base::Duration d) override {
    testsupport::FakeClock::Sleep(d);
    // The base class sleeps first, so the wait is already recorded when the flag goes up. The
    // counter is compared before it is incremented: with stopAtSleep at 0 the first call compares
    // 0 with 0 and raises the flag, and the second compares 1 and does not.
    if (sleeps_++ == stopAtSleep) status->stopInProgress.store(true);
  }

 private:
  int sleeps_ = 0;
};

// Tests for presence, not for read permission. Any failure of access, such as a missing parent
// directory, also counts as absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// An installer with the real profile of osName over a temporary working
// directory, a fake clock, a fake package store and the host's fake runner.
struct InstallFixture : ::testing::Test {
  testsupport::FakeMachine host;
  StoppingClock clock;
  StatusFields status;
  Config config;
  std::shared_ptr<PackageStore> store = std::make_shared<PackageStore>();
  std::shared_ptr<testsupport::FakeMetadata> metadata = std::make_shared<testsupport::FakeMetadata>();

  InstallFixture() {
    // Tests put leftover files in the working directory before the installer runs, so the
    // directory has to be there from the start.
    fs::create_directories(host.env.paths.workDir);
    clock.status = &status;
    store->objects[kPackage] = kPackageBytes;
    metadata->doc.canonicalRegionName = "us-one-1";
    // The first field is the realm key that the variant removal looks at. The removal tests
    // replace this value with their own.
    metadata->doc.regionInfo = instancemetadata::RegionInfo{"qx1", "example.com", "ONE", "us-one-1"};
  }

  // The installer of osName with its family's profile; the machine is not
  // prepared (its commands are not what these tests look at).
  std::unique_ptr<TelvarAgentInstaller> make(const std::string& osName, const std::string& osVersion,
                                             base::ProcessRunner* runner = nullptr) {
    // The environment is copied, so the clock and runner set below affect this installer and not
    // host.env. For the same reason, a test or derived fixture that changes host.env must do so
    // before calling make.
    base::Env env = host.env;
    env.clock = &clock;
    // Without a runner argument the installer keeps host.runner, and the test then reads its calls
    // from there. The tables pass a fresh runner for each row instead.
    if (runner) env.runner = runner;
    // osName must be one that familyOf recognises, because its result is dereferenced here. The
    // installer is given the address of the fixture's config, so settings such as the download
    // delay can be changed on the fixture.
    return std::make_unique<TelvarAgentInstaller>(
        InstallerParts{.osName = osName,
                       .osVersion = osVersion,
                       .family = newPackageFamily(*familyOf(osName), {osName, osVersion, env}),
                       .configProvider = nullptr,
                       .metadataClient = metadata,
                       .objectstorageClient = store,
                       .config = &config,
                       .env = env,
                       .status = status});
  }
};

// The working-directory files of an installer.
const FamilyProfile& files(const TelvarAgentInstaller& installer) { return installer.family().profile(); }

// What a scripted command answers: the first rule whose text starts the
// command line.
using Rules = std::vector<std::pair<std::string, base::Outcome>>;

// Installs one handler for all commands. With both pointers set, it also notes the package file's
// content at the moment an install or downgrade runs, which can't be checked later because the
// installer deletes the file. The pointers are captured as they are, so the vector and the path
// must outlive the commands.
void script(Fake& runner, Rules rules, std::vector<std::string>* packageAtRun = nullptr,
            const std::string* packageFile = nullptr) {
  runner.OnAny([rules = std::move(rules), packageAtRun, packageFile](const base::Command& cmd) {
    if (packageAtRun && packageFile) {
      std::string line = cmd.Line();
      // The surrounding spaces make this match the verb alone: the helper's own name,
      // telvar-install-agent, has hyphens around the word and does not match.
      if (line.find(" install ") != std::string::npos || line.find(" downgrade ") != std::string::npos) {
        std::string content;
        if (FILE* f = std::fopen(packageFile->c_str(), "r")) {
          char buf[64];
          size_t n = std::fread(buf, 1, sizeof buf, f);
          content.assign(buf, n);
          std::fclose(f);
        }
        // A package file that cannot be opened is recorded as an empty string, which then fails
        // the comparison with kPackageBytes instead of going unnoticed.
        packageAtRun->push_back(content);
      }
    }
    // Order matters, as the first matching prefix wins. A rule may be a short prefix such as "rpm
    // -qa" or a whole line, which is how rows give the install and the downgrade different
    // answers.
    for (const auto& [prefix, outcome] : rules) {
      if (cmd.Line().starts_with(prefix)) return outcome;
    }
    // A command with no rule succeeds, so rows script just the commands whose output or failure
    // matters. An install without a rule is a successful install.
    return Fake::Ok();
  });
}

// Each row runs one complete install pass and fixes the exact command sequence, the error, the
// version file and selected log lines. Cleanup is expected to be the same for success and failure.
TEST_F(InstallFixture, InstallTablePerFamily) {
  const std::string rpm = host.env.paths.workDir + "/temp-telvar.rpm";
  const std::string deb = host.env.paths.workDir + "/temp-telvar.deb";
  const std::string signedRpm = "/bin/rpm -Kv " + rpm;
  const std::string query = "rpm -qp --queryformat %{VERSION} " + rpm;
  const std::string installed = "rpm -qa --queryformat %{VERSION} telvar-agent";
  // The root-owned helper, with the download on its standard input.
  const std::string helper = "/usr/bin/sudo -n /usr/libexec/telvar/telvar-install-agent ";
  auto install = [&](const std::string& tool) { return helper + tool + " install < " + rpm; };
  auto downgrade = [&](const std::string& tool) { return helper + tool + " downgrade < " + rpm; };
  // The log leaves out the leading "/usr/bin/", 9 characters, so a helper line is logged as
  // "running 'sudo -n /usr/libexec/...'".
  auto running = [&](const std::string& line) {
    return "running '" + line.substr(std::string("/usr/bin/").size()) + "'";
  };
  // The verdict comes from this text and not from the exit status: the unsigned row also answers
  // with success, but says "digests OK" with no signature, and must be refused.
  const base::Outcome goodSig =
      Fake::Ok(rpm + ": digests SIGNATURES OK\n    Header V4 RSA/SHA256 Signature, key ID 1a2b3c4d: OK");
  // An install whose output has "Nothing to do" leads to a downgrade, whether the install itself
  // reported success or failure. Rows below try both.
  const std::string nothing =
      "Package telvar-agent-1.2.3-1.x86_64 is already installed.\nDependencies resolved.\nNothing to do.\nComplete!\n";

  // One row of the table. The lines field must match in full and in order, while logged names
  // messages that must appear somewhere among the others.
  struct Case {
    std::string label;
    std::string os;
    std::string version;
    bool agentExists;
    Rules rules;
    std::vector<std::string> lines;
    std::string error;                       // empty: success
    std::optional<std::string> versionFile;  // nullopt: not written
    std::vector<std::string> logged = {};
  };
  // The tool follows a text comparison of the version with "8": "8" and "9" give dnf, "7" gives
  // yum, and "10" gives yum too because '1' sorts before '8'. The queries that compare the new and
  // installed versions appear where agentExists is true and the signature was accepted.
  const std::vector<Case> cases = {
      {"dnf when the version is 9, no agent yet: no same-version query",
       "Vexlin Linux Server",
       "9",
       false,
       {{"/bin/rpm -Kv", goodSig}},
       {signedRpm, install("dnf")},
       "",
       "1.2.3",
       {running(install("dnf")), "========= Telvar agent installing command execution output =========\n ",
        "finish installing Telvar agent with version 1.2.3"}},
      {"yum when the version is 7, an older agent present",
       "CentOS Linux",
       "7",
       true,
       {{"/bin/rpm -Kv", goodSig}, {"rpm -qp", Fake::Ok("1.2.3")}, {"rpm -qa", Fake::Ok("1.2.2")}},
       {signedRpm, query, installed, install("yum")},
       "",
       "1.2.3"},
      {"yum when the version is 10: the text sorts below 8",
       "Vexlin Linux Server",
       "10",
       false,
       {{"/bin/rpm -Kv", goodSig}},
       {signedRpm, install("yum")},
       "",
       "1.2.3"},
      {"same version present: nothing installed, version file rewritten",
       "Vexlin Linux Server",
       "8",
       true,
       {{"/bin/rpm -Kv", goodSig}, {"rpm -qp", Fake::Ok("1.2.3")}, {"rpm -qa", Fake::Ok("1.2.3")}},
       {signedRpm, query, installed},
       "",
       "1.2.3",
       {"installed version is same as new version, skip installation"}},
      {"Nothing to do: the downgrade runs with the same tool and file and succeeds",
       "Vexlin Linux Server",
       "8",
       false,
       {{"/bin/rpm -Kv", goodSig}, {install("dnf"), Fake::Ok(nothing)}},
       {signedRpm, install("dnf"), downgrade("dnf")},
       "",
       "1.2.3",
       {"========= Telvar agent installing command execution output =========\n " + nothing,
        "start installing Telvar agent as a downgrade", running(downgrade("dnf")),
        "========= Telvar agent downgrading command execution output =========\n "}},
      {"yum 3.4 of version-7 systems words it its own way: the downgrade runs",
       "CentOS Linux",
       "7",
       false,
       {{"/bin/rpm -Kv", goodSig},
        {install("yum"), Fake::Ok("Loaded plugins: fastestmirror\nExamining /var/tmp/agent.rpm: "
                                  "telvar-agent-1.2.3-1.x86_64\n/var/tmp/agent.rpm: does not update installed "
                                  "package.\nNothing to do\n")}},
       {signedRpm, install("yum"), downgrade("yum")},
       "",
       "1.2.3"},
      {"Nothing to do after a failed install: only the downgrade counts",
       "CentOS Linux",
       "7",
       false,
       {{"/bin/rpm -Kv", goodSig}, {install("yum"), Fake::ExitStatus(1, nothing)}},
       {signedRpm, install("yum"), downgrade("yum")},
       "",
       "1.2.3"},
      {"Nothing to do and the downgrade fails",
       "Vexlin Linux Server",
       "8",
       false,
       {{"/bin/rpm -Kv", goodSig},
        {install("dnf"), Fake::Ok(nothing)},
        {downgrade("dnf"), Fake::ExitStatus(1, "Error: downgrade failed")}},
       {signedRpm, install("dnf"), downgrade("dnf")},
       "exit status 1",
       std::nullopt,
       {"failed to execute the command to install Telvar agent, err: [exit status 1]"}},
      {"install fails: no downgrade, no version file",
       "Vexlin Linux Server",
       "8",
       false,
       {{"/bin/rpm -Kv", goodSig}, {install("dnf"), Fake::ExitStatus(1, "Error: Transaction test error")}},
       {signedRpm, install("dnf")},
       "exit status 1",
       std::nullopt,
       {"========= Telvar agent installing command execution output =========\n Error: Transaction test error",
        "failed to execute the command to install Telvar agent, err: [exit status 1]"}},
      {"unsigned package: nothing installed",
       "Vexlin Linux Server",
       "8",
       true,
       {{"/bin/rpm -Kv", Fake::Ok(rpm + ": digests OK")}},
       {signedRpm},
       "failed to verify signature of Telvar agent package, err: [Telvar agent package is not signed]",
       std::nullopt,
       {"failed to verify signature of Telvar agent package, err: [Telvar agent package is not signed]"}},
      {"apt with downgrades allowed",
       "Ubuntu",
       "22",
       false,
       {{"/usr/bin/sudo /usr/bin/dpkg-sig --verify", Fake::Ok("Processing " + deb + "...\nGOODSIG _gpgbuilder")}},
       {"/usr/bin/sudo /usr/bin/dpkg-sig --verify " + deb, helper + "apt install < " + deb},
       "",
       "1.2.3",
       {running(helper + "apt install < " + deb)}},
      {"Debian same version: whole Version field compared",
       "Debian GNU/Linux",
       "12",
       true,
       {{"/usr/bin/sudo /usr/bin/dpkg-sig", Fake::Ok("GOODSIG")},
        {"dpkg-deb -I", Fake::Ok(" Package: telvar-agent\n Version: 1.2.3-1\n")},
        {"dpkg -s", Fake::Ok("Package: telvar-agent\nVersion: 1.2.3-1\n")}},
       {"/usr/bin/sudo /usr/bin/dpkg-sig --verify " + deb, "dpkg-deb -I " + deb, "dpkg -s telvar-agent"},
       "",
       "1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new runner per row keeps the calls of earlier rows out of Lines().
    Fake runner;
    // The installer is built first because its profile supplies the file paths. The version file
    // is then deleted, since one written by an earlier successful row would hide a missing write
    // or break a row that expects none.
    auto installer = make(c.os, c.version, &runner);
    ::unlink(files(*installer).versionFile.c_str());
    // A document left by an earlier step of the pass goes too.
    ASSERT_TRUE(base::WriteFile(files(*installer).cacheVersionInfoFile, "versionInfoComposite: {}", 0644));
    // Gets one entry per install or downgrade, so a row that falls back to the downgrade checks
    // twice that the download is still in place.
    std::vector<std::string> packageAtRun;
    script(runner, c.rules, &packageAtRun, &files(*installer).cachePackageFile);
    // Capturing starts after the setup, so the front() check below sees the installer's own first
    // message.
    logger::Capture log;

    auto got = installer->installTelvarAgent({.bucket = "telvar-agent-bucket",
                                              .packageName = kPackage,
                                              .fallbackPackageName = kFallback,
                                              .version = "1.2.3"},
                                             c.agentExists);

    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // The assertion leaves the test at once on an unexpected success, because there would be no
      // error to read on the next line.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Compares count and order as well as text, so an extra command fails the row, for example a
    // downgrade after an ordinary install failure.
    EXPECT_THAT(runner.Lines(), ElementsAreArray(c.lines));
    for (const auto& text : packageAtRun) EXPECT_EQ(text, kPackageBytes);  // the install works on the download
    if (c.versionFile) {
      // The "<missing>" text makes an unreadable or absent file show up as a plain mismatch in the
      // failure output.
      EXPECT_EQ(base::ReadFile(files(*installer).versionFile).value_or("<missing>"), *c.versionFile);
    } else {
      EXPECT_FALSE(exists(files(*installer).versionFile));
    }
    for (const auto& line : c.logged) EXPECT_THAT(log.Messages(), Contains(line));
    EXPECT_EQ(log.Messages().front(), "start installing 1.2.3 Telvar agent as an upgrade");
    // The cleanup message comes last in failing rows too, which shows that an early return still
    // passes through the cleanup.
    EXPECT_EQ(log.Messages().back(), "finish cleaning up temp files");
    EXPECT_FALSE(exists(files(*installer).cachePackageFile));
    EXPECT_FALSE(exists(files(*installer).cacheVersionInfoFile));
  }
}

TEST_F(InstallFixture, InstallHelperGetsThePackageOnStandardInputAndBothStreamsAreCaptured) {
  auto installer = make("Ubuntu", "22");
  script(host.runner, {{"/usr/bin/sudo /usr/bin/dpkg-sig", Fake::Ok("GOODSIG")}});
  ASSERT_TRUE(installer->installTelvarAgent(
      {.bucket = "b", .packageName = kPackage, .fallbackPackageName = kFallback, .version = "1.2.3"}, false));
  auto calls = host.runner.Calls();
  // With no agent present there is no version query, so the calls are the signature check at index
  // 0 and the install at index 1. The assertion guards the indexing below.
  ASSERT_EQ(calls.size(), 2u);
  // The arguments hold no package path: the helper knows the file just as its standard input,
  // while the tool and the verb are passed as words.
  EXPECT_THAT(calls[1].args, ElementsAre("-n", "/usr/libexec/telvar/telvar-install-agent", "apt", "install"));
  EXPECT_EQ(calls[1].stdinFile, files(*installer).cachePackageFile);
  EXPECT_EQ(calls[1].capture, base::Capture::Combined);
}

TEST_F(InstallFixture, MissingPackageUnderBothNamesRunsNoCommand) {
  store->objects.clear();
  auto installer = make("Vexlin Linux Server", "8");
  // A package left by an earlier pass must neither be installed when the download fails nor
  // survive the cleanup.
  ASSERT_TRUE(base::WriteFile(files(*installer).cachePackageFile, "stale", 0644));
  logger::Capture log;
  auto got = installer->installTelvarAgent(
      {.bucket = "b", .packageName = kPackage, .fallbackPackageName = kFallback, .version = "1.2.3"}, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Error returned by ObjectStorage Service. Http Status Code: 404");
  // The fallback is tried once, after the first name is refused. When both fail, the caller gets
  // the store's message as it is, and the log adds the file path around it.
  EXPECT_THAT(store->requested, ElementsAre(kPackage, kFallback));
  EXPECT_TRUE(log.Contains("failed to download and write Telvar agent to temp file " +
                           files(*installer).cachePackageFile +
                           ", err: [Error returned by ObjectStorage Service. Http Status Code: 404]"));
  EXPECT_THAT(host.runner.Calls(), IsEmpty());
  EXPECT_FALSE(exists(files(*installer).cachePackageFile));
}

TEST_F(InstallFixture, StopUnderWayWhenTheInitialDelayEnds) {
  config.downloadInitialDelay = "90s";
  // Raises the stop flag as the first sleep ends. This is needed besides the store(true) below,
  // because the delay clears that earlier flag when it begins.
  clock.stopAtSleep = 0;
  auto installer = make("Vexlin Linux Server", "8");
  ASSERT_TRUE(base::WriteFile(files(*installer).cacheVersionInfoFile, "left over", 0644));
  status.stopInProgress.store(true);  // an earlier Stop; the delay lowers it when it begins
  logger::Capture log;

  auto got = installer->installTelvarAgent(
      {.bucket = "b", .packageName = kPackage, .fallbackPackageName = kFallback, .version = "1.2.3"}, true);

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kStopDownloadMessage);
  // The setting "90s" becomes a single sleep of 90 seconds, which the log writes as 1m30s.
  EXPECT_THAT(clock.Sleeps(), ElementsAre(std::chrono::seconds(90)));
  EXPECT_THAT(log.Messages(), ElementsAre("start installing 1.2.3 Telvar agent as an upgrade",
                                          "sleeping 1m30s for initial delay", std::string(kStopDownloadMessage),
                                          "quit downloading, err: [plugin receives stop signal, quit downloading]",
                                          "start cleaning up temp files", "finish cleaning up temp files"));
  // The flag is looked at between the delay and the download, so neither the store nor a command
  // is reached, yet the leftover file is still cleaned up.
  EXPECT_THAT(store->requested, IsEmpty());
  EXPECT_THAT(host.runner.Calls(), IsEmpty());
  EXPECT_FALSE(exists(files(*installer).cacheVersionInfoFile));
}

// The FIPS and non-FIPS variants: the one that does not fit the realm goes.
TEST_F(InstallFixture, ConflictingVariantRemovalTable) {
  // The pipe is why this goes through bash. The pipeline's status is that of grep, which exits
  // with 1 when no line matches, so a host without the package yields an error here and not an
  // empty list.
  const std::string listing = "bash -c rpm -qa | grep telvar-agent";
  struct Case {
    std::string label;
    std::optional<std::string> realm;  // nullopt: no region information
    std::string os;
    base::Outcome listed;
    std::vector<std::string> lines;
    std::string error;
    std::vector<std::string> logged;
  };
  const std::string plain = "telvar-agent-1.2.3-1.el8.x86_64";
  const std::string fips = "telvar-agent-fips-1.2.3-1.el8.x86_64";
  // The exact key "qx2" removes the non-FIPS package; other keys, and a missing region, remove the
  // FIPS one. "QX2" therefore counts as another realm and leaves the non-FIPS package alone. The
  // first row lists its package with a trailing newline, which must be gone from the rpm -e
  // command. With no region the key is empty, hence the two spaces in "the  realm".
  const std::vector<Case> cases = {
      {"qx2 with a non-FIPS package",
       "qx2",
       "Vexlin Linux Server",
       Fake::Ok(plain + "\n"),
       {listing, "/usr/bin/sudo -n /bin/rpm -e " + plain},
       "",
       {"Agent version installed: " + plain, "Uninstalling the non-fips agent in the qx2 realm",
        "Uninstallation done successfully"}},
      {"qx1 with a FIPS package",
       "qx1",
       "CentOS Linux",
       Fake::Ok(fips),
       {listing, "/usr/bin/sudo -n /bin/rpm -e " + fips},
       "",
       {"Uninstalling the fips agent in the qx1 realm", "Uninstallation done successfully"}},
      {"no region information with a FIPS package",
       std::nullopt,
       "Vexlin Linux Server",
       Fake::Ok(fips),
       {listing, "/usr/bin/sudo -n /bin/rpm -e " + fips},
       "",
       {"Uninstalling the fips agent in the  realm"}},
      {"no region information with a non-FIPS package",
       std::nullopt,
       "Vexlin Linux Server",
       Fake::Ok(plain),
       {listing},
       "",
       {"Agent version installed: " + plain}},
      {"qx2 with a FIPS package", "qx2", "Vexlin Linux Server", Fake::Ok(fips), {listing}, "", {}},
      {"qx1 with a non-FIPS package", "qx1", "Vexlin Linux Server", Fake::Ok(plain), {listing}, "", {}},
      {"realm keys compare exactly", "QX2", "Vexlin Linux Server", Fake::Ok(plain), {listing}, "", {}},
      {"nothing matches: grep fails",
       "qx2",
       "Vexlin Linux Server",
       Fake::ExitStatus(1),
       {listing},
       "exit status 1",
       {"failed to get the version details: exit status 1"}},
      {"Debian family: nothing to do", "qx2", "Ubuntu", Fake::Ok(plain), {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the fixture's region and that of the previous row, so a row without a realm really
    // has no region information.
    metadata->doc = {};
    if (c.realm) metadata->doc.regionInfo = instancemetadata::RegionInfo{*c.realm, "", "", ""};
    Fake runner;
    // Just the listing is scripted. The removal gets the fake runner's default answer, which the
    // rows rely on being a success.
    runner.On({"bash", "-c", "rpm -qa | grep telvar-agent"}, c.listed);
    auto installer = make(c.os, "8", &runner);
    logger::Capture log;

    auto got = installer->uninstallConflictingFipsAndNonFips();

    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_THAT(runner.Lines(), ElementsAreArray(c.lines));
    for (const auto& line : c.logged) EXPECT_THAT(log.Messages(), Contains(line));
    // Fewer than two commands means no removal ran: one for a listing alone, none for the Debian
    // family. The log must not claim a removal in that case.
    if (c.lines.size() < 2) {
      EXPECT_FALSE(log.Contains("Uninstalling"));
    }
  }
}

TEST_F(InstallFixture, ConflictingVariantRemovalFailures) {
  {
    SCOPED_TRACE("metadata unreadable");
    // The realm is needed before the packages are looked at, so a metadata failure is returned
    // unchanged and no command runs.
    metadata->failure = base::Error("metadata service unreachable");
    auto installer = make("Vexlin Linux Server", "8");
    logger::Capture log;
    auto got = installer->uninstallConflictingFipsAndNonFips();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "metadata service unreachable");
    EXPECT_TRUE(log.Contains("failed to get metadata from instance metadata, err: [metadata service unreachable]"));
    EXPECT_THAT(host.runner.Calls(), IsEmpty());
  }
  {
    SCOPED_TRACE("removal refused");
    // Both blocks share the metadata fake, so the failure set above has to be cleared before this
    // one can reach the removal.
    metadata->failure.reset();
    metadata->doc.regionInfo = instancemetadata::RegionInfo{"qx1", "", "", ""};
    auto installer = make("Vexlin Linux Server", "8");
    host.runner.On({"bash"}, Fake::Ok("telvar-agent-fips-1.0-1.x86_64"));
    host.runner.On({"/usr/bin/sudo", "-n", "/bin/rpm", "-e"}, Fake::ExitStatus(1, "error: package is being used"));
    logger::Capture log;
    auto got = installer->uninstallConflictingFipsAndNonFips();
    ASSERT_FALSE(got);
    // The error carries the exit status and not the text rpm printed.
    EXPECT_EQ(got.error().message(), "exit status 1");
    EXPECT_FALSE(log.Contains("Uninstallation done successfully"));
  }
}

// Windows: the profile's paths are not absolute on this system, so the pass
// runs inside a temporary folder; the .qelm folder and the temporary root are
// temporary folders too.
struct WindowsFixture : InstallFixture {
  // A backslash is an ordinary character in file names here, so a path such as C:\Windows\... is
  // one relative name and its file lands in this directory.
  testsupport::TempDir cwd;
  // Filled in before the constructor body changes the directory. The destructor body goes back
  // there before the members, cwd among them, are destroyed.
  std::string previousCwd = fs::current_path();
  std::string qelmDir;
  std::string tmpRoot;
  // Passes everything on to the real file system except the temporary root, so folder moves really
  // happen but stay under the test's own directory.
  struct UnderTmpRoot : base::FileSystemWrapper {
    UnderTmpRoot() : FileSystemWrapper(base::SystemFileSystem()) {}
    std::string root;
    std::string TempDir() override { return root; }
  } underTmpRoot;

  WindowsFixture() {
    fs::current_path(cwd.path());
    host.dir.Write("vexlin_telvar_agent/.qelm/config", "key: value");
    qelmDir = host.dir.File("vexlin_telvar_agent/.qelm");
    host.env.paths.windowsQelmDir = qelmDir;
    tmpRoot = host.dir.File("tmproot");
    underTmpRoot.root = tmpRoot;
    // Stores the address of a member, which the environment copied by make shares. The fixture
    // must outlive the installers built from it.
    host.env.files = &underTmpRoot;
  }
  ~WindowsFixture() override { fs::current_path(previousCwd); }
  // The folder keeps its last two path parts when it is moved under the temporary root.
  std::string saved() const { return tmpRoot + "/vexlin_telvar_agent/.qelm"; }
};

TEST_F(WindowsFixture, MsiexecWithTheQelmFolderKept) {
  const std::string dir = "C:\\Windows\\ServiceProfiles\\CRVTELVAR\\AppData\\Local\\Corvane\\plugins\\telvar";
  const std::string msi = dir + "\\temp-telvar.msi";
  auto installer = make("Windows", "2019");
  // The 2019 profile uses the service profile directory; the 2016 test below expects a path under
  // C:\Users instead.
  ASSERT_EQ(files(*installer).cachePackageFile, msi);
  std::vector<std::string> qelmAt;  // where the folder is when each command runs
  host.runner.OnAny([&](const base::Command& cmd) {
    // Runs before any answer is returned, so qelmAt gets one entry per command, in the same order
    // as Lines().
    qelmAt.push_back(exists(qelmDir + "/config") ? "home" : exists(saved() + "/config") ? "saved" : "gone");
    if (cmd.program == "PowerShell") return Fake::Ok("Status\n------\n Valid");
    if (cmd.program == "powershell" && cmd.args[1].find("WindowsInstaller") != std::string::npos)
      return Fake::Ok("1.2.3.0");
    if (cmd.program == "powershell" && cmd.args[1].find(").Version") != std::string::npos) return Fake::Ok("1.2.2.0");
    return Fake::Ok();
  });
  logger::Capture log;

  ASSERT_TRUE(installer->installTelvarAgent(
      {.bucket = "b", .packageName = kPackage, .fallbackPackageName = "x", .version = "1.2.3"}, true));

  std::vector<std::string> lines = host.runner.Lines();
  // In order: the signature check, two version queries, the uninstall and msiexec.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "PowerShell Get-AuthenticodeSignature -FilePath " + msi + "  | Select-Object -Property Status");
  EXPECT_TRUE(lines[3].starts_with("powershell -Command $products = Get-WmiObject -Class Win32_Product"));
  EXPECT_EQ(lines[4], "msiexec /i " + msi + " /quiet /norestart /L*V " + dir + "\\telvar_msi.log");
  // Away while the old products go, back before the new package installs.
  EXPECT_THAT(qelmAt, ElementsAre("home", "home", "home", "saved", "home"));
  EXPECT_TRUE(log.Contains(".qelm folder moved to temp directory"));
  EXPECT_TRUE(log.Contains("running 'msiexec /i " + msi + " /quiet /norestart /L*V " + dir + "\\telvar_msi.log'"));
  EXPECT_TRUE(log.Contains(".qelm folder moved back to original location:"));
  EXPECT_EQ(base::ReadFile(dir + "\\agent-version").value_or(""), "1.2.3");
  EXPECT_FALSE(exists(msi));
}

TEST_F(WindowsFixture, FreshHostRunsNoUninstallAndLeavesTheFolder) {
  auto installer = make("Windows", "2016");
  host.runner.On({"PowerShell"}, Fake::Ok("Valid"));
  logger::Capture log;
  ASSERT_TRUE(installer->installTelvarAgent(
      {.bucket = "b", .packageName = kPackage, .fallbackPackageName = "x", .version = "1.2.3"}, false));
  auto lines = host.runner.Lines();
  // With no agent present, the version queries and the uninstall drop out, leaving the signature
  // check and msiexec. The settings folder is moved only around an uninstall, so it stays where it
  // is and the log does not mention it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("msiexec /i C:\\Users\\CRVTELVAR\\"));
  EXPECT_FALSE(log.Contains(".qelm"));
  EXPECT_TRUE(exists(qelmDir + "/config"));
}

TEST_F(WindowsFixture, FailedUninstallPutsTheFolderBack) {
  auto installer = make("Windows", "2019");
  host.runner.On({"PowerShell"}, Fake::Ok("Valid"));
  // Fails the uninstall and lets other commands succeed; the signature check still gets "Valid"
  // from the rule above.
  host.runner.OnAny([](const base::Command& cmd) {
    return cmd.Line().starts_with("powershell -Command $products") ? Fake::ExitStatus(1, "Access is denied.")
                                                                   : Fake::Ok();
  });
  auto got = installer->installTelvarAgent(
      {.bucket = "b", .packageName = kPackage, .fallbackPackageName = "x", .version = "1.2.3"}, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "exit status 1");
  // The new package must not be installed over a product that could not be removed.
  for (const auto& line : host.runner.Lines()) EXPECT_FALSE(line.starts_with("msiexec"));
  EXPECT_TRUE(exists(qelmDir + "/config"));
  // The folder was moved back and not copied, so nothing stays under the temporary root.
  EXPECT_FALSE(exists(saved()));
  EXPECT_FALSE(exists(files(*installer).cachePackageFile));
}

// The blocks build on one another and must stay in this order: the round trip leaves the folder at
// home and nothing saved, which the later blocks start from.
TEST_F(WindowsFixture, SaveAndRecoverQelmFolder) {
  {
    SCOPED_TRACE("round trip");
    logger::Capture log;
    ASSERT_TRUE(saveQelmDirIfExists(host.env));
    EXPECT_EQ(base::ReadFile(saved() + "/config").value_or(""), "key: value");
    EXPECT_FALSE(exists(qelmDir));
    struct stat st;
    ASSERT_EQ(::stat((tmpRoot + "/vexlin_telvar_agent").c_str(), &st), 0);
    // The mask 0022 picks the write bits of group and others. A mode of 0755 gives 0 and passes,
    // while 0775 gives 0020 and fails, as other accounts must not be able to change the saved
    // folder.
    EXPECT_EQ(st.st_mode & 0022, 0u);
    recoverQelmDir(host.env);
    EXPECT_EQ(base::ReadFile(qelmDir + "/config").value_or(""), "key: value");
    EXPECT_THAT(log.Messages(),
                ElementsAre(".qelm folder moved to temp directory", ".qelm folder moved back to original location:"));
  }
  {
    SCOPED_TRACE("nothing saved to recover");
    logger::Capture log;
    recoverQelmDir(host.env);
    // recoverQelmDir returns nothing to the caller, so a failed move shows up only in this
    // message.
    EXPECT_THAT(log.Messages(), ElementsAre("Error moving .qelm folder back to original location: rename " + saved() +
                                            " " + qelmDir + ": no such file or directory"));
  }
  {
    SCOPED_TRACE("the temporary root is a file");
    fs::remove_all(tmpRoot);
    // Puts a plain file where the temporary root should be, so the directory for the saved folder
    // cannot be created below it.
    ASSERT_TRUE(base::WriteFile(tmpRoot, "", 0644));
    logger::Capture log;
    // The result is false here as well as when there is no folder to save; the log tells the two
    // cases apart.
    EXPECT_FALSE(saveQelmDirIfExists(host.env));
    EXPECT_THAT(log.Messages(), ElementsAre("Error creating temp dir " + tmpRoot +
                                            "/vexlin_telvar_agent, couldn't save .qelm folder: mkdir " + tmpRoot +
                                            ": not a directory"));
    // A failed save must leave the folder at home. The file at tmpRoot is then deleted, so that
    // the last block can check that nothing is created there.
    EXPECT_TRUE(exists(qelmDir + "/config"));
    ::unlink(tmpRoot.c_str());
  }
  {
    SCOPED_TRACE("no folder: nothing moved, nothing logged");
    fs::remove_all(qelmDir);
    logger::Capture log;
    EXPECT_FALSE(saveQelmDirIfExists(host.env));
    EXPECT_THAT(log.Messages(), IsEmpty());
    // The folder is looked for before the temporary directory is made, so a host without one gets
    // no empty directory.
    EXPECT_FALSE(exists(tmpRoot));
  }
}

}  // namespace
}  // namespace telvar
