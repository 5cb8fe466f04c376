/*
 * Maps an operating system name to its package family and derives from it the host description,
 * the service manager, the working files and the package commands. Name lookups go through one
 * table searched with a folding comparison, so a name that matches no row has no family. The base
 * class methods lean on the derived family for the version queries, and hand the downloaded
 * package to the install helper on standard input, logging what the command prints.
 */
#include "plugins/telvar/package_family.h"

#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "agent/common/osinfo/osinfo.h"
#include "plugins/telvar/service_unix.h"

namespace telvar {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

struct SupportedOS {
  std::string_view name;
  FamilyKind kind;
};
// No two names here are equal under folding, so the row order cannot change a result; a new OS
// name needs a row before familyOf knows it.
constexpr SupportedOS kSupportedOS[] = {{"Vexlin Linux Server", FamilyKind::rpm},
                                        {"CentOS Linux", FamilyKind::rpm},
                                        {"Ubuntu", FamilyKind::deb},
                                        {"Debian GNU/Linux", FamilyKind::deb},
                                        {"Windows", FamilyKind::windows}};

// The pointer refers to a row of the static table, so it and the name in it stay valid after the
// call.
const SupportedOS* supportedOS(std::string_view osName) {
  for (const SupportedOS& os : kSupportedOS) {
    if (equalFoldName(osName, os.name)) return &os;
  }
  return nullptr;
}

}  // namespace

// Walks ascii one character at a time while i moves through the bytes of name, by two or three for
// a folded non-ASCII letter, so equal names may differ in length.
bool equalFoldName(std::string_view name, std::string_view ascii) {
  size_t i = 0;
  for (char t : ascii) {
    if (i >= name.size()) return false;
    char c = name[i];
    char lt = lowerAscii(t);
    // An ASCII byte in name is compared directly; the branches below see only a multi-byte
    // character set against an ASCII letter.
    if (static_cast<unsigned char>(c) < 0x80 || static_cast<unsigned char>(t) >= 0x80) {
      if (lowerAscii(c) != lt) return false;
      i++;
    } else if (lt == 's' && name.substr(i, 2) == "\xC5\xBF") {  // long s
      i += 2;
    } else if (lt == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {  // Kelvin sign
      i += 3;
    } else {
      return false;
    }
  }
  // Bytes left over mean that name is longer: "Ubuntu2" ends the loop with i = 6 of 7 and is
  // refused.
  return i == name.size();
}

std::optional<FamilyKind> familyOf(std::string_view osName) {
  const SupportedOS* os = supportedOS(osName);
  return os ? std::optional(os->kind) : std::nullopt;
}

std::optional<std::string_view> supportedOSSpelling(std::string_view osName) {
  const SupportedOS* os = supportedOS(osName);
  return os ? std::optional(os->name) : std::nullopt;
}

std::string packageExtension(FamilyKind kind) {
  switch (kind) {
    case FamilyKind::rpm:
      return ".rpm";
    case FamilyKind::deb:
      return ".deb";
    case FamilyKind::windows:
      return ".msi";
  }
  return "";
}

bool isSupportedLinuxOS(const std::string& name) {
  auto kind = familyOf(name);
  return kind == FamilyKind::rpm || kind == FamilyKind::deb;
}

HostOS identifyHostOS(base::FileSystem& files, const base::Paths& paths) {
  osinfo::NameVersion os = osinfo::GetOsNameVersion(files, paths);
  HostOS host{.name = os.name, .reportedVersion = os.version, .version = os.version, .family = familyOf(os.name)};
  // Only version is replaced; reportedVersion keeps the text from GetOsNameVersion.
  if (host.family == FamilyKind::windows) host.version = osinfo::GetWindowsOSVersionFallback(files, paths);
  return host;
}

// Anything but Windows, a host without a family included, takes the systemd path.
std::unique_ptr<telvarService> newServiceManager(const HostOS& host, base::Env env, StatusFields& status) {
  if (host.family == FamilyKind::windows) {
    LOGF("in {} {}, use windows service manager as service manager", host.name, host.version);
    return newWindowsServiceManager(std::move(env), status);
  }
  LOGF("in {} {}, use systemd as service manager", host.name, host.version);
  return newSystemdServiceManager(std::move(env), status);
}

std::string versionNumberText(FamilyKind kind, const std::string& version) {
  if (kind != FamilyKind::windows) return version;
  // The first year in list order wins: "Windows Server 2019 Datacenter" gives "2019", and a text
  // with none of them comes back whole.
  for (const char* year : {"2012", "2016", "2019", "2022"}) {
    if (version.find(year) != std::string::npos) return year;
  }
  return version;
}

// The search is case-sensitive and matches anywhere in the name: "telvar-agent-fips-1.2.4.rpm"
// gives "telvar-agent-fips".
std::string installedPackageName(std::string_view packageName) {
  return std::string(packageName.find("fips") != std::string_view::npos ? kAgentFipsPackage : kAgentPackage);
}

FamilyProfile linuxWorkFiles(const FamilySetup& setup, FamilyKind kind) {
  const std::string& workDir = setup.env.paths.workDir;
  FamilyProfile p;
  p.cacheDir = workDir;
  p.packageExtension = packageExtension(kind);
  p.cachePackageFile = base::JoinPath({workDir, "temp-telvar" + p.packageExtension});
  p.versionFile = base::JoinPath({workDir, "agent-version"});
  p.cacheVersionInfoFile = base::JoinPath({workDir, "temp-version-info.yml"});
  p.versionInfoBucketOverrideFile = base::JoinPath({workDir, "version_info_bucket_override"});
  placeDownloads(p, setup.tempDir);
  return p;
}

// Rewrites the two path fields only; a command already built from the old package path keeps it,
// so build such commands afterwards. With tempDir "/plan", "/work/temp-telvar.rpm" becomes
// "/plan/temp-telvar.rpm".
void placeDownloads(FamilyProfile& p, const std::string& tempDir) {
  if (tempDir.empty()) return;
  for (std::string* file : {&p.cachePackageFile, &p.cacheVersionInfoFile}) {
    size_t cut = file->find_last_of("/\\");
    *file = base::JoinPath({tempDir, cut == std::string::npos ? *file : file->substr(cut + 1)});
  }
}

base::Command installHelperCommand(const base::Paths& paths, const std::string& tool, const std::string& operation,
                                   const std::string& packageFile) {
  base::Command cmd;
  cmd.program = paths.sudo;
  cmd.args = {"-n", paths.installAgentHelper, tool, operation};
  cmd.stdinFile = packageFile;
  return cmd;
}

std::string sudoCommandText(const base::Command& cmd) {
  std::string line = cmd.Line();
  // Cuts the program path off the front, so "/usr/bin/sudo -n" shows as "sudo -n"; a line that
  // does not begin with the path is returned untouched.
  return line.starts_with(cmd.program) ? "sudo" + line.substr(cmd.program.size()) : line;
}

base::Outcome PackageFamily::runLogged(base::Command cmd, std::string_view doing) {
  // Replaces any capture mode the caller set, as the output is logged below.
  cmd.capture = base::Capture::Combined;
  base::Outcome outcome = runner().Run(cmd);
  LOGF("========= Telvar agent {} command execution output =========\n {}", doing, outcome.output);
  return outcome;
}

base::Outcome PackageFamily::runInstallHelper(const std::string& tool, const std::string& operation,
                                              std::string_view doing) {
  base::Command cmd = installHelperCommand(setup_.env.paths, tool, operation, profile_.cachePackageFile);
  LOGF("running '{}'", sudoCommandText(cmd));
  return runLogged(std::move(cmd), doing);
}

bool PackageFamily::isVersionSame(const std::string& packageName) {
  VersionQueries q = queryVersions(installedPackageName(packageName));
  if (!q.fresh.ok() || !q.installed.ok()) return false;
  LOGF("current installed version of the package is: {}", q.installed.output);
  LOGF("version being installed is: {}", q.fresh.output);
  // A query that printed no version proves nothing: install rather than skip.
  if (q.fresh.output.empty() || q.installed.output.empty()) return false;
  // Exact text comparison with no ordering, so an older package counts as different just as a
  // newer one does.
  return q.fresh.output == q.installed.output;
}

std::unique_ptr<PackageFamily> newPackageFamily(FamilyKind kind, FamilySetup setup) {
  switch (kind) {
    case FamilyKind::rpm:
      return newRpmFamily(std::move(setup));
    case FamilyKind::deb:
      return newDebFamily(std::move(setup));
    case FamilyKind::windows:
      return newWindowsFamily(std::move(setup));
  }
  return nullptr;
}

}  // namespace telvar
