// Where this system keeps OpenSSL's configuration and its FIPS provider. The
// executable carries its own OpenSSL, built for one distribution's layout
// (/usr/lib/ssl, /usr/lib/x86_64-linux-gnu/ossl-modules); the rpm family
// keeps the same files elsewhere, so they are looked for at run time.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "agent/common/base/error.h"

namespace telvar::ensurefips {

// The file name of OpenSSL 3's FIPS provider module.
inline constexpr const char* kFipsModule = "fips.so";

struct OpensslFiles {
  std::string config;      // the configuration file; empty when none exists
  std::string modulesDir;  // the folder holding the FIPS provider; empty when none does
};

// The first candidate configuration file that exists, and the first
// candidate folder that holds the FIPS provider.
OpensslFiles FindOpensslFiles(const std::vector<std::string>& configs, const std::vector<std::string>& moduleDirs);

// This system's files, with the library's own built-in places tried first.
OpensslFiles SystemOpensslFiles();

// Points the process's OpenSSL at the system's files, once, before anything
// else uses it: the configuration is loaded from there and providers are
// looked for there. OPENSSL_CONF and OPENSSL_MODULES, when set, win as they
// always do. Returns what it found.
const OpensslFiles& UseSystemOpensslFiles();

// What the FIPS provider loaded from a folder says it is.
struct FipsProviderInfo {
  std::string module;       // its path
  std::string description;  // its name, version and build, as it reports them
};

// Loads the FIPS provider of modulesDir into ctx (nullptr: the default
// context), which then searches modulesDir for providers. Fails naming the
// module when it cannot be loaded.
base::Result<FipsProviderInfo> LoadFipsProvider(OSSL_LIB_CTX* ctx, const std::string& modulesDir);

}  // namespace telvar::ensurefips
