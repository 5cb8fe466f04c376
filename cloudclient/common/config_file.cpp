/*
 * Splits the text into lines and walks them twice: once to find the header that names the profile,
 * then from the line after it to the next header, collecting the known keys. Each known key stores
 * its value and sets its bit in presentConfiguration, so a key set to nothing can be told from one
 * that is absent. Unknown keys and lines without "=" are passed over.
 */
#include "cloudclient/common/config_file.h"

#include <optional>
#include <string_view>
#include <vector>

#include "agent/common/base/text.h"

namespace telvar::cloudclient {
namespace {

// The returned view points into the caller's line and is valid only while that string lives.
std::optional<std::string_view> sectionName(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  // With no carriage return, find gives npos and the whole line is kept.
  line = line.substr(0, line.find('\r'));
  size_t close = line.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The line starts with "[", so close is at least 1 and the length cannot wrap. "[]" gives an
  // empty name, which still counts as a header.
  return line.substr(1, close - 1);
}

}  // namespace

base::Result<ConfigFileInfo> ParseConfigFile(const std::string& content, const std::string& profile) {
  if (content.empty()) return base::Fail("configuration file content is empty");
  std::vector<std::string> lines = base::Split(content, "\n");
  std::optional<size_t> start;
  for (size_t i = 0; i < lines.size(); i++) {
    // An optional without a value never equals a string, so an ordinary line cannot match, even
    // for an empty profile. The first matching section wins.
    if (sectionName(lines[i]) == profile) {
      start = i + 1;
      break;
    }
  }
  if (!start) return base::Failf("configuration file did not contain profile: {}", profile);
  ConfigFileInfo info;
  for (size_t i = *start; i < lines.size(); i++) {
    if (sectionName(lines[i])) break;
    // This guards parts[1] below: without "=" there would be no second part.
    if (lines[i].find('=') == std::string::npos) continue;
    std::vector<std::string> parts = base::Split(lines[i], "=");
    std::string key = base::ToLower(base::TrimSpace(parts[0]));
    // A value holding "=" is cut there.
    std::string value = base::TrimSpace(parts[1]);
    // Two spellings share one field. As with the other keys, the last line in the section wins.
    if (key == "passphrase" || key == "pass_phrase") {
      info.passphrase = value;
      info.presentConfiguration |= hasPassphrase;
    } else if (key == "user") {
      info.user = value;
      info.presentConfiguration |= hasUser;
    } else if (key == "fingerprint") {
      info.fingerprint = value;
      info.presentConfiguration |= hasFingerprint;
    } else if (key == "key_file") {
      info.keyFilePath = value;
      info.presentConfiguration |= hasKeyFile;
    } else if (key == "tenancy") {
      info.tenancyQRN = value;
      info.presentConfiguration |= hasTenancy;
    } else if (key == "region") {
      info.region = value;
      info.presentConfiguration |= hasRegion;
    } else if (key == "security_token_file") {
      info.securityTokenFilePath = value;
      info.presentConfiguration |= hasSecurityTokenFile;
    } else if (key == "delegation_token_file") {
      info.delegationTokenFilePath = value;
      info.presentConfiguration |= hasDelegationTokenFile;
    } else if (key == "authentication_type") {
      info.authenticationType = value;
      info.presentConfiguration |= hasAuthenticationType;
    }
  }
  return info;
}

}  // namespace telvar::cloudclient
