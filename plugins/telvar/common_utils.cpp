/*
 * Decides whether an agent package has to be installed or cleaned up, from the version file and
 * from the system's package tools. The version file is compared with a target version and
 * rewritten by updateVersionFile; the other checks run rpm, dpkg or PowerShell, chosen by OS name.
 * Failures surface as a plain bool, not an error: an unreadable version file counts as outdated, a
 * failed version query as not the same, and a failed count as not multiple.
 */
#include "plugins/telvar/common_utils.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/executor.h"
#include "plugins/telvar/installer.h"
#include "plugins/telvar/semver.h"

namespace telvar {

namespace {

// Independent of the locale; bytes outside A to Z, including those of UTF-8 sequences, pass
// through unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Single-quoted PowerShell literal.
std::string psQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    // A quote inside the literal is written twice, so O'Neil becomes 'O''Neil'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

// The loop walks ascii while i walks the bytes of name, since one ASCII letter may match one, two
// or three bytes. "Windows" spelled with a long s at the end is eight bytes and still matches the
// seven letters.
bool equalFoldName(std::string_view name, std::string_view ascii) {
  size_t i = 0;
  for (char t : ascii) {
    if (i >= name.size()) return false;
    char c = name[i];
    char lt = lowerAscii(t);
    // The folding branches are reached only when name has a non-ASCII byte where ascii has an
    // ASCII letter.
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
  // Leftover bytes mean no match: "CentOS Linux 8" is not "CentOS Linux".
  return i == name.size();
}

bool isWindows(std::string_view osName) { return equalFoldName(osName, "Windows"); }

// Whole names are compared, so "CentOS" alone belongs to no family and isVersionSame answers false
// for it.
bool isRpmFamily(std::string_view osName) {
  return equalFoldName(osName, "Vexlin Linux Server") || equalFoldName(osName, "CentOS Linux");
}

bool isDebFamily(std::string_view osName) {
  return equalFoldName(osName, "Ubuntu") || equalFoldName(osName, "Debian GNU/Linux");
}

// Looks for lower-case "fips" anywhere in the name: telvar-agent-fips-1.2.4.rpm gives
// telvar-agent-fips, without version or suffix.
std::string installedPackageName(std::string_view packageName) {
  return std::string(packageName.find("fips") != std::string_view::npos ? kAgentFipsPackage : kAgentPackage);
}

// Out-Null drops what Execute returns, so that the script's output is the version alone, which
// isVersionSame compares as text.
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

// Doubled braces come out of fmt as single ones; only the {} is replaced by the name.
std::string installedProductVersionScript(std::string_view installedName) {
  return fmt::format("(Get-WmiObject -Class Win32_Product | Where-Object {{ $_.Name -like '{}*' }}).Version",
                     installedName);
}

// PowerShell's -like ignores case, so names beginning with telvar-agent are counted too.
const std::string kCountInstalledProductsScript =
    "Get-WmiObject -Class Win32_Product | Where-Object { $_.Name -like \"Telvar-agent*\" } | Measure-Object | "
    "Select-Object -ExpandProperty Count";

bool TelvarAgentInstaller::isTelvarAgentOutdated(const std::string& targetVersion) {
  auto content = base::ReadFile(versionFile);
  if (!content) {
    if (content.error().IsNotExist()) {
      LOGF("no Telvar agent is installed");
    } else {
      LOGF("failed to read version file {}, err: [{}]", versionFile, content.error());
    }
    return true;
  }
  LOGF("the current Telvar agent version is {}", *content);
  // The file is compared as written: a line end or blank makes it invalid,
  // and so older than any valid target.
  std::string current = "v" + *content;
  std::string wanted = "v" + targetVersion;
  // An unusable target such as "latest" must not set off an installation, so the answer is false.
  // The installed version is not checked here, because an invalid one should lead to an upgrade.
  if (!semver::IsValid(wanted)) {
    LOGF("Invalid version found in version info file");
    LOGF("Skipping upgrade");
    return false;
  }
  // Parts compare as numbers: 1.9.0 is below 1.10.0 and so outdated. An installed 1.3.0 is kept
  // when the target is 1.2.9, so there is no downgrade.
  int order = semver::Compare(current, wanted);
  if (order == 0) {
    LOGF("the current Telvar agent version {} is the same as remote Telvar agent version {}", *content,
         targetVersion);
    return false;
  }
  if (order > 0) {
    LOGF("the current Telvar agent version {} is greater than remote Telvar agent version {}", *content,
         targetVersion);
    LOGF("Skipping installation");
    return false;
  }
  LOGF("the current Telvar agent version is different from remote Telvar agent version {}", targetVersion);
  return true;
}

bool isVersionSame(base::ProcessRunner& runner, const std::string& packageName, const std::string& osName,
                   const std::string& packageFile) {
  const std::string installed = installedPackageName(packageName);
  // fresh describes the package file and current the installed package. The second query runs only
  // if the first succeeded; otherwise current is never looked at.
  base::Outcome fresh, current;
  if (isRpmFamily(osName)) {
    // VERSION leaves out the release, so builds 1.2.3-1 and 1.2.3-2 count as the same version
    // here.
    fresh = ExecuteCommand(runner, "rpm", {"-qp", "--queryformat", "%{VERSION}", packageFile});
    if (fresh.ok()) current = ExecuteCommand(runner, "rpm", {"-qa", "--queryformat", "%{VERSION}", installed});
  } else if (isDebFamily(osName)) {
    fresh = ExecuteCommand(runner, "dpkg-deb", {"-I", packageFile});
    // dpkg prints a whole field listing, so only the Version field is kept. It includes the Debian
    // revision, which makes 1.2.3-1 and 1.2.3-2 differ, unlike on rpm systems.
    fresh.output = parseDebVersion(fresh.output);
    if (fresh.ok()) {
      current = ExecuteCommand(runner, "dpkg", {"-s", installed});
      current.output = parseDebVersion(current.output);
    }
  } else if (isWindows(osName)) {
    fresh = ExecuteCommand(runner, "powershell", {"-Command", msiProductVersionScript(packageFile)});
    if (fresh.ok()) {
      current = ExecuteCommand(runner, "powershell", {"-Command", installedProductVersionScript(installed)});
    }
  } else {
    return false;
  }
  if (!fresh.ok() || !current.ok()) return false;
  LOGF("current installed version of the package is: {}", current.output);
  LOGF("version being installed is: {}", fresh.output);
  // A query that printed no version proves nothing: install rather than skip.
  if (fresh.output.empty() || current.output.empty()) return false;
  return fresh.output == current.output;
}

// Takes the first line that begins with the prefix once trimmed, which covers both the indented
// listing of dpkg-deb -I and the flush one of dpkg -s. Without such a line the result is empty,
// which isVersionSame treats as unknown.
std::string parseDebVersion(const std::string& output) {
  constexpr std::string_view prefix = "Version:";
  for (const auto& line : base::Split(output, "\n")) {
    std::string trimmed = base::TrimSpace(line);
    if (trimmed.starts_with(prefix)) return base::TrimSpace(std::string_view(trimmed).substr(prefix.size()));
  }
  return "";
}

bool TelvarAgentInstaller::isMultipleVersionInstalled() {
  if (!isWindows(osName)) return false;
  base::Outcome out = ExecuteCommand(*env.runner, "powershell", {"-Command", kCountInstalledProductsScript});
  if (!out.ok()) {
    LOGF("Failed to execute PowerShell command: {}", *out.error);
    return false;
  }
  // The count arrives with a line end, which has to go before parsing.
  auto count = base::ParseInt(base::TrimSpace(out.output));
  if (!count) {
    LOGF("Failed to convert count to integer: {}", count.error());
    return false;
  }
  return *count > 1;
}

void TelvarAgentInstaller::updateVersionFile(const std::string& version) {
  LOGF("write new Telvar agent version number {} into file {}", version, versionFile);
  // No line end is added, because isTelvarAgentOutdated reads the content as written: "1.2.3\n"
  // would count as outdated for target 1.2.3. A failed write is only logged, and the next check
  // works from whatever the file then holds.
  auto written = base::WriteFile(versionFile, version, 0644);
  if (!written) {
    LOGF("failed to write new Telvar agent version {} into file {}, err: [{}]", version, versionFile,
         written.error());
  }
}

}  // namespace telvar
