// The package family of the operating system: rpm (Vexlin Linux Server,
// CentOS Linux), deb (Ubuntu, Debian GNU/Linux) or Windows. A family holds
// everything that differs between them: the files in the working directory,
// the package format, the signature check, the machine preparation, the
// same-version query and the package commands, install step included.
// Which family an OS belongs to is decided here alone: the installer builds
// its family, and the process entry and `-plan` take the host's version text
// and service manager from the functions below; nothing else asks which
// family it runs on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/base/env.h"
#include "agent/common/base/error.h"
#include "agent/common/base/process.h"
#include "plugins/telvar/agent_state.h"
#include "plugins/telvar/executor.h"
#include "plugins/telvar/service.h"

namespace telvar {

enum class FamilyKind { rpm, deb, windows };

// The family of a supported OS name, compared ignoring case; none for any
// other name (the bare "CentOS" included).
std::optional<FamilyKind> familyOf(std::string_view osName);
// A supported OS name as its release files spell it ("ubuntu" gives
// "Ubuntu"); none for any other name.
std::optional<std::string_view> supportedOSSpelling(std::string_view osName);

// The package format of a family, with its dot: ".rpm", ".deb", ".msi".
std::string packageExtension(FamilyKind kind);

// Whether the OS runs a Linux family (the agent under systemd).
bool isSupportedLinuxOS(const std::string& name);

// The OS as the plugin goes by it: its name and reported version, the
// version text its family reads (Windows asks the fallback), its family.
struct HostOS {
  std::string name;
  std::string reportedVersion;
  std::string version;
  std::optional<FamilyKind> family;  // none: an unsupported OS
};
HostOS identifyHostOS(base::FileSystem& files, const base::Paths& paths);

// The agent's service manager on a host of a supported OS: systemd on Linux,
// the Windows service manager on Windows; the choice is logged.
std::unique_ptr<telvarService> newServiceManager(const HostOS& host, base::Env env, StatusFields& status);

// The text of an OS version that holds its general version number: Windows
// names its release by the year somewhere in the text, the others are read
// whole.
std::string versionNumberText(FamilyKind kind, const std::string& version);

// Case-insensitive comparison of an OS name with an ASCII name under simple
// case folding: besides ASCII letters, U+017F folds to s and U+212A to k.
bool equalFoldName(std::string_view name, std::string_view ascii);

// Installed package names the queries ask about, and the one to ask about for
// a package being installed.
inline constexpr std::string_view kAgentPackage = "telvar-agent";
inline constexpr std::string_view kAgentFipsPackage = "telvar-agent-fips";
std::string installedPackageName(std::string_view packageName);

// What a family fixes when it is chosen.
struct FamilyProfile {
  std::string cacheDir;  // the working directory
  std::string cachePackageFile;
  std::string versionFile;
  std::string cacheVersionInfoFile;
  std::string versionInfoBucketOverrideFile;
  std::string packageExtension;        // with its dot
  CommandTemplate sigVerificationCmd;  // the package file is its last argument
  std::string sigVerMessage;           // in the tool's output when the signature is good
};

// The root-owned install helper through sudo, the only way the plugin
// changes a Linux package: "sudo -n HELPER TOOL OPERATION" with the
// downloaded package on standard input, so root opens no path of ours and
// checks its own copy before the tool sees it.
base::Command installHelperCommand(const base::Paths& paths, const std::string& tool, const std::string& operation,
                                   const std::string& packageFile);

// A sudo command as the log shows it: "sudo -n ... < file".
std::string sudoCommandText(const base::Command& cmd);

// What a family is built from.
struct FamilySetup {
  std::string osName;     // letter case as reported
  std::string osVersion;  // general version number
  base::Env env;
  // Where the downloaded document and package go, under their usual names;
  // empty: the working directory. The commands that read the package use it.
  std::string tempDir = {};
};

class PackageFamily {
 public:
  virtual ~PackageFamily() = default;

  const FamilyProfile& profile() const { return profile_; }

  // Readies the machine for signature verification (keys, tools); run once,
  // when the installer is built.
  virtual base::Result<void> prepareMachine() = 0;

  // Whether the downloaded package carries exactly the version the package
  // manager has installed; any failed query answers false.
  bool isVersionSame(const std::string& packageName);

  // Installs the downloaded package, its output logged, and returns the
  // outcome of the command that decides the pass. The rpm family downgrades
  // when the install has nothing to do; the Windows family first removes the
  // installed products (agentExists), and a failed removal is the error.
  virtual base::Result<base::Outcome> install(bool agentExists) = 0;

  // The installed agent packages, one per line, as the variant check lists
  // them; none for a family that keeps no variants apart (all but rpm).
  virtual std::optional<base::Outcome> listInstalledAgents() const { return std::nullopt; }

  // Removes the FIPS or non-FIPS variant that does not fit the realm. Only
  // the rpm family has anything to do.
  virtual base::Result<void> uninstallConflictingFipsAndNonFips(const std::string& /*realmKey*/) { return {}; }

  // The version of the installed variant that packageName installs, as the
  // package manager reports it; none when the query fails or the family
  // cannot tell (Windows).
  virtual std::optional<std::string> installedVersion(const std::string& /*packageName*/) const { return std::nullopt; }

  // Whether more than one agent product is installed. Only Windows can tell.
  virtual bool isMultipleVersionInstalled() { return false; }

  // Removes the installed agent packages: those listed (rpm family) or every
  // agent product (Windows); nothing on the deb family.
  virtual base::Result<void> uninstallAgent(const std::string& /*installedList*/) { return {}; }

 protected:
  PackageFamily(FamilySetup setup, FamilyProfile profile) : setup_(std::move(setup)), profile_(std::move(profile)) {}

  // The two version queries of isVersionSame, each with the output reduced
  // to the version; the installed one runs only when the first succeeded.
  struct VersionQueries {
    base::Outcome fresh, installed;
  };
  virtual VersionQueries queryVersions(const std::string& installedName) = 0;

  base::ProcessRunner& runner() { return *setup_.env.runner; }

  // Runs cmd with its output captured, and logs the output as that of the
  // "installing" or "downgrading" command.
  base::Outcome runLogged(base::Command cmd, std::string_view doing);
  // Runs the install helper with the package manager tool and operation,
  // logged as the plugin runs it.
  base::Outcome runInstallHelper(const std::string& tool, const std::string& operation, std::string_view doing);

  FamilySetup setup_;
  FamilyProfile profile_;
};

// The files of a Linux family in the working directory (the downloads in
// setup.tempDir when it is set), for packages of kind; the verification
// command and marker are left empty.
FamilyProfile linuxWorkFiles(const FamilySetup& setup, FamilyKind kind);

// Moves the two downloads of p into tempDir, keeping their names; nothing
// when tempDir is empty.
void placeDownloads(FamilyProfile& p, const std::string& tempDir);

// The family of kind for setup.
std::unique_ptr<PackageFamily> newPackageFamily(FamilyKind kind, FamilySetup setup);
std::unique_ptr<PackageFamily> newRpmFamily(FamilySetup setup);
std::unique_ptr<PackageFamily> newDebFamily(FamilySetup setup);
std::unique_ptr<PackageFamily> newWindowsFamily(FamilySetup setup);

// The deb family's reading of dpkg output: the value of the first line that
// begins with "Version:" (after trimming), trimmed; empty without one.
std::string parseDebVersion(const std::string& output);

// The Windows family keeps the .qelm folder across a reinstall: moved under
// the temporary root while the old products are removed, and back before the
// new package installs.
bool saveQelmDirIfExists(const base::Env& env);
void recoverQelmDir(const base::Env& env);

// The Windows family's query of the version an installer database file carries.
std::string msiProductVersionScript(const std::string& packageFile);

}  // namespace telvar
