/*
 * Checks the package families through their public interface, with a fake process runner in place
 * of the real package tools. A typical test scripts outcomes for command prefixes, builds a family
 * by OS name, calls one method, then compares the recorded commands, the captured log and the
 * returned value. Commands a test leaves unscripted count as successful, so only the interesting
 * outcomes are spelled out. Scripting has to come before the call under test, since the runner
 * answers at that moment.
 */
#include "plugins/telvar/package_family.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "tests/support/fake_machine.h"
#include "tests/support/fake_process_runner.h"

namespace telvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Fake = testsupport::FakeProcessRunner;

// A family of osName over the fake runner, with the working directory /work.
struct Families {
  // Holds the runner that the families call, so this object has to outlive any family made from
  // it.
  testsupport::FakeMachine host;
  Families() { host.env.paths.workDir = "/work"; }
  // The result of familyOf is dereferenced unchecked, so osName has to be a supported name. The
  // setup takes a copy of host.env here, and later changes to host.env do not reach the family.
  std::unique_ptr<PackageFamily> make(const std::string& osName, const std::string& osVersion = "8") {
    return newPackageFamily(*familyOf(osName), {osName, osVersion, host.env});
  }
};

TEST(FamilyOf, Names) {
  struct Case {
    std::string name;
    std::optional<FamilyKind> kind;
  };
  // Bare "CentOS" and "Debian" are prefixes of supported names and still have no family, as the
  // whole name has to match. The long s row matches with 13 bytes against the 12 of "CentOS
  // Linux"; in the last row the long s is left over after "Ubuntu".
  const std::vector<Case> cases = {
      {"Vexlin Linux Server", FamilyKind::rpm},
      {"CENTOS LINUX", FamilyKind::rpm},
      {"ubuntu", FamilyKind::deb},
      {"Debian GNU/Linux", FamilyKind::deb},
      {"wINDOWS", FamilyKind::windows},
      {"CentOS", std::nullopt},
      {"Debian", std::nullopt},
      {"", std::nullopt},
      // Simple case folding maps the long s onto s.
      {"CentO\xC5\xBF Linux", FamilyKind::rpm},
      {"Ubuntu\xC5\xBF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(familyOf(c.name), c.kind);
  }
  // The literal is split because a hex escape takes in every hex digit that follows: the e of
  // "ernel" would otherwise become part of \xAA.
  EXPECT_TRUE(
      equalFoldName("\xE2\x84\xAA"
                    "ernel",
                    "kernel"));
}

// With a folder for the downloads, both downloads and every command that
// reads the package move there; the version file and the override stay.
TEST(FamilyProfile, DownloadsInTheirOwnFolder) {
  testsupport::FakeMachine host;
  host.env.paths.workDir = "/work";
  // One fake runner serves all the passes and keeps adding to its lines, so the check at the end
  // reads the last line only.
  for (const std::string os : {"Vexlin Linux Server", "Ubuntu", "Windows"}) {
    SCOPED_TRACE(os);
    auto family = newPackageFamily(*familyOf(os), {os, "2019", host.env, "/plan"});
    const FamilyProfile& p = family->profile();
    EXPECT_EQ(p.cachePackageFile, "/plan/temp-telvar" + p.packageExtension);
    EXPECT_EQ(p.cacheVersionInfoFile, "/plan/temp-version-info.yml");
    // In the Windows command the package path sits at index 2; for the Linux families it is the
    // last argument.
    EXPECT_EQ(p.sigVerificationCmd.args.at(os == "Windows" ? 2 : p.sigVerificationCmd.args.size() - 1),
              p.cachePackageFile);
    EXPECT_FALSE(p.versionFile.starts_with("/plan"));
    EXPECT_FALSE(p.versionInfoBucketOverrideFile.starts_with("/plan"));
    // With no agent present the Windows family has nothing to remove first.
    ASSERT_TRUE(family->install(false));
    // Linux: the helper reads it on standard input; Windows: msiexec's argument.
    ASSERT_FALSE(host.runner.Lines().empty());
    EXPECT_THAT(host.runner.Lines().back(), ::testing::HasSubstr(p.cachePackageFile));
  }
}

TEST(IsVersionSame, RpmComparesVersionTagOnly) {
  Families f;
  f.host.runner.On({"rpm", "-qp"}, Fake::Ok("1.2.3"));
  f.host.runner.On({"rpm", "-qa"}, Fake::Ok("1.2.3"));
  logger::Capture log;
  EXPECT_TRUE(f.make("Vexlin Linux Server")->isVersionSame("telvar-agent-1.2.3-2.el8.x86_64.rpm"));
  EXPECT_THAT(f.host.runner.Lines(), ElementsAre("rpm -qp --queryformat %{VERSION} /work/temp-telvar.rpm",
                                                 "rpm -qa --queryformat %{VERSION} telvar-agent"));
  for (const auto& call : f.host.runner.Calls()) {
    EXPECT_EQ(call.capture, base::Capture::Combined);
    EXPECT_THAT(call.extraEnv, IsEmpty());
  }
  EXPECT_THAT(log.Messages(),
              ElementsAre("current installed version of the package is: 1.2.3", "version being installed is: 1.2.3"));
}

TEST(IsVersionSame, Table) {
  struct Case {
    std::string label;
    std::string package;
    std::string os;
    std::vector<std::pair<std::vector<std::string>, base::Outcome>> script;
    bool same;
    std::vector<std::string> lines;
  };
  const std::string rpmQuery = "rpm -qp --queryformat %{VERSION} /work/temp-telvar.rpm";
  const std::string dpkgDeb = "dpkg-deb -I /work/temp-telvar.deb";
  // The failing rpm query prints 1.2.3 with exit status 1 and no second command is expected: the
  // status decides, not the text. The deb rows compare the revision too, so 1.2.3-2 and 1.2.3-1
  // differ. In the last row both outputs reduce to an empty version, which is equal on both sides
  // but still answers false.
  const std::vector<Case> cases = {
      {"rpm not installed",
       "telvar-agent-1.2.3.rpm",
       "CentOS Linux",
       {{{"rpm", "-qp"}, Fake::Ok("1.2.3")}, {{"rpm", "-qa"}, Fake::Ok("")}},
       false,
       {rpmQuery, "rpm -qa --queryformat %{VERSION} telvar-agent"}},
      {"rpm fips, differs",
       "telvar-agent-fips-1.2.4.rpm",
       "centos linux",
       {{{"rpm", "-qp"}, Fake::Ok("1.2.4\n")}, {{"rpm", "-qa"}, Fake::Ok("1.2.3")}},
       false,
       {rpmQuery, "rpm -qa --queryformat %{VERSION} telvar-agent-fips"}},
      {"rpm package query fails",
       "telvar-agent.rpm",
       "CentOS Linux",
       {{{"rpm", "-qp"}, Fake::ExitStatus(1, "1.2.3")}},
       false,
       {rpmQuery}},
      {"deb same",
       "telvar-agent_1.2.3-1_amd64.deb",
       "Ubuntu",
       {{{"dpkg-deb"}, Fake::Ok(" new Debian package\n Package: telvar-agent\n Version: 1.2.3-1\n")},
        {{"dpkg", "-s"}, Fake::Ok("Package: telvar-agent\nStatus: install ok installed\nVersion: 1.2.3-1\n")}},
       true,
       {dpkgDeb, "dpkg -s telvar-agent"}},
      {"deb revision differs",
       "telvar-agent-fips_1.2.3-2.deb",
       "Debian GNU/Linux",
       {{{"dpkg-deb"}, Fake::Ok(" Version: 1.2.3-2\n")}, {{"dpkg", "-s"}, Fake::Ok("Version: 1.2.3-1\n")}},
       false,
       {dpkgDeb, "dpkg -s telvar-agent-fips"}},
      {"deb not installed",
       "telvar-agent.deb",
       "ubuntu",
       {{{"dpkg-deb"}, Fake::Ok(" Version: 1.2.3\n")},
        {{"dpkg", "-s"}, Fake::ExitStatus(1, "dpkg-query: package 'telvar-agent' is not installed")}},
       false,
       {dpkgDeb, "dpkg -s telvar-agent"}},
      {"deb output without versions",
       "telvar-agent.deb",
       "Ubuntu",
       {{{"dpkg-deb"}, Fake::Ok("garbage")}, {{"dpkg", "-s"}, Fake::Ok("")}},
       false,
       {dpkgDeb, "dpkg -s telvar-agent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new machine for each row, so neither scripted outcomes nor recorded lines carry over.
    Families f;
    for (const auto& [prefix, outcome] : c.script) f.host.runner.On(prefix, outcome);
    EXPECT_EQ(f.make(c.os)->isVersionSame(c.package), c.same);
    EXPECT_EQ(f.host.runner.Lines(), c.lines);
  }
}

TEST(IsVersionSame, WindowsQueries) {
  Families f;
  std::vector<std::string> scripts;
  // Answers by order of calls: the script is stored first, so a size of 1 marks the query of the
  // downloaded file. That answer ends in a line break and the second does not, yet they must
  // compare equal, which needs trimmed output.
  f.host.runner.OnAny([&](const base::Command& cmd) {
    scripts.push_back(cmd.args.at(1));
    return Fake::Ok(scripts.size() == 1 ? "1.2.3.0\r\n" : "1.2.3.0");
  });
  auto family = f.make("Windows", "2016");
  EXPECT_TRUE(family->isVersionSame("telvar-agent-fips-1.2.3.msi"));
  ASSERT_EQ(f.host.runner.Calls().size(), 2u);
  for (const auto& call : f.host.runner.Calls()) {
    EXPECT_EQ(call.program, "powershell");
    EXPECT_EQ(call.args.at(0), "-Command");
    EXPECT_EQ(call.args.size(), 2u);
  }
  EXPECT_EQ(scripts[0], msiProductVersionScript(family->profile().cachePackageFile));
  // The fips in the package name carries over into the name pattern of the installed product
  // query.
  EXPECT_EQ(scripts[1],
            "(Get-WmiObject -Class Win32_Product | Where-Object { $_.Name -like 'telvar-agent-fips*' }).Version");

  // Inside a single-quoted PowerShell string a quote is written twice; left single, the one in
  // O'Neil would end the string early.
  const std::string script = msiProductVersionScript("C:\\Users\\O'Neil\\temp-telvar.msi");
  EXPECT_THAT(script, HasSubstr("New-Object -ComObject WindowsInstaller.Installer"));
  EXPECT_THAT(script, HasSubstr("'C:\\Users\\O''Neil\\temp-telvar.msi'"));
  EXPECT_THAT(script, HasSubstr("SELECT Value FROM Property WHERE Property = 'ProductVersion'"));
}

TEST(ParseDebVersion, Lines) {
  // The first matching line wins, so the later 9 is ignored, and the spaces around the value go.
  EXPECT_EQ(parseDebVersion(" new Debian package\n  Version:   1.2.3-1  \n Version: 9\n"), "1.2.3-1");
  EXPECT_EQ(parseDebVersion("Package: x\r\nVersion: 2.0\r\n"), "2.0");
  EXPECT_EQ(parseDebVersion("Version:"), "");
  // The match is case-sensitive and only at the start of the trimmed line, so neither "version:"
  // nor "Installed-Version:" counts.
  EXPECT_EQ(parseDebVersion("Package: x\nversion: 1\n Installed-Version: 3"), "");
  EXPECT_EQ(parseDebVersion(""), "");
}

TEST(MultipleVersions, WindowsCount) {
  const std::string script =
      "Get-WmiObject -Class Win32_Product | Where-Object { $_.Name -like \"Telvar-agent*\" } | Measure-Object | "
      "Select-Object -ExpandProperty Count";
  struct Case {
    base::Outcome outcome;
    bool multiple;
    std::string logged;
  };
  // More than one product makes the answer true: 2 and 3 do, 1 and 0 do not. Outer blanks are
  // trimmed before parsing, but the rest has to be one whole number, so "2\n3" is refused rather
  // than read as 2. A count that cannot be read, or a failed command, answers false and logs the
  // reason.
  const std::vector<Case> cases = {
      {Fake::Ok("2"), true, ""},
      {Fake::Ok(" 3\r\n"), true, ""},
      {Fake::Ok("1"), false, ""},
      {Fake::Ok("0"), false, ""},
      {Fake::Ok("two"), false, "Failed to convert count to integer: parsing \"two\": invalid syntax"},
      {Fake::Ok("2\n3"), false, "Failed to convert count to integer: parsing \"2\\n3\": invalid syntax"},
      {Fake::Ok(""), false, "Failed to convert count to integer: parsing \"\": invalid syntax"},
      {Fake::Ok("99999999999999999999"), false,
       "Failed to convert count to integer: parsing \"99999999999999999999\": value out of range"},
      {Fake::ExitStatus(1, "Access denied"), false, "Failed to execute PowerShell command: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.output);
    Families f;
    f.host.runner.OnAny([&](const base::Command&) { return c.outcome; });
    logger::Capture log;
    EXPECT_EQ(f.make("windows", "2019")->isMultipleVersionInstalled(), c.multiple);
    // Stops the test on a wrong count, before the first call is indexed.
    ASSERT_EQ(f.host.runner.Calls().size(), 1u);
    const base::Command call = f.host.runner.Calls()[0];
    EXPECT_EQ(call.program, "powershell");
    EXPECT_THAT(call.args, ElementsAre("-Command", script));
    EXPECT_EQ(call.capture, base::Capture::Combined);
    if (c.logged.empty()) {
      EXPECT_THAT(log.Messages(), IsEmpty());
    } else {
      EXPECT_THAT(log.Messages(), ElementsAre(c.logged));
    }
  }
}

// The other families answer false without starting a process.
TEST(MultipleVersions, OtherSystemsRunNothing) {
  Families f;
  EXPECT_FALSE(f.make("Ubuntu", "22")->isMultipleVersionInstalled());
  EXPECT_FALSE(f.make("CentOS Linux")->isMultipleVersionInstalled());
  EXPECT_THAT(f.host.runner.Calls(), IsEmpty());
}

TEST(PrepareMachine, CentOSKeyChosenByTextComparison) {
  Families f;
  const std::string key7 = f.host.env.paths.gpgKeyCentos7;
  const std::string key8 = f.host.env.paths.gpgKeyCentos8;
  // The version is compared as text: "10" sorts before "8" because 1 comes before 8, and the empty
  // text sorts before everything, so both take key7, while "80" sorts after "8" and takes key8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7", key7}, {"8", key8}, {"9", key8}, {"10", key7}, {"", key7}, {"80", key8},
  };
  for (const auto& [version, key] : cases) {
    SCOPED_TRACE(version);
    // A runner per version keeps the expected call count at one. It goes into env before make,
    // since the family copies env when it is built.
    Fake runner;
    f.host.env.runner = &runner;
    logger::Capture log;
    ASSERT_TRUE(f.make("CentOS Linux", version)->prepareMachine());
    ASSERT_EQ(runner.Calls().size(), 1u);
    const base::Command call = runner.Calls()[0];
    EXPECT_EQ(call.program, "/usr/bin/sudo");
    EXPECT_THAT(call.args, ElementsAre("-n", "/bin/rpm", "--import", key));
    EXPECT_THAT(call.extraEnv, IsEmpty());
    EXPECT_EQ(call.capture, base::Capture::Combined);
    EXPECT_THAT(log.Messages(), ElementsAre("imported gpg pub key"));
  }
}

TEST(PrepareMachine, KeyImportFailure) {
  for (const std::string os : {"CentOS Linux", "Ubuntu"}) {
    SCOPED_TRACE(os);
    Families f;
    // The prefix matches every sudo command, so the single call expected at the end shows that
    // Ubuntu stops before apt once the key import fails.
    f.host.runner.On({"/usr/bin/sudo"}, Fake::ExitStatus(1, "sudo: a password is required\n"));
    logger::Capture log;
    auto got = f.make(os, "8")->prepareMachine();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to import gpg pub key, err: [exit status 1]");
    // The tool's own output appears only in the log, while the returned error carries the exit
    // status. The second message wraps that returned error once more, hence the repeated text.
    EXPECT_THAT(log.Messages(),
                ElementsAre("failed to import gpg pub key with error output [sudo: a password is required\n], gpg "
                            "key file in " +
                                f.host.env.paths.gpgKeyCentos8 + " may not exist or sudoers file is not setup right",
                            "failed to import gpg pub key, err: [failed to import gpg pub key, err: [exit status 1]]"));
    EXPECT_EQ(f.host.runner.Calls().size(), 1u);
  }
}

TEST(PrepareMachine, DebianCommands) {
  Families f;
  logger::Capture log;
  ASSERT_TRUE(f.make("Debian GNU/Linux", "12")->prepareMachine());
  // The order matters: apt refreshes its package index before dpkg-sig is looked up in it.
  auto calls = f.host.runner.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].args, ElementsAre("/usr/bin/gpg", "--import", f.host.env.paths.gpgKeyCentos8));
  EXPECT_THAT(calls[1].args, ElementsAre("apt", "update"));
  // The confold option keeps existing configuration files and -y accepts apt's question, so
  // together with the noninteractive frontend the install waits for no input.
  EXPECT_THAT(calls[2].args, ElementsAre("apt", "install", "-o", "Dpkg::Options::=--force-confold", "-y", "dpkg-sig"));
  for (const auto& call : calls) {
    EXPECT_EQ(call.program, "/usr/bin/sudo");
    EXPECT_THAT(call.extraEnv, ElementsAre("DEBIAN_FRONTEND=noninteractive"));
    EXPECT_EQ(call.capture, base::Capture::Combined);
  }
  EXPECT_THAT(log.Messages(), ElementsAre("imported gpg pub key", "apt updated", "running install dpkg-sig command",
                                          "installed dpkg-sig"));
}

TEST(PrepareMachine, DebianFailuresStopThePreparation) {
  {
    SCOPED_TRACE("apt update fails: dpkg-sig is not installed");
    Families f;
    f.host.runner.On({"/usr/bin/sudo", "apt", "update"}, Fake::ExitStatus(100, "E: could not resolve"));
    logger::Capture log;
    auto got = f.make("Ubuntu", "22")->prepareMachine();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to update apt, err: [exit status 100]");
    // The two calls are the key import, which is unscripted and succeeds, and the failed update;
    // an install would have been a third.
    EXPECT_EQ(f.host.runner.Calls().size(), 2u);
    EXPECT_THAT(log.Messages(),
                ElementsAre("imported gpg pub key", "failed to update apt with error output [E: could not resolve]",
                            "failed to update apt, err: [failed to update apt, err: [exit status 100]]"));
  }
  {
    SCOPED_TRACE("dpkg-sig install fails");
    Families f;
    f.host.runner.On({"/usr/bin/sudo", "apt", "install"}, Fake::ExitStatus(100, "E: no dpkg-sig"));
    logger::Capture log;
    auto got = f.make("Ubuntu", "22")->prepareMachine();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to install dpkg-sig, err: [exit status 100]");
    // The earlier successful steps have logged messages too, so only these two are asked for, in
    // any order.
    EXPECT_THAT(log.Messages(),
                ::testing::IsSupersetOf({"running install dpkg-sig command",
                                         "failed to install dpkg-sig with error output [E: no dpkg-sig]"}));
  }
}

// The listing is never handed to a shell: every name is its own argument, and
// a line that is no package name stops the removal before anything runs.
TEST(UninstallAgent, RpmRemovesExactlyTheListedNamesWithoutAShell) {
  struct Case {
    std::string label;
    std::string list;
    std::vector<std::string> argv;  // empty: nothing run
    std::string error;
  };
  // Lines are trimmed and blank ones skipped, and an epoch such as "2:" belongs to a valid name.
  // Two of the refused lists begin with a good name, yet nothing runs, so the whole list is
  // checked before the command starts. rpm would read "--nodeps" as an option that turns off its
  // dependency check.
  const std::vector<Case> cases = {
      {"several packages, one per line",
       "telvar-agent-1.2.3-1.el8.x86_64\ntelvar-agent-fips-1.2.3-1.el8.x86_64\n",
       {"/usr/bin/sudo", "-n", "/bin/rpm", "-e", "telvar-agent-1.2.3-1.el8.x86_64",
        "telvar-agent-fips-1.2.3-1.el8.x86_64"},
       ""},
      {"blank lines and carriage returns",
       "\r\n telvar-agent-2:1.0-1.noarch\r\n\r\n",
       {"/usr/bin/sudo", "-n", "/bin/rpm", "-e", "telvar-agent-2:1.0-1.noarch"},
       ""},
      {"a further line that is a command",
       "telvar-agent-1.0-1.x86_64\ntouch /tmp/owned",
       {},
       "refusing to remove \"touch /tmp/owned\": not a package name"},
      {"shell text inside a line",
       "telvar-agent-1.0;reboot",
       {},
       "refusing to remove \"telvar-agent-1.0;reboot\": not a package name"},
      {"an option in place of a name",
       "telvar-agent-1.0-1.x86_64\n--nodeps",
       {},
       "refusing to remove \"--nodeps\": not a package name"},
      {"nothing listed", " \n", {}, "no package to remove in \" \\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Families f;
    auto got = f.make("Vexlin Linux Server")->uninstallAgent(c.list);
    auto calls = f.host.runner.Calls();
    if (c.error.empty()) {
      EXPECT_TRUE(got);
      ASSERT_EQ(calls.size(), 1u);
      // Program and arguments are joined so that one comparison covers the whole command, order
      // and count included.
      std::vector<std::string> argv{calls[0].program};
      argv.insert(argv.end(), calls[0].args.begin(), calls[0].args.end());
      EXPECT_EQ(argv, c.argv);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_THAT(calls, IsEmpty());
    }
  }
}

TEST(UninstallAgent, OtherFamilies) {
  {
    SCOPED_TRACE("Debian family: nothing is done");
    Families f;
    // Success is reported although a package was listed, so a caller cannot take it as proof of a
    // removal.
    EXPECT_TRUE(f.make("Ubuntu", "22")->uninstallAgent("telvar-agent"));
    EXPECT_THAT(f.host.runner.Calls(), IsEmpty());
  }
  {
    SCOPED_TRACE("Windows: the product script, the list unused");
    Families f;
    f.host.runner.On({"powershell"}, Fake::Ok("Uninstalling Telvar-agent with IdentifyingNumber {1}\nSuccessfully "
                                              "uninstalled Telvar-agent"));
    logger::Capture log;
    // The argument names no product; the script selects them itself by the name pattern checked
    // below.
    EXPECT_TRUE(f.make("Windows", "2019")->uninstallAgent("ignored"));
    auto calls = f.host.runner.Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].args.size(), 2u);
    EXPECT_EQ(calls[0].args[0], "-Command");
    EXPECT_THAT(calls[0].args[1], HasSubstr("$_.Name -like \"Telvar-agent*\""));
    EXPECT_THAT(log.Messages(), ElementsAre("Uninstallation script output: Uninstalling Telvar-agent with "
                                            "IdentifyingNumber {1}\nSuccessfully uninstalled Telvar-agent"));
  }
  {
    SCOPED_TRACE("Windows: the script fails");
    Families f;
    f.host.runner.On({"powershell"}, Fake::ExitStatus(1, "Access is denied."));
    logger::Capture log;
    auto got = f.make("windows", "2019")->uninstallAgent("");
    ASSERT_FALSE(got);
    // The caller gets the exit status alone; the text PowerShell printed is only in the log.
    EXPECT_EQ(got.error().message(), "exit status 1");
    EXPECT_THAT(log.Messages(), ElementsAre("Failed to uninstall old versions of Telvar-agent: exit status 1\nOutput: "
                                            "Access is denied."));
  }
}

}  // namespace
}  // namespace telvar
