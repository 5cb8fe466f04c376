/*
 * Answers questions about cloud credentials from a configuration file profile, from environment
 * variables, or from a chain of such providers. The file provider parses its file anew for each
 * question and uses the presence bits of the result to tell a missing entry from a given one. The
 * chain puts each question to its providers separately and stops at the first success, so tenancy
 * may come from one source and region from another. DefaultConfigProvider chooses the file paths
 * once and builds the usual chain; the questions are answered only when asked.
 */
#include "cloudclient/common/providers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "cloudclient/common/config_file.h"
#include "cloudclient/common/home.h"
#include "cloudclient/common/log.h"
#include "cloudclient/common/private_key.h"

namespace telvar::cloudclient {
namespace {

// Shared first step of the file provider's methods. The home folder is expanded before reading, so
// the errors name the path that was really opened.
base::Result<ConfigFileInfo> readConfig(const FileConfigurationProvider& p) {
  if (p.configPath.empty()) return base::Fail("configuration path can not be empty");
  std::string path = ExpandHome(p.configPath);
  auto content = base::ReadFile(path);
  if (!content) return base::Failf("can not read config file: {} due to: {}", path, content.error());
  auto info = ParseConfigFile(*content, p.profile);
  if (!info) return base::Failf("error while parsing config file: {}. Due to: {}", path, info.error());
  return info;
}

// Goes by the flag bit in present and not by the content of value, so a value whose bit is set is
// returned as it stands. label only serves the error text.
base::Result<std::string> presentOrError(const std::string& value, unsigned flag, unsigned present, const char* label) {
  if (present & flag) return value;
  return base::Failf("{} configuration is missing from file", label);
}

// Rejects white space anywhere in the text, not just at the ends: "us east" fails, and so does a
// name with a trailing newline.
base::Result<std::string> validRegion(std::string region) {
  if (region.empty() || std::any_of(region.begin(), region.end(), [](char c) { return base::IsSpace(c); })) {
    return base::Fail("region can not be empty or have spaces");
  }
  return region;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// True for whatever stat can reach, a directory included; a path that cannot be examined counts as
// missing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<std::string> FileConfigurationProvider::TenancyQRN() {
  auto info = readConfig(*this);
  if (!info) return base::Failf("can not read tenancy configuration due to: {}", info.error());
  return presentOrError(info->tenancyQRN, hasTenancy, info->presentConfiguration, "tenancy");
}

base::Result<std::string> FileConfigurationProvider::UserQRN() {
  auto info = readConfig(*this);
  if (!info) return base::Failf("can not read tenancy configuration due to: {}", info.error());
  // The user entry is tested first, so a profile with both a user and a security token file still
  // reports its user. With only the token file the empty answer is a success, which also ends the
  // search in a chain.
  if (info->presentConfiguration & hasUser) return info->user;
  // Security-token profiles have no user.
  if (info->presentConfiguration & hasSecurityTokenFile) return std::string();
  return presentOrError(info->user, hasUser, info->presentConfiguration, "user");
}

base::Result<std::string> FileConfigurationProvider::KeyFingerprint() {
  auto info = readConfig(*this);
  if (!info) return base::Failf("can not read tenancy configuration due to: {}", info.error());
  return presentOrError(info->fingerprint, hasFingerprint, info->presentConfiguration, "fingerprint");
}

base::Result<std::string> FileConfigurationProvider::KeyID() {
  auto info = readConfig(*this);
  if (!info) return base::Failf("can not read tenancy configuration due to: {}", info.error());
  // A user entry selects the API key form "tenancy/user/fingerprint", even if the profile names a
  // token file too. Only a profile without a user goes on to the token.
  if (info->presentConfiguration & hasUser) {
    return fmt::format("{}/{}/{}", info->tenancyQRN, info->user, info->fingerprint);
  }
  auto path = presentOrError(info->securityTokenFilePath, hasSecurityTokenFile, info->presentConfiguration,
                             "security token file");
  if (!path) return base::Failf("can not read SecurityTokenFilePath from configuration file due to: {}", path.error());
  // The token file is read on each call, so a token renewed on disk is picked up by the next
  // KeyID.
  auto token = base::ReadFile(ExpandHome(*path));
  if (!token) return base::Failf("can not read token content from configuration file due to: {}", token.error());
  // The "ST$" prefix marks the key id as a security token. The file's content follows it
  // unchanged, with no trimming here.
  return "ST$" + *token;
}

base::Result<PrivateKey> FileConfigurationProvider::PrivateRSAKey() {
  auto info = readConfig(*this);
  if (!info) return base::Failf("can not read tenancy configuration due to: {}", info.error());
  auto path = presentOrError(info->keyFilePath, hasKeyFile, info->presentConfiguration, "key file path");
  if (!path) return base::Fail(path.error());
  auto pem = base::ReadFile(ExpandHome(*path));
  if (!pem) return base::Failf("can not read PrivateKey  from configuration file due to: {}", pem.error());
  // A password given to the constructor wins over the profile's passphrase. If neither exists the
  // optional stays empty, and PrivateKeyFromBytes then reports an encrypted key as needing a
  // password.
  std::optional<std::string> password = privateKeyPassword;
  if (!password && (info->presentConfiguration & hasPassphrase)) password = info->passphrase;
  return PrivateKeyFromBytes(*pem, password);
}

base::Result<std::string> FileConfigurationProvider::Region() {
  auto info = readConfig(*this);
  if (!info) return base::Failf("can not read region configuration due to: {}", info.error());
  // A region entry in the file settles the question: if it is malformed the error is returned and
  // the environment variable is not tried.
  if (info->presentConfiguration & hasRegion) return validRegion(info->region);
  // Because the variable is consulted here, in a chain it answers for a readable file without a
  // region before later providers are asked.
  if (const char* env = std::getenv(kRegionEnv)) return validRegion(env);
  return base::Fail("region configuration is missing from file, nor for QELM_REGION env var");
}

base::Result<AuthConfig> FileConfigurationProvider::AuthType() {
  auto info = readConfig(*this);
  if (!info) return base::Failf("can not read tenancy configuration due to: {}", info.error());
  if (info->authenticationType == "instance_principal") {
    // An unreadable or empty delegation token is not an error; the answer falls back to the plain
    // instance principal below.
    if (info->presentConfiguration & hasDelegationTokenFile) {
      auto token = base::ReadFile(ExpandHome(info->delegationTokenFilePath));
      // The token is a credential: only whether it was read is logged.
      SDK_DEBUGF("delegation token content is {}, and error is {} ", token ? kRedacted : "",
                 token ? std::string("<nil>") : token.error().message());
      if (token && !token->empty()) return AuthConfig{"instance_principle_delegation_token", true, *token};
    }
    return AuthConfig{"instance_principal", true, std::nullopt};
  }
  // Every other authentication type, and a profile without one, ends up as a user principal. A
  // file that parses therefore always gives an answer.
  return AuthConfig{"user_principal", true, std::nullopt};
}

namespace {

// Joins prefix and suffix with an underscore, so "TF_VAR" and "region" read TF_VAR_region. Only an
// unset variable is an error; one set to nothing is returned as an empty string.
base::Result<std::string> fromEnv(const std::string& prefix, const char* suffix, const char* what) {
  std::string name = prefix + "_" + suffix;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return base::Failf("can not read {} from environment variable {}", what, name);
  return std::string(v);
}

}  // namespace

base::Result<std::string> EnvironmentConfigurationProvider::TenancyQRN() {
  return fromEnv(environmentVariablePrefix, "tenancy_qrn", "Tenancy");
}
base::Result<std::string> EnvironmentConfigurationProvider::UserQRN() {
  return fromEnv(environmentVariablePrefix, "user_qrn", "User");
}
base::Result<std::string> EnvironmentConfigurationProvider::KeyFingerprint() {
  return fromEnv(environmentVariablePrefix, "fingerprint", "Fingerprint");
}
base::Result<std::string> EnvironmentConfigurationProvider::Region() {
  return fromEnv(environmentVariablePrefix, "region", "Region");
}

// Built from the three single questions, and the first one that fails is returned as it is, so the
// error names the variable that is unset.
base::Result<std::string> EnvironmentConfigurationProvider::KeyID() {
  auto tenancy = TenancyQRN();
  if (!tenancy) return tenancy;
  auto user = UserQRN();
  if (!user) return user;
  auto fingerprint = KeyFingerprint();
  if (!fingerprint) return fingerprint;
  return fmt::format("{}/{}/{}", *tenancy, *user, *fingerprint);
}

base::Result<PrivateKey> EnvironmentConfigurationProvider::PrivateRSAKey() {
  auto path = fromEnv(environmentVariablePrefix, "private_key_path", "PrivateKeyPath");
  if (!path) return base::Fail(path.error());
  auto pem = base::ReadFile(ExpandHome(*path));
  if (!pem) return base::Failf("can not read PrivateKey from env variable: {}", pem.error());
  // The password is a plain string here, so the optional always holds a value. An encrypted key
  // with the wrong password thus fails as incorrect, never as missing.
  return PrivateKeyFromBytes(*pem, privateKeyPassword);
}

base::Result<AuthConfig> EnvironmentConfigurationProvider::AuthType() {
  // The constant failure makes a chain pass over this provider, so the auth type has to come from
  // another one.
  return base::Fail("unsupported, keep the interface");
}

std::unique_ptr<ConfigurationProvider> ConfigurationProviderFromFile(const std::string& path,
                                                                     std::optional<std::string> privateKeyPassword) {
  return std::make_unique<FileConfigurationProvider>(path, "DEFAULT", std::move(privateKeyPassword));
}

std::unique_ptr<ConfigurationProvider> ConfigurationProviderFromFileWithProfile(
    const std::string& path, const std::string& profile, std::optional<std::string> privateKeyPassword) {
  return std::make_unique<FileConfigurationProvider>(path, profile, std::move(privateKeyPassword));
}

std::unique_ptr<ConfigurationProvider> ConfigurationProviderEnvironmentVariables(
    const std::string& prefix, const std::string& privateKeyPassword) {
  return std::make_unique<EnvironmentConfigurationProvider>(prefix, privateKeyPassword);
}

namespace {

// Names a provider for the debug lines by path and profile or by prefix, for example
// "{/etc/cloud.cfg DEFAULT}". Passwords are left out on purpose of logging; keep it so when adding
// a provider type. Doubled braces print as single ones.
std::string describe(const ConfigurationProvider* p) {
  if (auto* f = dynamic_cast<const FileConfigurationProvider*>(p)) {
    return fmt::format("{{{} {}}}", f->configPath, f->profile);
  }
  if (auto* e = dynamic_cast<const EnvironmentConfigurationProvider*>(p)) {
    return fmt::format("{{{}}}", e->environmentVariablePrefix);
  }
  return "{}";
}

// The providers are shared, non-null and fixed after construction; ComposingConfigurationProvider
// checks for null before building this class, and the loops here rely on that.
class composingConfigurationProvider : public ConfigurationProvider {
 public:
  explicit composingConfigurationProvider(std::vector<std::shared_ptr<ConfigurationProvider>> providers)
      : providers_(std::move(providers)) {}

  base::Result<std::string> TenancyQRN() override {
    return first<std::string>(&ConfigurationProvider::TenancyQRN, "did not find a proper configuration for tenancy");
  }
  base::Result<std::string> UserQRN() override {
    return first<std::string>(&ConfigurationProvider::UserQRN, "did not find a proper configuration for user");
  }
  base::Result<std::string> KeyFingerprint() override {
    return first<std::string>(&ConfigurationProvider::KeyFingerprint,
                              "did not find a proper configuration for keyFingerprint");
  }
  base::Result<std::string> KeyID() override {
    return first<std::string>(&ConfigurationProvider::KeyID, "did not find a proper configuration for key id");
  }
  base::Result<PrivateKey> PrivateRSAKey() override {
    return first<PrivateKey>(&ConfigurationProvider::PrivateRSAKey,
                             "did not find a proper configuration for private key");
  }
  base::Result<AuthConfig> AuthType() override {
    return first<AuthConfig>(&ConfigurationProvider::AuthType, "did not find a proper configuration for auth type");
  }
  // Does not use first, since a last fallback follows the loop.
  base::Result<std::string> Region() override {
    for (const auto& p : providers_) {
      if (auto r = p->Region()) {
        SDK_DEBUGF("Configuration provided by: {}", describe(p.get()));
        return r;
      }
    }
    // Reached when no provider gave a region. It still matters beside the file provider's own look
    // at the variable, because that one fails earlier when its file cannot be read.
    if (std::string env = envValue(kRegionEnv); !env.empty()) return env;
    return base::Fail("did not find a proper configuration for region, nor for QELM_REGION env var");
  }

 private:
  // Takes the question as a pointer to a virtual member, so the call runs the override of each
  // actual provider. The single errors are dropped and only the text in none reaches the caller.
  template <class T>
  base::Result<T> first(base::Result<T> (ConfigurationProvider::*question)(), const char* none) {
    for (const auto& p : providers_) {
      if (auto r = ((*p).*question)()) {
        SDK_DEBUGF("Configuration provided by: {}", describe(p.get()));
        return r;
      }
    }
    return base::Fail(none);
  }

  std::vector<std::shared_ptr<ConfigurationProvider>> providers_;
};

}  // namespace

base::Result<std::unique_ptr<ConfigurationProvider>> ComposingConfigurationProvider(
    std::vector<std::shared_ptr<ConfigurationProvider>> providers) {
  if (providers.empty()) return base::Fail("providers can not be an empty slice");
  // Checked up front so that a null entry is reported with its zero-based position instead of
  // being dereferenced at the first question.
  for (size_t i = 0; i < providers.size(); i++) {
    if (!providers[i]) {
      return base::Failf("provider in position: {} is nil. ComposingConfiurationProvider does not support nil values",
                         i);
    }
  }
  return std::unique_ptr<ConfigurationProvider>(std::make_unique<composingConfigurationProvider>(std::move(providers)));
}

std::unique_ptr<ConfigurationProvider> DefaultConfigProvider() {
  std::string home = HomeFolder();
  std::string defaultConfigFile = home + "/.qelm/config";
  std::string secondaryConfigFile = home + "/.vexlinbmc/config";
  // Stays the choice if no other file is found. The provider then fails on each question and the
  // chain moves on, so a missing file is no error here.
  std::string path = defaultConfigFile;
  if (!fileExists(defaultConfigFile)) {
    SDK_DEBUGF("The {} does not exist, will check env var {} for file path.", defaultConfigFile, kConfigFileEnv);
    // The variable is consulted only when the default file is missing; it does not override an
    // existing one.
    if (const char* env = std::getenv(kConfigFileEnv)) {
      if (fileExists(env)) {
        path = env;
      } else {
        SDK_DEBUGF("The specified cfg file path in the env var {} does not exist: {}", kConfigFileEnv, env);
      }
    } else {
      SDK_DEBUGF("The env var {} does not exist...", kConfigFileEnv);
    }
  }
  auto composed = ComposingConfigurationProvider({
      ConfigurationProviderFromFile(path),
      ConfigurationProviderFromFile(secondaryConfigFile),
      ConfigurationProviderEnvironmentVariables("TF_VAR", ""),
  });
  // Unwrapped without a check because the list above holds three providers made by make_unique,
  // which rules out both errors of ComposingConfigurationProvider.
  return std::move(*composed);
}

}  // namespace telvar::cloudclient
