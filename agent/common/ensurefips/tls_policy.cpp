#include "agent/common/ensurefips/tls_policy.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <mutex>

#include "agent/common/ensurefips/openssl_files.h"
#include "agent/common/ensurefips/openssl_util.h"

namespace telvar::ensurefips {
base::Result<void> ApplyTlsPolicy(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return base::Fail(OpensslError("set minimum TLS version"));
  // Level 2 refuses RSA and DH keys under 2048 bits, elliptic-curve keys under
  // 224 bits and SHA-1 signatures, whatever the host's openssl.cnf says.
  SSL_CTX_set_security_level(ctx, kSecurityLevel);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return base::Fail(OpensslError("set TLS 1.2 ciphers"));
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) return base::Fail(OpensslError("set TLS 1.3 suites"));
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return base::Fail(OpensslError("set key exchange groups"));
  return {};
}

const FipsProviderState& LoadFipsProviderIfInstalled() {
  static const FipsProviderState state = [] {
    FipsProviderState s;
    const OpensslFiles& files = UseSystemOpensslFiles();
    if (files.modulesDir.empty()) {
      // None where this system keeps providers; one OPENSSL_MODULES names,
      // or one the configuration loaded, still counts.
      OSSL_PROVIDER* fips = OSSL_PROVIDER_try_load(nullptr, "fips", 1);
      ERR_clear_error();
      if (fips == nullptr) return s;
      s.module = kFipsModule;
    } else {
      auto loaded = LoadFipsProvider(nullptr, files.modulesDir);
      ERR_clear_error();
      if (!loaded) {
        s.module = files.modulesDir + "/" + kFipsModule;
        s.error = loaded.error().message();
        return s;
      }
      s.module = loaded->module;
      s.description = loaded->description;
    }
    s.active = EVP_default_properties_enable_fips(nullptr, 1) == 1;
    if (!s.active) s.error = OpensslError("cannot make fips=yes the default property query").message();
    return s;
  }();
  return state;
}

}  // namespace telvar::ensurefips
