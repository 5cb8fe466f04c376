#include "cloudclient/common/config_file.h"

#include <optional>
#include <string_view>
#include <vector>

#include "agent/common/base/text.h"

namespace common {
namespace {

std::optional<std::string_view> sectionName(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  line = line.substr(0, line.find('\r'));
  size_t close = line.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(1, close - 1);
}

}  // namespace

base::Result<ConfigFileInfo> ParseConfigFile(const std::string& content, const std::string& profile) {
  if (content.empty()) return base::Fail("configuration file content is empty");
  std::vector<std::string> lines = base::Split(content, "\n");
  std::optional<size_t> start;
  for (size_t i = 0; i < lines.size(); i++) {
    if (sectionName(lines[i]) == profile) {
      start = i + 1;
      break;
    }
  }
  if (!start) return base::Failf("configuration file did not contain profile: {}", profile);
  ConfigFileInfo info;
  for (size_t i = *start; i < lines.size(); i++) {
    if (sectionName(lines[i])) break;
    if (lines[i].find('=') == std::string::npos) continue;
    std::vector<std::string> parts = base::Split(lines[i], "=");
    std::string key = base::ToLower(base::TrimSpace(parts[0]));
    // A value holding "=" is cut there.
    std::string value = base::TrimSpace(parts[1]);
    if (key == "passphrase" || key == "pass_phrase") {
      info.Passphrase = value;
      info.PresentConfiguration |= hasPassphrase;
    } else if (key == "user") {
      info.User = value;
      info.PresentConfiguration |= hasUser;
    } else if (key == "fingerprint") {
      info.Fingerprint = value;
      info.PresentConfiguration |= hasFingerprint;
    } else if (key == "key_file") {
      info.KeyFilePath = value;
      info.PresentConfiguration |= hasKeyFile;
    } else if (key == "tenancy") {
      info.TenancyQRN = value;
      info.PresentConfiguration |= hasTenancy;
    } else if (key == "region") {
      info.Region = value;
      info.PresentConfiguration |= hasRegion;
    } else if (key == "security_token_file") {
      info.SecurityTokenFilePath = value;
      info.PresentConfiguration |= hasSecurityTokenFile;
    } else if (key == "delegation_token_file") {
      info.DelegationTokenFilePath = value;
      info.PresentConfiguration |= hasDelegationTokenFile;
    } else if (key == "authentication_type") {
      info.AuthenticationType = value;
      info.PresentConfiguration |= hasAuthenticationType;
    }
  }
  return info;
}

}  // namespace common
