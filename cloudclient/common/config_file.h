// The text of a cloud configuration file: profile sections of key=value
// lines. Reading the file is the provider's business; this is the parsing,
// which takes any bytes.
#pragma once

#include <string>

#include "agent/common/base/error.h"

namespace telvar::cloudclient {

// Which keys a profile set (bits of ConfigFileInfo::PresentConfiguration).
enum Present : unsigned {
  hasTenancy = 1 << 0,
  hasUser = 1 << 1,
  hasFingerprint = 1 << 2,
  hasRegion = 1 << 3,
  hasKeyFile = 1 << 4,
  hasPassphrase = 1 << 5,
  hasSecurityTokenFile = 1 << 6,
  hasDelegationTokenFile = 1 << 7,
  hasAuthenticationType = 1 << 8,
};

struct ConfigFileInfo {
  std::string passphrase, user, fingerprint, keyFilePath, tenancyQRN, region, securityTokenFilePath,
      delegationTokenFilePath, authenticationType;
  unsigned presentConfiguration = 0;
};

// The keys of the first section named profile, up to the next section
// header. A header is a line that starts with "[" and has a "]" later on
// the line before any carriage return; its name runs up to the last such
// "]" ("[a]b]" names "a]b").
base::Result<ConfigFileInfo> ParseConfigFile(const std::string& content, const std::string& profile);

}  // namespace telvar::cloudclient
