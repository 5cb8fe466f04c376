// Trust anchors from the instance metadata service: in a few realms the TLS
// clients that reach the cloud trust exactly the CA bundles the metadata
// service hands out instead of the system store. The bundle is cached for
// the whole process and fetched again after 60 minutes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/base/clock.h"
#include "agent/common/base/env.h"
#include "agent/common/base/error.h"
#include "agent/qelm/auth/dispatcher_modifier.h"

namespace telvar::clients {

// Realm keys whose clients trust the metadata-supplied bundles (compared
// exactly, letter case included).
const std::vector<std::string>& bundleRealms();

// The dispatcher modifier of instance-principal set-up: installs the cached
// bundle as the only trust anchors, refreshing the cache first when it is
// empty or older than 60 minutes. Outside bundleRealms() the dispatcher is
// returned unchanged. The bundles come from the metadata service at
// env.settings.imdsBaseUrl; env's clock tells the cache's age.
base::Result<auth::Dispatcher> AppendIMDSCerts(auth::Dispatcher dispatcher, const base::Env& env);

// A plain HTTP client comes back as a new client with the same time limit,
// a direct (proxy-less) transport and a pool of exactly the certificates in
// pem; other dispatchers come back unchanged. No certificate in pem: "failed
// to append ca-certs to cert pool".
base::Result<auth::Dispatcher> AppendPemCertsToCAPool(auth::Dispatcher dispatcher, std::string_view pem);

// The bundle bytes in a listed realm, nothing elsewhere.
base::Result<std::optional<std::string>> getIMDSCerts(const base::Env& env);

// The cache: the bytes and the time of the last update, each one atomic value.
bool IMDSCacheExpired(base::Clock& clock);
bool imdsCertCacheEmpty();
void updateIMDSCertCache(std::string bytes, base::Clock& clock);
std::string imdsCertCache();
// Tests: back to no bytes and no update time.
void resetIMDSCertCacheForTest();

}  // namespace telvar::clients
