// Deployment settings: each has a build-time default (a CMake cache variable
// of the same name) that an environment variable of that name overrides at
// run time, so tests and test deployments can point the plugin at local
// servers. The handshake cookie is a build setting only.
#pragma once

#include <string>

namespace base::settings {

// The cookie the host agent passes in CORVANE_PLUGIN_COOKIE.
std::string HandshakeCookie();
// Root of the instance metadata service, "http://169.254.169.254" by default.
std::string ImdsBaseUrl();
// ImdsBaseUrl() + "/kvx/v2" and + "/kvx/v1".
std::string ImdsV2Base();
std::string ImdsV1Base();
std::string DevRegion();
std::string DevObjectStorageEndpoint();
std::string DevNamespace();
std::string CommercialNamespace();
std::string OtherRealmNamespace();
// Replaces the object storage host computed from the region when not empty.
std::string ObjectStorageEndpoint();

}  // namespace base::settings
