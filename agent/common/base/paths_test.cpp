/*
 * Checks the search for programs and files on small trees in temporary folders, with the expected
 * paths moved under the same root. It covers the search order, the fields that WithProgramsFound
 * must leave alone, and the candidates that FirstFile passes over.
 */
#include "agent/common/base/paths.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/common/base/text.h"
#include "tests/support/temp_dir.h"

namespace telvar::base {
namespace {

// A program file in the temporary root, executable or not.
std::string put(const testsupport::TempDir& root, const std::string& path, bool executable = true) {
  // The leading slash is dropped to make the path relative to the root: "/bin/rpm" is written as
  // "bin/rpm".
  std::string file = root.Write(path.substr(1), "#!/bin/sh\n");
  ::chmod(file.c_str(), executable ? 0755 : 0644);
  return file;
}

TEST(FindProgram, TakesTheNamedPathElseTheFirstFolderThatHasIt) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // executables under the root
    std::vector<std::string> plain;  // files that are not executable
    std::string named;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"where it is named", {"/usr/bin/kill", "/bin/kill"}, {}, "/usr/bin/kill", "/usr/bin/kill"},
      {"/bin when /usr is not merged", {"/bin/kill"}, {}, "/usr/bin/kill", "/bin/kill"},
      {"/usr/bin before /bin", {"/usr/bin/rpm", "/bin/rpm"}, {}, "/opt/rpm", "/usr/bin/rpm"},
      {"sbin as the last resort", {"/sbin/systemctl"}, {}, "/bin/systemctl", "/sbin/systemctl"},
      {"not executable is not there", {"/bin/gpg"}, {"/usr/bin/gpg"}, "/usr/bin/gpg", "/bin/gpg"},
      {"nowhere: the named path", {}, {"/bin/dpkg-sig"}, "/usr/bin/dpkg-sig", "/usr/bin/dpkg-sig"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir root;
    std::filesystem::create_directories(root.File("usr/bin/kill.d"));  // a folder is no program either
    for (const auto& f : c.files) put(root, f);
    for (const auto& f : c.plain) put(root, f, false);
    std::vector<std::string> dirs;
    // Uses the real list under the root, so the cases also pin the order of kProgramDirs.
    for (const auto& dir : kProgramDirs) dirs.push_back(root.path() + dir);
    // A path under /opt isn't moved, so that case needs a machine without an executable /opt/rpm.
    // Its result comes from the base name "rpm" alone.
    std::string named = c.named.starts_with("/opt") ? c.named : root.path() + c.named;
    std::string want = c.want.starts_with("/opt") ? c.want : root.path() + c.want;
    EXPECT_EQ(FindProgram(named, dirs), want) << c.name;
  }
}

TEST(FindProgram, ProgramsRunAsThePluginAreLookedForThoseRunThroughSudoStayWhereThePolicyNamesThem) {
  testsupport::TempDir root;
  Paths named;
  std::vector<std::string*> programs = {&named.sudo,    &named.rpm, &named.systemctl,
                                        &named.rootRpm, &named.gpg, &named.dpkgSig};
  for (std::string* p : programs) {
    // Copied, as the next line overwrites the string that the base name was taken from.
    std::string name(BaseName(*p));
    *p = root.path() + "/usr/bin/" + name;  // not there
    // rpm and rootRpm share a base name, so this file is written twice to the same effect.
    put(root, "/bin/" + name);
  }
  Paths found = WithProgramsFound(named, {root.path() + "/usr/bin", root.path() + "/bin"});
  for (const std::string& p : {found.sudo, found.rpm}) EXPECT_EQ(p, root.path() + "/bin/" + std::string(BaseName(p)));
  // The search would find these in /bin as well, but their fields must not change. So rpm and
  // rootRpm start at the same path here and end at different ones.
  for (const std::string& p : {found.systemctl, found.rootRpm, found.gpg, found.dpkgSig}) {
    EXPECT_EQ(p, root.path() + "/usr/bin/" + std::string(BaseName(p)));
  }
}

TEST(FirstFile, TheFirstFileWithSomethingInIt) {
  testsupport::TempDir root;
  std::string empty = root.Write("empty.pem", "");
  std::filesystem::create_directories(root.File("dir.pem"));
  std::string second = root.Write("second.pem", "-----BEGIN CERTIFICATE-----\n");
  std::string third = root.Write("third.pem", "-----BEGIN CERTIFICATE-----\n");
  // Each candidate before second fails one condition: it doesn't exist, has size 0 or is a folder.
  // The third file would do too, so this also shows that the first match wins.
  EXPECT_EQ(FirstFile({root.File("missing.pem"), empty, root.File("dir.pem"), second, third}), second);
  EXPECT_EQ(FirstFile({root.File("missing.pem"), empty}), "");
  EXPECT_EQ(FirstFile({}), "");
}

}  // namespace
}  // namespace telvar::base
