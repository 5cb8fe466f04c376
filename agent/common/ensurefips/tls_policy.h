// The one process-wide TLS policy: TLS 1.2 or newer, FIPS-approved AES-GCM
// suites with ECDHE, curves P-256, P-384 and P-521, keys of at least 2048
// bits (RSA) or 224 bits (elliptic curves). Every TLS context the
// process creates (curl handles, the plugin socket) goes through it.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "agent/common/base/error.h"

namespace telvar::ensurefips {

// OpenSSL cipher list for TLS 1.2.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
// TLS 1.3 suites.
inline constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
// Key-exchange groups.
inline constexpr const char* kGroups = "P-256:P-384:P-521";
// OpenSSL security level: the smallest certificate and key-exchange keys.
inline constexpr int kSecurityLevel = 2;

// Restricts ctx to the policy.
base::Result<void> ApplyTlsPolicy(SSL_CTX* ctx);

struct FipsProviderState {
  bool active = false;      // loaded, and "fips=yes" is the default property query
  std::string module;       // the provider found, if any
  std::string description;  // what it says it is
  std::string error;        // why the provider found could not be used
};

// Once per process: points OpenSSL at this system's configuration and
// provider folder, then loads the OpenSSL FIPS provider when one is installed
// and makes "fips=yes" the default property query; does nothing when none is
// installed.
const FipsProviderState& LoadFipsProviderIfInstalled();

}  // namespace telvar::ensurefips
