// Deployment settings: each has a build-time default (a CMake cache variable
// of the same name) that an environment variable of that name overrides, so
// tests and test deployments can point the plugin at local servers. They are
// read from the environment once, at start-up, and handed down from there
// (telvar::base::Env carries them). The handshake cookie is a build setting only.
#pragma once

#include <string>

namespace telvar::base {

struct Settings {
  // The cookie the host agent passes in CORVANE_PLUGIN_COOKIE.
  std::string handshakeCookie;
  // Root of the instance metadata service, "http://169.254.169.254" by default.
  std::string imdsBaseUrl;
  std::string devRegion;
  std::string devObjectStorageEndpoint;
  std::string devNamespace;
  std::string commercialNamespace;
  std::string otherRealmNamespace;
  // Replaces the object storage host computed from the region when not empty.
  std::string objectStorageEndpoint;

  // imdsBaseUrl + "/kvx/v2" and + "/kvx/v1".
  std::string imdsV2Base() const { return imdsBaseUrl + "/kvx/v2"; }
  std::string imdsV1Base() const { return imdsBaseUrl + "/kvx/v1"; }
};

// The build-time defaults with the environment's overrides, read now.
Settings ReadSettings();
// ReadSettings() as it was at the first call; the same value for the rest of
// the process.
const Settings& StartupSettings();

}  // namespace telvar::base
