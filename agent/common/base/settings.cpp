#include "agent/common/base/settings.h"

#include <cstdlib>

namespace base::settings {
namespace {
std::string setting(const char* name, const char* buildDefault) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(buildDefault);
}
}  // namespace

std::string HandshakeCookie() { return TELVAR_DEFAULT_HANDSHAKE_COOKIE; }
std::string ImdsBaseUrl() { return setting("TELVAR_IMDS_BASE_URL", TELVAR_DEFAULT_IMDS_BASE_URL); }
std::string ImdsV2Base() { return ImdsBaseUrl() + "/kvx/v2"; }
std::string ImdsV1Base() { return ImdsBaseUrl() + "/kvx/v1"; }
std::string DevRegion() { return setting("TELVAR_DEV_REGION", TELVAR_DEFAULT_DEV_REGION); }
std::string DevObjectStorageEndpoint() {
  return setting("TELVAR_DEV_OBJECTSTORAGE_ENDPOINT", TELVAR_DEFAULT_DEV_OBJECTSTORAGE_ENDPOINT);
}
std::string DevNamespace() { return setting("TELVAR_DEV_NAMESPACE", TELVAR_DEFAULT_DEV_NAMESPACE); }
std::string CommercialNamespace() { return setting("TELVAR_COMMERCIAL_NAMESPACE", TELVAR_DEFAULT_COMMERCIAL_NAMESPACE); }
std::string OtherRealmNamespace() { return setting("TELVAR_OTHER_REALM_NAMESPACE", TELVAR_DEFAULT_OTHER_REALM_NAMESPACE); }
std::string ObjectStorageEndpoint() {
  return setting("TELVAR_OBJECTSTORAGE_ENDPOINT", TELVAR_DEFAULT_OBJECTSTORAGE_ENDPOINT);
}

}  // namespace base::settings
