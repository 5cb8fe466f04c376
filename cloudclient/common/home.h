// The user's home folder, where the cloud configuration files live.
#pragma once

#include <optional>
#include <string>

namespace telvar::cloudclient {

// The current user's home directory, else $HOME, else $USERPROFILE.
std::string HomeFolder();
// A leading "~" replaced by the home folder; other paths as they are.
std::string ExpandHome(const std::string& path);

// Tests point the home folder at a temporary one (nullopt restores it).
void SetHomeFolderForTest(std::optional<std::string> folder);

}  // namespace telvar::cloudclient
