// The Windows family: msi packages checked for an Authenticode signature and
// installed with msiexec after the old products are removed; the agent's
// .qelm folder is kept across the reinstall.
#include <fmt/format.h>

#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/package_family.h"

namespace telvar {
namespace {

const std::string kUsersDir = "C:\\Users\\CRVTELVAR\\AppData\\Local\\Corvane\\plugins\\telvar";
const std::string kServiceProfilesDir =
    "C:\\Windows\\ServiceProfiles\\CRVTELVAR\\AppData\\Local\\Corvane\\plugins\\telvar";
const std::string kMsiLogName = "telvar_msi.log";
const std::string kQelmSaveFolder = "vexlin_telvar_agent";

const std::string kCountInstalledProductsScript =
    "Get-WmiObject -Class Win32_Product | Where-Object { $_.Name -like \"Telvar-agent*\" } | Measure-Object | "
    "Select-Object -ExpandProperty Count";

const std::string kUninstallProductsScript =
    "$products = Get-WmiObject -Class Win32_Product | Where-Object { $_.Name -like \"Telvar-agent*\" }; "
    "foreach ($product in $products) { "
    "Write-Output \"Uninstalling $($product.Name) with IdentifyingNumber $($product.IdentifyingNumber)\"; "
    "try { $product.Uninstall() | Out-Null; Write-Output \"Successfully uninstalled $($product.Name)\" } "
    "catch { Write-Output \"Failed to uninstall $($product.Name). Error: $_\" } "
    "}";

// Single-quoted PowerShell literal.
std::string psQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Prints the version of the installed product whose name begins with installedName.
std::string installedProductVersionScript(std::string_view installedName) {
  return fmt::format("(Get-WmiObject -Class Win32_Product | Where-Object {{ $_.Name -like '{}*' }}).Version",
                     installedName);
}

// The last element of a path written with either separator, so the folder
// keeps its own name when moved under the temporary root.
std::string lastPathElement(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  size_t cut = trimmed.find_last_of("/\\");
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

std::string qelmSavedPath(base::FileSystem& files, const std::string& qelmDir) {
  return base::JoinPath({files.TempDir(), kQelmSaveFolder, lastPathElement(qelmDir)});
}

class WindowsFamily : public PackageFamily {
 public:
  explicit WindowsFamily(FamilySetup setup) : PackageFamily(setup, profileFor(setup)) {}

  base::Result<void> prepareMachine() override {
    LOGF("Windows version: {}", setup_.osVersion);
    return {};
  }

  // An installed agent's products go first; the .qelm folder goes back
  // before the new package installs.
  base::Result<base::Outcome> install(bool agentExists) override {
    bool saved = false;
    if (agentExists) {
      auto removed = uninstallKeepingQelmDir();
      if (!removed) return base::Fail(removed.error());
      saved = *removed;
    }
    base::Command cmd;
    cmd.program = "msiexec";
    const std::string& file = profile_.cachePackageFile;
    std::string logFile = base::ExpandEnv(profile_.cacheDir + "\\" + kMsiLogName);
    LOGF("running '{} /i {} /quiet /norestart /L*V {}'", cmd.program, file, logFile);
    cmd.args = {"/i", file, "/quiet", "/norestart", "/L*V", logFile};
    if (saved) recoverQelmDir(setup_.env);
    return runLogged(std::move(cmd), "installing");
  }

  // Removes every agent product with the .qelm folder moved aside; true when
  // it was moved, for the caller to bring back. A failed removal brings it
  // back at once: the old product is still there, so its folder stays with
  // it rather than being stranded under the temporary root.
  base::Result<bool> uninstallKeepingQelmDir() {
    const bool saved = saveQelmDirIfExists(setup_.env);
    if (auto removed = uninstallAgent(""); !removed) {
      if (saved) recoverQelmDir(setup_.env);
      return base::Fail(removed.error());
    }
    return saved;
  }

  bool isMultipleVersionInstalled() override {
    base::Outcome out = ExecuteCommand(runner(), "powershell", {"-Command", kCountInstalledProductsScript});
    if (!out.ok()) {
      LOGF("Failed to execute PowerShell command: {}", *out.error);
      return false;
    }
    auto count = base::ParseInt(base::TrimSpace(out.output));
    if (!count) {
      LOGF("Failed to convert count to integer: {}", count.error());
      return false;
    }
    return *count > 1;
  }

  // Every agent product goes; the list is not used.
  base::Result<void> uninstallAgent(const std::string&) override {
    base::Outcome out = ExecuteCommand(runner(), "powershell", {"-Command", kUninstallProductsScript});
    if (!out.ok()) {
      LOGF("Failed to uninstall old versions of Telvar-agent: {}\nOutput: {}", *out.error, out.output);
      return base::Fail(*out.error);
    }
    LOGF("Uninstallation script output: {}", out.output);
    return {};
  }

 protected:
  VersionQueries queryVersions(const std::string& installedName) override {
    VersionQueries q;
    q.fresh = ExecuteCommand(runner(), "powershell", {"-Command", msiProductVersionScript(profile_.cachePackageFile)});
    if (q.fresh.ok()) {
      q.installed = ExecuteCommand(runner(), "powershell", {"-Command", installedProductVersionScript(installedName)});
    }
    return q;
  }

 private:
  // Server 2019 and 2022 run the plugin under a service profile.
  static FamilyProfile profileFor(const FamilySetup& setup) {
    const bool serviceProfile =
        setup.osVersion.find("2019") != std::string::npos || setup.osVersion.find("2022") != std::string::npos;
    FamilyProfile p;
    p.cacheDir = serviceProfile ? kServiceProfilesDir : kUsersDir;
    p.packageExtension = packageExtension(FamilyKind::windows);
    p.cachePackageFile = p.cacheDir + "\\temp-telvar" + p.packageExtension;
    p.versionFile = p.cacheDir + "\\agent-version";
    p.cacheVersionInfoFile = p.cacheDir + "\\temp-version-info.yml";
    p.versionInfoBucketOverrideFile = p.cacheDir + "\\version_info_bucket_override";
    placeDownloads(p, setup.tempDir);
    p.sigVerificationCmd = {
        "PowerShell",
        {"Get-AuthenticodeSignature", "-FilePath", p.cachePackageFile, " | Select-Object -Property Status"},
        {}};
    p.sigVerMessage = "Valid";
    return p;
  }
};

}  // namespace

std::string msiProductVersionScript(const std::string& packageFile) {
  return "$installer = New-Object -ComObject WindowsInstaller.Installer; "
         "$database = $installer.GetType().InvokeMember('OpenDatabase', 'InvokeMethod', $null, $installer, @(" +
         psQuote(packageFile) +
         ", 0)); "
         "$view = $database.GetType().InvokeMember('OpenView', 'InvokeMethod', $null, $database, "
         "@(\"SELECT Value FROM Property WHERE Property = 'ProductVersion'\")); "
         "$view.GetType().InvokeMember('Execute', 'InvokeMethod', $null, $view, $null) | Out-Null; "
         "$record = $view.GetType().InvokeMember('Fetch', 'InvokeMethod', $null, $view, $null); "
         "$record.GetType().InvokeMember('StringData', 'GetProperty', $null, $record, 1)";
}

bool saveQelmDirIfExists(const base::Env& env) {
  base::FileSystem& files = *env.files;
  const std::string& qelmDir = env.paths.windowsQelmDir;
  if (auto st = files.Stat(qelmDir); !st && st.error().IsNotExist()) return false;

  // Bits 0755 before the umask for each new folder.
  const std::string saveDir = base::JoinPath({files.TempDir(), kQelmSaveFolder});
  if (auto made = files.MakeDirectories(saveDir, 0755); !made) {
    LOGF("Error creating temp dir {}, couldn't save .qelm folder: {}", saveDir, made.error());
    return false;
  }
  if (auto moved = files.Rename(qelmDir, qelmSavedPath(files, qelmDir)); !moved) {
    LOGF("Error moving .qelm folder to temp directory: {}", moved.error());
    return false;
  }
  LOGF(".qelm folder moved to temp directory");
  return true;
}

void recoverQelmDir(const base::Env& env) {
  const std::string& qelmDir = env.paths.windowsQelmDir;
  if (auto moved = env.files->Rename(qelmSavedPath(*env.files, qelmDir), qelmDir); !moved) {
    LOGF("Error moving .qelm folder back to original location: {}", moved.error());
    return;
  }
  LOGF(".qelm folder moved back to original location:");
}

std::unique_ptr<PackageFamily> newWindowsFamily(FamilySetup setup) {
  return std::make_unique<WindowsFamily>(std::move(setup));
}

}  // namespace telvar
