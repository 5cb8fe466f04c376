// Changing the package on the instance: one pass that waits, downloads,
// verifies and installs (falling back to the package manager's downgrade when
// the install has nothing to do), the removal of a FIPS or non-FIPS variant
// that does not fit the realm, and the Windows .qelm folder kept across a
// reinstall.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/common/base/text.h"
#include "agent/common/clients/metadata.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/common_utils.h"
#include "plugins/telvar/executor.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/targeting.h"
#include "plugins/telvar/version_info_config.h"

namespace telvar {

namespace {

const std::string kSudo = "/usr/bin/sudo";
const std::string kNonInteractive = "DEBIAN_FRONTEND=noninteractive";
const std::string kForceConfold = "Dpkg::Options::=--force-confold";
const std::string kNothingToDo = "Nothing to do";
const std::string kMsiLogName = "telvar_msi.log";
const std::string kQelmSaveFolder = "vexlin_telvar_agent";

const std::string kUninstallProductsScript =
    "$products = Get-WmiObject -Class Win32_Product | Where-Object { $_.Name -like \"Telvar-agent*\" }; "
    "foreach ($product in $products) { "
    "Write-Output \"Uninstalling $($product.Name) with IdentifyingNumber $($product.IdentifyingNumber)\"; "
    "try { $product.Uninstall() | Out-Null; Write-Output \"Successfully uninstalled $($product.Name)\" } "
    "catch { Write-Output \"Failed to uninstall $($product.Name). Error: $_\" } "
    "}";

// Removes the temporary files on every way out of the install pass.
class TempFileCleanup {
 public:
  explicit TempFileCleanup(TelvarAgentInstaller& installer) : installer_(installer) {}
  ~TempFileCleanup() { installer_.cleanupTempFile(); }
  TempFileCleanup(const TempFileCleanup&) = delete;
  TempFileCleanup& operator=(const TempFileCleanup&) = delete;

 private:
  TelvarAgentInstaller& installer_;
};

// The RPM tool by text comparison of the general version: "9" takes dnf, and
// so does anything that sorts after "8"; "7" and "10" take yum.
std::string rpmTool(const std::string& osVersion) { return osVersion >= "8" ? "dnf" : "yum"; }

std::string temporaryRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

// The last element of a path written with either separator, so the Windows
// folder keeps its own name when moved under the temporary root.
std::string lastPathElement(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  size_t cut = trimmed.find_last_of("/\\");
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

std::string qelmSaveDir() { return base::JoinPath({temporaryRoot(), kQelmSaveFolder}); }

std::string qelmSavedPath(const std::string& qelmDir) {
  return base::JoinPath({qelmSaveDir(), lastPathElement(qelmDir)});
}

// The names an installed-package listing may hold: letters, digits and the
// punctuation of name, epoch, version, release and architecture. A line that
// starts with "-" would be read as an option, and blanks would split it.
bool looksLikePackageName(const std::string& name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("._+-~^:").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// One package name per non-empty line of the listing.
base::Result<std::vector<std::string>> packageNamesToRemove(const std::string& installedList) {
  std::vector<std::string> names;
  for (const auto& line : base::Split(installedList, "\n")) {
    std::string name = base::TrimSpace(line);
    if (name.empty()) continue;
    if (!looksLikePackageName(name)) return base::Failf("refusing to remove {:?}: not a package name", name);
    names.push_back(std::move(name));
  }
  if (names.empty()) return base::Failf("no package to remove in {:?}", installedList);
  return names;
}

// The folder and its missing parents, each new one with bits 0755 before the
// umask; an existing folder is left as it is.
base::Result<void> makeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::ErrnoError("mkdir " + path, ENOTDIR));
  }
  size_t cut = path.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    if (auto parent = makeDirs(path.substr(0, cut)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::ErrnoError("mkdir " + path, err));
  }
  return {};
}

}  // namespace

base::Result<void> TelvarAgentInstaller::installTelvarAgent(const std::string& bucket, const std::string& packageName,
                                                            bool agentExists, const std::string& fallbackPackageName,
                                                            const std::string& targetVersion) {
  LOGF("start installing {} Telvar agent as an upgrade", targetVersion);
  TempFileCleanup cleanup(*this);

  if (auto waited = initialDelay(); !waited) {
    LOGF("quit downloading, err: [{}]", waited.error());
    return waited;
  }
  if (auto downloaded = downloadTelvarAgent(bucket, packageName, fallbackPackageName); !downloaded) {
    LOGF("failed to download and write Telvar agent to temp file {}, err: [{}]", cachePackageFile,
         downloaded.error());
    return downloaded;
  }
  if (auto verified = verifySignature(); !verified) {
    std::string text = fmt::format("failed to verify signature of Telvar agent package, err: [{}]", verified.error());
    LOGF("{}", text);
    return base::Fail(text);
  }
  if (agentExists && isVersionSame(*env.runner, packageName, osName, cachePackageFile)) {
    LOGF("installed version is same as new version, skip installation");
    updateVersionFile(targetVersion);
    return {};
  }

  base::Command install;
  install.capture = base::Capture::Combined;
  std::string tool;
  if (isRpmFamily(osName)) {
    tool = rpmTool(osVersion);
    LOGF("running 'sudo -n {} --disablerepo=* install -y {}'", tool, cachePackageFile);
    install.program = kSudo;
    install.args = {"-n", tool, "--disablerepo=*", "install", "-y", cachePackageFile};
  } else if (isDebFamily(osName)) {
    tool = "apt";
    LOGF("running 'sudo {} {} install -o {} -y {}'", tool, "--allow-downgrades", kForceConfold, cachePackageFile);
    install.program = kSudo;
    install.args = {tool, "--allow-downgrades", "install", "-o", kForceConfold, "-y", cachePackageFile};
    install.extraEnv = {kNonInteractive};
  } else if (isWindows(osName)) {
    tool = "msiexec";
    bool saved = false;
    if (agentExists) {
      saved = saveQelmDirIfExists();
      if (auto removed = uninstallAgent(*env.runner, "", osName); !removed) {
        // The old product is still there, so its folder goes back with it
        // rather than being stranded under the temporary root.
        if (saved) recoverQelmDir();
        return removed;
      }
    }
    std::string logFile = base::ExpandEnv(cacheDir + "\\" + kMsiLogName);
    LOGF("running '{} /i {} /quiet /norestart /L*V {}'", tool, cachePackageFile, logFile);
    install.program = tool;
    install.args = {"/i", cachePackageFile, "/quiet", "/norestart", "/L*V", logFile};
    if (saved) recoverQelmDir();
  } else {
    LOGF("unsupported os {}, panicking", osName);
    return base::Failf("Telvar agent is in unsupported os {}. Quit installing", osName);
  }

  base::Outcome outcome = env.runner->Run(install);
  LOGF("========= Telvar agent installing command execution output =========\n {}", outcome.output);
  if (outcome.output.find(kNothingToDo) != std::string::npos) {
    LOGF("start installing Telvar agent as a downgrade");
    LOGF("running 'sudo -n {} --disablerepo=* downgrade -y {}'", tool, cachePackageFile);
    base::Command downgrade;
    downgrade.program = kSudo;
    downgrade.args = {"-n", tool, "--disablerepo=*", "downgrade", "-y", cachePackageFile};
    downgrade.capture = base::Capture::Combined;
    // Only the downgrade decides the pass: the install's own failure is the
    // package manager declining to go backwards.
    outcome = env.runner->Run(downgrade);
    LOGF("========= Telvar agent downgrading command execution output =========\n {}", outcome.output);
  }
  if (!outcome.ok()) {
    LOGF("failed to execute the command to install Telvar agent, err: [{}]", *outcome.error);
    return base::Fail(*outcome.error);
  }

  updateVersionFile(targetVersion);
  LOGF("finish installing Telvar agent with version {}", targetVersion);
  return {};
}

base::Result<void> TelvarAgentInstaller::uninstallConflictingFipsAndNonFips() {
  auto metadata = clients::GetMetadata(metadataClient);
  if (!metadata) {
    LOGF("failed to get metadata from instance metadata, err: [{}]", metadata.error());
    return base::Fail(metadata.error());
  }
  std::string realm = metadata->RegionInfo ? metadata->RegionInfo->RealmKey : std::string();
  if (!isRpmFamily(osName)) return {};

  base::Outcome listed = ExecutePipedCommands(*env.runner, "rpm -qa | grep telvar-agent");
  if (!listed.ok()) {
    LOGF("failed to get the version details: {}", *listed.error);
    return base::Fail(*listed.error);
  }
  LOGF("Agent version installed: {}", listed.output);

  const bool fipsInstalled = listed.output.find("-fips") != std::string::npos;
  const bool fipsRealm = isFipsRealm(realm);
  std::string kind;
  if (fipsInstalled && !fipsRealm) {
    kind = "fips";
  } else if (!fipsInstalled && fipsRealm) {
    kind = "non-fips";
  } else {
    return {};
  }
  LOGF("Uninstalling the {} agent in the {} realm", kind, realm);
  if (auto removed = uninstallAgent(*env.runner, listed.output, osName); !removed) return removed;
  LOGF("Uninstallation done successfully");
  return {};
}

base::Result<void> uninstallAgent(base::ProcessRunner& runner, const std::string& installedList,
                                  const std::string& osName) {
  if (isRpmFamily(osName)) {
    // Each listed name is its own argument and no shell reads the listing,
    // so a further line can never run as a command.
    auto names = packageNamesToRemove(installedList);
    if (!names) return base::Fail(names.error());
    std::vector<std::string> args = {"rpm", "-e"};
    args.insert(args.end(), names->begin(), names->end());
    base::Outcome out = ExecuteCommand(runner, "sudo", args);
    if (!out.ok()) return base::Fail(*out.error);
    return {};
  }
  if (isWindows(osName)) {
    base::Outcome out = ExecuteCommand(runner, "powershell", {"-Command", kUninstallProductsScript});
    if (!out.ok()) {
      LOGF("Failed to uninstall old versions of Telvar-agent: {}\nOutput: {}", *out.error, out.output);
      return base::Fail(*out.error);
    }
    LOGF("Uninstallation script output: {}", out.output);
    return {};
  }
  return {};
}

bool TelvarAgentInstaller::saveQelmDirIfExists() {
  const std::string& qelmDir = env.paths.windowsQelmDir;
  struct stat st;
  if (::stat(qelmDir.c_str(), &st) != 0 && errno == ENOENT) return false;

  const std::string saveDir = qelmSaveDir();
  if (auto made = makeDirs(saveDir); !made) {
    LOGF("Error creating temp dir {}, couldn't save .qelm folder: {}", saveDir, made.error());
    return false;
  }
  const std::string target = qelmSavedPath(qelmDir);
  if (::rename(qelmDir.c_str(), target.c_str()) != 0) {
    LOGF("Error moving .qelm folder to temp directory: {}", base::ErrnoError("rename " + qelmDir + " " + target, errno));
    return false;
  }
  LOGF(".qelm folder moved to temp directory");
  return true;
}

void TelvarAgentInstaller::recoverQelmDir() {
  const std::string& qelmDir = env.paths.windowsQelmDir;
  const std::string saved = qelmSavedPath(qelmDir);
  if (::rename(saved.c_str(), qelmDir.c_str()) != 0) {
    LOGF("Error moving .qelm folder back to original location: {}",
         base::ErrnoError("rename " + saved + " " + qelmDir, errno));
    return;
  }
  LOGF(".qelm folder moved back to original location:");
}

}  // namespace telvar
