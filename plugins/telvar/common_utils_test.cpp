/*
 * Checks the installed-version helpers against real files in the fake host's directory and against
 * a scripted command runner. The version file tests share a fixture whose installer points into
 * the work directory. The query tests feed canned command results in, then compare the answer, the
 * exact command lines and the log. Most log checks compare the full list of messages, so an extra
 * line fails as well as a missing one.
 */
#include "plugins/telvar/common_utils.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/installer_fakes_test.h"

namespace telvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Fake = base::FakeProcessRunner;

// The work directory is created up front because writing the version file does not create its
// parent, as UpdateFailureIsOnlyLogged shows. host is declared before installer and so outlives
// it.
struct VersionFileTest : ::testing::Test {
  testing::FakeHost host;
  TelvarAgentInstaller installer;
  VersionFileTest() {
    std::filesystem::create_directories(host.env.paths.workDir);
    installer.env = host.env;
    installer.osName = "Ubuntu";
    installer.versionFile = host.env.paths.workDir + "/agent-version";
  }
};

TEST_F(VersionFileTest, Outdated) {
  struct Case {
    // An absent file and an empty one are different cases: the first is logged as no agent
    // installed, the second is read and ranks below any valid target.
    std::optional<std::string> content;  // nullopt: no file
    std::string target;
    bool outdated;
    std::vector<std::string> log;
  };
  // Rows that a plain text comparison would get wrong: 1.9.0 against 1.10.0 and rc.9 against rc.12
  // are ordered by number, 1.2.0 equals 1.2, and +b1 equals +b2 because build metadata does not
  // count. A line end or leading blank makes the installed version invalid and therefore outdated.
  // In the last three rows the target is the invalid one, and the answer is false whatever is
  // installed.
  const std::vector<Case> cases = {
      {std::nullopt, "1.2.3", true, {"no Telvar agent is installed"}},
      {"1.2.3", "1.2.3", false,
       {"the current Telvar agent version is 1.2.3",
        "the current Telvar agent version 1.2.3 is the same as remote Telvar agent version 1.2.3"}},
      {"1.2.3\n", "1.2.3", true,
       {"the current Telvar agent version is 1.2.3\n",
        "the current Telvar agent version is different from remote Telvar agent version 1.2.3"}},
      {" 1.2.3", "1.2.3", true,
       {"the current Telvar agent version is  1.2.3",
        "the current Telvar agent version is different from remote Telvar agent version 1.2.3"}},
      {"1.3.0", "1.2.9", false,
       {"the current Telvar agent version is 1.3.0",
        "the current Telvar agent version 1.3.0 is greater than remote Telvar agent version 1.2.9",
        "Skipping installation"}},
      {"1.2.0", "1.2", false,
       {"the current Telvar agent version is 1.2.0",
        "the current Telvar agent version 1.2.0 is the same as remote Telvar agent version 1.2"}},
      {"1.2.3+b1", "1.2.3+b2", false,
       {"the current Telvar agent version is 1.2.3+b1",
        "the current Telvar agent version 1.2.3+b1 is the same as remote Telvar agent version 1.2.3+b2"}},
      {"1.9.0", "1.10.0", true,
       {"the current Telvar agent version is 1.9.0",
        "the current Telvar agent version is different from remote Telvar agent version 1.10.0"}},
      {"1.2.3-rc.9", "1.2.3-rc.12", true,
       {"the current Telvar agent version is 1.2.3-rc.9",
        "the current Telvar agent version is different from remote Telvar agent version 1.2.3-rc.12"}},
      {"", "0.0.1", true,
       {"the current Telvar agent version is ",
        "the current Telvar agent version is different from remote Telvar agent version 0.0.1"}},
      {"1.0.0", "latest", false,
       {"the current Telvar agent version is 1.0.0", "Invalid version found in version info file",
        "Skipping upgrade"}},
      {"1.0.0", "2.0.0\n", false,
       {"the current Telvar agent version is 1.0.0", "Invalid version found in version info file",
        "Skipping upgrade"}},
      {"9.9.9", "", false,
       {"the current Telvar agent version is 9.9.9", "Invalid version found in version info file",
        "Skipping upgrade"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<none>") + " -> " + c.target);
    // Removing the file first keeps a row from seeing the content of the row before it; removing a
    // file that is not there is no error.
    std::filesystem::remove(installer.versionFile);
    if (c.content) {
      ASSERT_TRUE(base::WriteFile(installer.versionFile, *c.content, 0644));
    }
    logger::Capture log;
    EXPECT_EQ(installer.isTelvarAgentOutdated(c.target), c.outdated);
    EXPECT_EQ(log.Messages(), c.log);
  }
}

TEST_F(VersionFileTest, UnreadableFileIsOutdated) {
  // A directory in place of the file makes the read fail with something other than "does not
  // exist", which selects the other log message. Unlike file permissions, this also works when the
  // tests run as root.
  std::filesystem::create_directories(installer.versionFile);
  logger::Capture log;
  EXPECT_TRUE(installer.isTelvarAgentOutdated("1.0.0"));
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_THAT(log.Messages()[0], HasSubstr("failed to read version file " + installer.versionFile + ", err: ["));
  EXPECT_THAT(log.Messages()[0], HasSubstr("is a directory]"));
}

TEST_F(VersionFileTest, UpdateWritesWholeFile) {
  ASSERT_TRUE(base::WriteFile(installer.versionFile, "10.20.30-long-old-content", 0600));
  logger::Capture log;
  installer.updateVersionFile("1.2.3");
  EXPECT_EQ(host.dir.Read("work/agent-version"), "1.2.3");
  EXPECT_THAT(log.Messages(), ElementsAre("write new Telvar agent version number 1.2.3 into file " +
                                          installer.versionFile));

  // The mode passed to the write matters only when the file is created, and the existing one was
  // made with 0600.
  std::filesystem::remove(installer.versionFile);
  // With the usual umask of 022, a wrongly requested 0666 would also end up as 0644. A zero umask
  // shows the mode that was really asked for. The umask belongs to the whole process, so it is put
  // back right after the call.
  mode_t old = ::umask(0);
  installer.updateVersionFile("2.0.0");
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(installer.versionFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Closes the circle: what updateVersionFile writes must be read back as the same version.
  EXPECT_FALSE(installer.isTelvarAgentOutdated("2.0.0"));
}

// updateVersionFile returns nothing, so the second message is the only sign that the write failed.
TEST_F(VersionFileTest, UpdateFailureIsOnlyLogged) {
  installer.versionFile = host.dir.File("missing-dir/agent-version");
  logger::Capture log;
  installer.updateVersionFile("1.2.3");
  ASSERT_EQ(log.Messages().size(), 2u);
  EXPECT_EQ(log.Messages()[1], "failed to write new Telvar agent version 1.2.3 into file " + installer.versionFile +
                                   ", err: [open " + installer.versionFile + ": no such file or directory]");
}

// The file need not exist: the runner is a fake, and the path only has to turn up in the recorded
// commands.
const std::string kPkg = "/work/temp-telvar";

// The package name carries release 2.el8, yet the answers hold the bare version and the result is
// true. The name serves only to choose the installed package to ask about; the version comes from
// the two queries.
TEST(IsVersionSame, RpmComparesVersionTagOnly) {
  Fake runner;
  runner.On({"rpm", "-qp"}, Fake::Ok("1.2.3"));
  runner.On({"rpm", "-qa"}, Fake::Ok("1.2.3"));
  logger::Capture log;
  EXPECT_TRUE(isVersionSame(runner, "telvar-agent-1.2.3-2.el8.x86_64.rpm", "Vexlin Linux Server", kPkg + ".rpm"));
  EXPECT_THAT(runner.Lines(), ElementsAre("rpm -qp --queryformat %{VERSION} " + kPkg + ".rpm",
                                          "rpm -qa --queryformat %{VERSION} telvar-agent"));
  // Both queries must capture standard output and error together and add nothing to the
  // environment.
  for (const auto& call : runner.Calls()) {
    EXPECT_EQ(call.capture, base::Capture::Combined);
    EXPECT_THAT(call.extraEnv, IsEmpty());
  }
  EXPECT_THAT(log.Messages(), ElementsAre("current installed version of the package is: 1.2.3",
                                          "version being installed is: 1.2.3"));
}

TEST(IsVersionSame, Table) {
  struct Case {
    std::string label;
    std::string package;
    std::string os;
    // Each entry pairs the leading words of a command with the result it gets.
    std::vector<std::pair<std::vector<std::string>, base::Outcome>> script;
    bool same;
    // The expected commands also show where the check gave up: one line means that the installed
    // package was never asked about.
    std::vector<std::string> lines;
  };
  const std::string dpkgDeb = "dpkg-deb -I " + kPkg;
  // Three rows guard the order of the checks. A failed rpm query prints 1.2.3 all the same, and
  // that output must not be used. The deb row without versions yields two empty strings, which
  // would be equal if emptiness were not tested first. The unsupported system needs no script
  // because no command may run. The revision row expects 1.2.3-2 and 1.2.3-1 to differ.
  const std::vector<Case> cases = {
      {"rpm not installed", "telvar-agent-1.2.3.rpm", "CentOS Linux",
       {{{"rpm", "-qp"}, Fake::Ok("1.2.3")}, {{"rpm", "-qa"}, Fake::Ok("")}},
       false,
       {"rpm -qp --queryformat %{VERSION} " + kPkg, "rpm -qa --queryformat %{VERSION} telvar-agent"}},
      {"rpm fips, differs", "telvar-agent-fips-1.2.4.rpm", "centos linux",
       {{{"rpm", "-qp"}, Fake::Ok("1.2.4\n")}, {{"rpm", "-qa"}, Fake::Ok("1.2.3")}},
       false,
       {"rpm -qp --queryformat %{VERSION} " + kPkg,
        "rpm -qa --queryformat %{VERSION} telvar-agent-fips"}},
      {"rpm package query fails", "telvar-agent.rpm", "CentOS Linux",
       {{{"rpm", "-qp"}, Fake::ExitStatus(1, "1.2.3")}},
       false,
       {"rpm -qp --queryformat %{VERSION} " + kPkg}},
      {"deb same", "telvar-agent_1.2.3-1_amd64.deb", "Ubuntu",
       {{{"dpkg-deb"}, Fake::Ok(" new Debian package\n Package: telvar-agent\n Version: 1.2.3-1\n")},
        {{"dpkg", "-s"}, Fake::Ok("Package: telvar-agent\nStatus: install ok installed\nVersion: 1.2.3-1\n")}},
       true,
       {dpkgDeb, "dpkg -s telvar-agent"}},
      {"deb revision differs", "telvar-agent-fips_1.2.3-2.deb", "Debian GNU/Linux",
       {{{"dpkg-deb"}, Fake::Ok(" Version: 1.2.3-2\n")}, {{"dpkg", "-s"}, Fake::Ok("Version: 1.2.3-1\n")}},
       false,
       {dpkgDeb, "dpkg -s telvar-agent-fips"}},
      {"deb not installed", "telvar-agent.deb", "ubuntu",
       {{{"dpkg-deb"}, Fake::Ok(" Version: 1.2.3\n")},
        {{"dpkg", "-s"}, Fake::ExitStatus(1, "dpkg-query: package 'telvar-agent' is not installed")}},
       false,
       {dpkgDeb, "dpkg -s telvar-agent"}},
      {"deb output without versions", "telvar-agent.deb", "Ubuntu",
       {{{"dpkg-deb"}, Fake::Ok("garbage")}, {{"dpkg", "-s"}, Fake::Ok("")}},
       false,
       {dpkgDeb, "dpkg -s telvar-agent"}},
      {"unsupported os", "telvar-agent.rpm", "CentOS", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new runner per row keeps the recorded lines to that row's own commands.
    Fake runner;
    for (const auto& [prefix, outcome] : c.script) runner.On(prefix, outcome);
    std::string file = kPkg;
    EXPECT_EQ(isVersionSame(runner, c.package, c.os, file), c.same);
    EXPECT_EQ(runner.Lines(), c.lines);
  }
}

TEST(IsVersionSame, WindowsQueries) {
  Fake runner;
  std::vector<std::string> scripts;
  runner.OnAny([&](const base::Command& cmd) {
    scripts.push_back(cmd.args.at(1));
    // The script is stored before the answer is chosen, so a size of 1 marks the first query. Only
    // that answer ends in a line break, and the versions must still count as the same.
    return Fake::Ok(scripts.size() == 1 ? "1.2.3.0\r\n" : "1.2.3.0");
  });
  // The quote in the path checks the quoting: it must appear doubled in the script, or PowerShell
  // would end the literal after the O.
  const std::string file = "C:\\Users\\O'Neil\\temp-telvar.msi";
  EXPECT_TRUE(isVersionSame(runner, "telvar-agent-fips-1.2.3.msi", "Windows", file));
  ASSERT_EQ(runner.Calls().size(), 2u);
  for (const auto& call : runner.Calls()) {
    EXPECT_EQ(call.program, "powershell");
    EXPECT_EQ(call.args.at(0), "-Command");
    EXPECT_EQ(call.args.size(), 2u);
  }
  EXPECT_THAT(scripts[0], HasSubstr("New-Object -ComObject WindowsInstaller.Installer"));
  EXPECT_THAT(scripts[0], HasSubstr("'C:\\Users\\O''Neil\\temp-telvar.msi'"));
  EXPECT_THAT(scripts[0], HasSubstr("SELECT Value FROM Property WHERE Property = 'ProductVersion'"));
  // Compared in full, so a brace left doubled by the formatting would show here.
  EXPECT_EQ(scripts[1],
            "(Get-WmiObject -Class Win32_Product | Where-Object { $_.Name -like 'telvar-agent-fips*' }).Version");
}

TEST(ParseDebVersion, Lines) {
  // The first Version line wins, so the 9 further down is ignored, and the blanks around the value
  // are dropped.
  EXPECT_EQ(parseDebVersion(" new Debian package\n  Version:   1.2.3-1  \n Version: 9\n"), "1.2.3-1");
  // Splitting at the newline leaves a carriage return on each line, which trimming has to remove.
  EXPECT_EQ(parseDebVersion("Package: x\r\nVersion: 2.0\r\n"), "2.0");
  EXPECT_EQ(parseDebVersion("Version:"), "");
  // The field name is matched with its case and only at the start of a line, so neither "version:"
  // nor "Installed-Version:" counts.
  EXPECT_EQ(parseDebVersion("Package: x\nversion: 1\n Installed-Version: 3"), "");
  EXPECT_EQ(parseDebVersion(""), "");
}

TEST(MultipleVersions, WindowsCount) {
  // Spelled out again, not taken from kCountInstalledProductsScript, so a change to the constant
  // fails here.
  const std::string script =
      "Get-WmiObject -Class Win32_Product | Where-Object { $_.Name -like \"Telvar-agent*\" } | Measure-Object | "
      "Select-Object -ExpandProperty Count";
  struct Case {
    base::Outcome outcome;
    bool multiple;
    std::string logged;
  };
  // More than one product is needed for true. Text that is not a single number gives false and a
  // log line: "2\n3" is not read as 2, and the twenty nines exceed a 64-bit integer. In the last
  // row the log carries the exit status but not the command's output.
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
    testing::FakeHost host;
    TelvarAgentInstaller installer;
    installer.env = host.env;
    // Lower case on purpose: the system name must match without regard to case, or no command
    // would be run.
    installer.osName = "windows";
    host.runner.OnAny([&](const base::Command&) { return c.outcome; });
    logger::Capture log;
    EXPECT_EQ(installer.isMultipleVersionInstalled(), c.multiple);
    ASSERT_EQ(host.runner.Calls().size(), 1u);
    const base::Command call = host.runner.Calls()[0];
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

// Outside Windows the answer is false before any command is started, so the runner needs no
// script.
TEST(MultipleVersions, OtherSystemsRunNothing) {
  testing::FakeHost host;
  TelvarAgentInstaller installer;
  installer.env = host.env;
  installer.osName = "Ubuntu";
  EXPECT_FALSE(installer.isMultipleVersionInstalled());
  EXPECT_THAT(host.runner.Calls(), IsEmpty());
}

}  // namespace
}  // namespace telvar
