/*
 * Builds the settings by asking the environment for each overridable value, falling back to the
 * compiled-in text, and keeps one such reading for the whole process.
 */
#include "agent/common/base/settings.h"

#include <cstdlib>

namespace telvar::base {
namespace {
std::string setting(const char* name, const char* buildDefault) {
  const char* v = std::getenv(name);
  // Only an unset variable takes the default; one set to empty text overrides it with an empty
  // string.
  return v ? std::string(v) : std::string(buildDefault);
}
}  // namespace

Settings ReadSettings() {
  return Settings{
      .handshakeCookie = TELVAR_DEFAULT_HANDSHAKE_COOKIE,
      .imdsBaseUrl = setting("TELVAR_IMDS_BASE_URL", TELVAR_DEFAULT_IMDS_BASE_URL),
      .devRegion = setting("TELVAR_DEV_REGION", TELVAR_DEFAULT_DEV_REGION),
      .devObjectStorageEndpoint =
          setting("TELVAR_DEV_OBJECTSTORAGE_ENDPOINT", TELVAR_DEFAULT_DEV_OBJECTSTORAGE_ENDPOINT),
      .devNamespace = setting("TELVAR_DEV_NAMESPACE", TELVAR_DEFAULT_DEV_NAMESPACE),
      .commercialNamespace = setting("TELVAR_COMMERCIAL_NAMESPACE", TELVAR_DEFAULT_COMMERCIAL_NAMESPACE),
      .otherRealmNamespace = setting("TELVAR_OTHER_REALM_NAMESPACE", TELVAR_DEFAULT_OTHER_REALM_NAMESPACE),
      .objectStorageEndpoint = setting("TELVAR_OBJECTSTORAGE_ENDPOINT", TELVAR_DEFAULT_OBJECTSTORAGE_ENDPOINT),
  };
}

const Settings& StartupSettings() {
  // A local static is initialised once, even when threads race to the first call, so later changes
  // to the environment don't show here.
  static const Settings settings = ReadSettings();
  return settings;
}

}  // namespace telvar::base
