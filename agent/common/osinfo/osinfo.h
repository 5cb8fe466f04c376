// Which operating system the plugin runs on: a distribution name and a
// version text read from the system's release files. Reads files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/base/error.h"
#include "agent/common/base/file_system.h"
#include "agent/common/base/mutex.h"
#include "agent/common/base/paths.h"

namespace telvar::osinfo {

struct NameVersion {
  std::string name;
  std::string version;
};

// The process-wide pair: filled on the first call from the release files
// ("linux" / "Unknown" for missing values) and never changed afterwards.
NameVersion GetOsNameVersion(base::FileSystem& files, const base::Paths& paths);

// The version text of a Windows system, read afresh from the release files
// (no default applied, cache untouched).
std::string GetWindowsOSVersionFallback(base::FileSystem& files, const base::Paths& paths);

// The guarded cache behind the two calls above; tests use their own.
class OsCache {
 public:
  NameVersion Get(base::FileSystem& files, const base::Paths& paths);
  std::string WindowsVersionFallback(base::FileSystem& files, const base::Paths& paths);

 private:
  base::Mutex mu_;
  std::string name_ TELVAR_GUARDED_BY(mu_);
  std::string version_ TELVAR_GUARDED_BY(mu_);
};

// Internal steps, exposed for tests.

// From os-release when it exists as a file, else from centos-release.
NameVersion getOsVersion(base::FileSystem& files, const base::Paths& paths);
NameVersion parseLinuxReleaseFile(base::FileSystem& files, const std::string& path);
NameVersion parseCentOsReleaseFile(base::FileSystem& files, const std::string& path);

// Longest line accepted by readLines, its line end included.
inline constexpr size_t kMaxLineBytes = 65536;

struct Lines {
  std::vector<std::string> lines;
  std::optional<base::Error> error;
};
// The file's lines without their line ends. On failure: the lines read so
// far and the error; a file that cannot be opened also prints a line on
// standard output.
Lines readLines(base::FileSystem& files, const std::string& path);

// True for an existing non-directory, links followed.
bool fileExists(base::FileSystem& files, const std::string& path);

// Leftmost run of digits, optionally "." and more digits; "" when none.
std::string leftmostVersion(std::string_view text);

}  // namespace telvar::osinfo
