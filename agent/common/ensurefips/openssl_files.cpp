/*
 * Finds OpenSSL's configuration file and FIPS provider folder at run time and points the library
 * at them. Candidate lists are built with the library's built-in place in front, the first hit in
 * each list is taken, and the result is applied to the default context once per process. This has
 * to come before other OpenSSL use, because the library loads its configuration only once.
 * LoadFipsProvider is the separate last step, and works on whichever context it is given.
 */
#include "agent/common/ensurefips/openssl_files.h"

#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdlib>

#include "agent/common/ensurefips/openssl_util.h"

namespace telvar::ensurefips {
namespace {

// stat follows symbolic links, so a link to a regular file counts and a folder does not. A failed
// stat, for whatever reason, reads as "not there".
bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The library's built-in place first, then the other layouts: Debian and
// Ubuntu (/usr/lib/ssl links to /etc/ssl), the rpm family (/etc/pki/tls),
// SUSE (/etc/ssl).
std::vector<std::string> withBuiltIn(int which, std::vector<std::string> others, const char* file) {
  // The file suffix completes a configuration path, as in /usr/lib/ssl plus /openssl.cnf; for
  // module folders it is empty and the folder itself is the candidate.
  const char* builtIn = OPENSSL_info(which);
  if (builtIn != nullptr && *builtIn != '\0') others.insert(others.begin(), std::string(builtIn) + file);
  return others;
}

// The provider stores a pointer to its own text in value, which the return copies. A parameter it
// does not offer comes back empty.
std::string providerParam(OSSL_PROVIDER* provider, const char* key) {
  const char* value = nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_ptr(key, const_cast<char**>(&value), 0), OSSL_PARAM_END};
  if (OSSL_PROVIDER_get_params(provider, params) != 1 || value == nullptr) return "";
  return value;
}

}  // namespace

// The two searches are independent, so the configuration and the folder may come from different
// layouts.
OpensslFiles FindOpensslFiles(const std::vector<std::string>& configs, const std::vector<std::string>& moduleDirs) {
  OpensslFiles found;
  for (const auto& config : configs) {
    if (isFile(config)) {
      found.config = config;
      break;
    }
  }
  for (const auto& dir : moduleDirs) {
    if (isFile(dir + "/" + kFipsModule)) {
      found.modulesDir = dir;
      break;
    }
  }
  return found;
}

OpensslFiles SystemOpensslFiles() {
  return FindOpensslFiles(
      withBuiltIn(OPENSSL_INFO_CONFIG_DIR, {"/etc/ssl/openssl.cnf", "/etc/pki/tls/openssl.cnf"}, "/openssl.cnf"),
      withBuiltIn(OPENSSL_INFO_MODULES_DIR,
                  {"/usr/lib64/ossl-modules", "/usr/lib/x86_64-linux-gnu/ossl-modules", "/usr/lib/ossl-modules"}, ""));
}

const OpensslFiles& UseSystemOpensslFiles() {
  // The static makes the first call do the work, with other threads waiting for it; later changes
  // to the environment or the files are not seen.
  static const OpensslFiles files = [] {
    OpensslFiles found = SystemOpensslFiles();
    // A variable that is set but empty still counts as set, and leaves the choice to OpenSSL.
    if (std::getenv("OPENSSL_CONF") == nullptr && !found.config.empty()) {
      OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
      if (settings != nullptr) {
        OPENSSL_INIT_set_config_filename(settings, found.config.c_str());
        // Errors in the file are OpenSSL's to ignore, as with its own default.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings);
        OPENSSL_INIT_free(settings);
      }
    }
    if (std::getenv("OPENSSL_MODULES") == nullptr && !found.modulesDir.empty()) {
      OSSL_PROVIDER_set_default_search_path(nullptr, found.modulesDir.c_str());
    }
    // Leftover errors would otherwise be reported as the cause of some later, unrelated failure.
    ERR_clear_error();
    return found;
  }();
  return files;
}

base::Result<FipsProviderInfo> LoadFipsProvider(OSSL_LIB_CTX* ctx, const std::string& modulesDir) {
  FipsProviderInfo info;
  info.module = modulesDir + "/" + kFipsModule;
  // The search path stays changed in ctx even when the load below fails.
  if (OSSL_PROVIDER_set_default_search_path(ctx, modulesDir.c_str()) != 1) {
    return base::Fail(OpensslError("cannot search " + modulesDir + " for providers"));
  }
  // Already loaded (by the configuration, say), it is only counted again.
  OSSL_PROVIDER* fips = OSSL_PROVIDER_try_load(ctx, "fips", 1);
  if (fips == nullptr) return base::Fail(OpensslError("cannot load the FIPS provider " + info.module));
  info.description = providerParam(fips, OSSL_PROV_PARAM_NAME);
  for (const char* key : {OSSL_PROV_PARAM_VERSION, OSSL_PROV_PARAM_BUILDINFO}) {
    std::string value = providerParam(fips, key);
    // Text the description already contains is skipped, so a build string equal to the version is
    // shown once.
    if (!value.empty() && info.description.find(value) == std::string::npos) info.description += " " + value;
  }
  return info;
}

}  // namespace telvar::ensurefips
