/*
 * Finds the home folder by trying sources in turn: the test override, the password database for
 * the effective user, then the environment. The first non-empty one of the latter two wins, and an
 * empty string means none was found.
 */
#include "cloudclient/common/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "agent/common/base/mutex.h"

namespace telvar::cloudclient {
namespace {
base::Mutex mu;
std::optional<std::string> overrideFolder TELVAR_GUARDED_BY(mu);
}  // namespace

std::string HomeFolder() {
  {
    // The lock covers only the override, not the lookup below.
    base::MutexLock lock(mu);
    if (overrideFolder) return *overrideFolder;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found null, so both are tested. pw_dir points into buf
  // and is copied out by the return.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return h;
  return "";
}

std::string ExpandHome(const std::string& path) {
  if (path.starts_with("~")) return HomeFolder() + path.substr(1);
  return path;
}

void SetHomeFolderForTest(std::optional<std::string> folder) {
  base::MutexLock lock(mu);
  overrideFolder = std::move(folder);
}

}  // namespace telvar::cloudclient
