// Helpers of the installed-version checks: OS families, the installed package
// names, and the per-family queries.
#pragma once

#include <string>
#include <string_view>

namespace telvar {

// Installed package names the queries ask about.
inline constexpr std::string_view kAgentPackage = "telvar-agent";
inline constexpr std::string_view kAgentFipsPackage = "telvar-agent-fips";

// Case-insensitive comparison of an OS name with an ASCII name under simple
// case folding: besides ASCII letters, U+017F folds to s and U+212A to k.
bool equalFoldName(std::string_view name, std::string_view ascii);

bool isWindows(std::string_view osName);
bool isRpmFamily(std::string_view osName);
bool isDebFamily(std::string_view osName);

// The installed package to ask about for a package being installed.
std::string installedPackageName(std::string_view packageName);

// PowerShell script that prints the ProductVersion property of an installer
// database file.
std::string msiProductVersionScript(const std::string& packageFile);

// PowerShell script that prints the version of the installed product whose
// name begins with installedName.
std::string installedProductVersionScript(std::string_view installedName);

// PowerShell script that prints how many agent products are installed.
extern const std::string kCountInstalledProductsScript;

}  // namespace telvar
