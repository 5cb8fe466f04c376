// Credentials from outside the instance: a cloud configuration file (one
// profile of it), environment variables, and a chain of providers asked in
// order. Development runs and a configuration file named on the command
// line use them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudclient/common/configuration.h"

namespace telvar::cloudclient {

inline constexpr const char* kRegionEnv = "QELM_REGION";
inline constexpr const char* kConfigFileEnv = "QELM_CONFIG_FILE";

// Reads and parses the file again for every question, so an edited file is
// seen at once.
class FileConfigurationProvider : public ConfigurationProvider {
 public:
  FileConfigurationProvider(std::string configPath, std::string profile,
                            std::optional<std::string> privateKeyPassword = std::nullopt)
      : configPath(std::move(configPath)),
        privateKeyPassword(std::move(privateKeyPassword)),
        profile(std::move(profile)) {}

  base::Result<PrivateKey> PrivateRSAKey() override;
  base::Result<std::string> KeyID() override;
  base::Result<std::string> TenancyQRN() override;
  base::Result<std::string> UserQRN() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> Region() override;
  base::Result<AuthConfig> AuthType() override;

  std::string configPath;
  std::optional<std::string> privateKeyPassword;
  std::string profile;
};

// Variables <prefix>_tenancy_qrn, _user_qrn, _fingerprint, _private_key_path
// and _region.
class EnvironmentConfigurationProvider : public ConfigurationProvider {
 public:
  EnvironmentConfigurationProvider(std::string prefix, std::string privateKeyPassword)
      : environmentVariablePrefix(std::move(prefix)), privateKeyPassword(std::move(privateKeyPassword)) {}

  base::Result<PrivateKey> PrivateRSAKey() override;
  base::Result<std::string> KeyID() override;
  base::Result<std::string> TenancyQRN() override;
  base::Result<std::string> UserQRN() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> Region() override;
  base::Result<AuthConfig> AuthType() override;

  std::string environmentVariablePrefix;
  std::string privateKeyPassword;
};

// Profile "DEFAULT" of the file at path.
std::unique_ptr<ConfigurationProvider> ConfigurationProviderFromFile(
    const std::string& path, std::optional<std::string> privateKeyPassword = std::nullopt);
std::unique_ptr<ConfigurationProvider> ConfigurationProviderFromFileWithProfile(
    const std::string& path, const std::string& profile, std::optional<std::string> privateKeyPassword = std::nullopt);
std::unique_ptr<ConfigurationProvider> ConfigurationProviderEnvironmentVariables(const std::string& prefix,
                                                                                 const std::string& privateKeyPassword);

// Asks each provider in order and takes the first answer without error.
base::Result<std::unique_ptr<ConfigurationProvider>> ComposingConfigurationProvider(
    std::vector<std::shared_ptr<ConfigurationProvider>> providers);

// ~/.qelm/config (or the file named by QELM_CONFIG_FILE when that one is
// missing), then ~/.vexlinbmc/config, then the TF_VAR_ variables.
std::unique_ptr<ConfigurationProvider> DefaultConfigProvider();

}  // namespace telvar::cloudclient
