/*
 * Gives an HTTP dispatcher the root certificates offered by the instance metadata service, in the
 * realms that need them. AppendIMDSCerts serves from a process-wide cache while that is filled and
 * recent; otherwise getIMDSCerts looks up the realm and fetches the bundle. Either way the cached
 * text goes to AppendPemCertsToCAPool, which filters it and builds a new client around it.
 */
#include "agent/common/clients/imds_certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <limits>
#include <memory>

#include "agent/common/ensurefips/openssl_util.h"
#include "agent/common/logger/logger.h"
#include "agent/qelm/instancemetadata/identity.h"
#include "agent/qelm/instancemetadata/instance.h"
#include "cloudclient/common/http_client.h"

namespace telvar::clients {
namespace {

// Marks a cache that was never filled. Zero would not do, as it is a valid time: the epoch itself.
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
constexpr auto kCacheLifetime = std::chrono::minutes(60);

// Readers take a shared_ptr to an immutable string, so the text they hold survives a concurrent
// replacement.
std::atomic<std::shared_ptr<const std::string>> certCache;
std::atomic<int64_t> certCacheTime{kNoTime};  // nanoseconds since the epoch

// Every certificate block of pem, re-encoded; other blocks and blocks that
// do not parse are passed over.
std::string certificatesOf(std::string_view pem) {
  ensurefips::BioPtr in = ensurefips::MemoryBio(pem);
  ensurefips::BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return "";
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Fails at the end of the input as well as on a malformed block, so this is the normal way
    // out; the error it leaves in OpenSSL's queue is cleared below.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && std::string_view(header).empty()) {
      const unsigned char* p = data;
      // d2i_X509 advances the pointer it is given, so it gets a copy and data can still be freed.
      if (ensurefips::X509Ptr cert{d2i_X509(nullptr, &p, len)}) PEM_write_bio_X509(out.get(), cert.get());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return ensurefips::BioText(out.get());
}

}  // namespace

const std::vector<std::string>& bundleRealms() {
  static const std::vector<std::string> realms = {"qx5", "qx6", "qx7", "qx11", "qx12"};
  return realms;
}

bool IMDSCacheExpired(base::Clock& clock) {
  int64_t at = certCacheTime.load();
  if (at == kNoTime) return true;
  auto age = clock.Now() - base::TimePoint(std::chrono::nanoseconds(at));
  // Exactly 60 minutes is not yet expired.
  return age > kCacheLifetime;
}

// Stored but empty bytes count as no cache, so the next AppendIMDSCerts fetches again however
// recent the stored time is.
bool imdsCertCacheEmpty() {
  auto bytes = certCache.load();
  return !bytes || bytes->empty();
}

void updateIMDSCertCache(std::string bytes, base::Clock& clock) {
  // The bytes go in before the time. A reader between the two stores sees the older time and, if
  // that has expired, fetches again.
  certCache.store(std::make_shared<const std::string>(std::move(bytes)));
  certCacheTime.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count());
}

std::string imdsCertCache() {
  auto bytes = certCache.load();
  return bytes ? *bytes : std::string();
}

void resetIMDSCertCacheForTest() {
  certCache.store(nullptr);
  certCacheTime.store(kNoTime);
}

// Three outcomes: no value when the realm is not in bundleRealms, the bundle's text when it is,
// and an error only when fetching that bundle fails.
base::Result<std::optional<std::string>> getIMDSCerts(const base::Env& env) {
  auto instance = instancemetadata::NewClient(env);
  std::string realmKey;
  // An unreadable instance document only means no bundle realm.
  if (auto doc = instance->Get(); doc && doc->regionInfo) realmKey = doc->regionInfo->realmKey;
  for (const auto& realm : bundleRealms()) {
    if (realmKey != realm) continue;
    auto bundle = instancemetadata::NewIdentityClient(env)->GetKestaCertificates();
    if (!bundle) return base::Fail(bundle.error());
    LOGF("Using Root CA via IMDS in supported realm '{}'", realmKey);
    return std::optional<std::string>(std::move(*bundle));
  }
  return std::optional<std::string>();
}

base::Result<auth::Dispatcher> AppendIMDSCerts(auth::Dispatcher dispatcher, const base::Env& env) {
  base::Clock& clock = *env.clock;
  if (imdsCertCacheEmpty() || IMDSCacheExpired(clock)) {
    auto certs = getIMDSCerts(env);
    if (!certs) {
      updateIMDSCertCache("", clock);
      return base::Fail(certs.error());
    }
    // No bundle realm, or a bundle realm with one of the bundles missing.
    if (!*certs || (*certs)->empty()) {
      updateIMDSCertCache("", clock);
      return dispatcher;
    }
    updateIMDSCertCache(std::move(**certs), clock);
  }
  // Fresh and cached certificates both come from the cache here, so they take the same path.
  return AppendPemCertsToCAPool(std::move(dispatcher), imdsCertCache());
}

// Fails if pem holds no certificate that parses. A cloudclient::HTTPClient is replaced by a new
// one with the same timeout, no proxy and the filtered certificates as its CA pool, leaving the
// original object as it was; any other dispatcher comes back unchanged.
base::Result<auth::Dispatcher> AppendPemCertsToCAPool(auth::Dispatcher dispatcher, std::string_view pem) {
  std::string pool = certificatesOf(pem);
  if (pool.empty()) return base::Fail("failed to append ca-certs to cert pool");
  if (auto client = std::dynamic_pointer_cast<cloudclient::HTTPClient>(dispatcher)) {
    return auth::Dispatcher(std::make_shared<cloudclient::HTTPClient>(
        client->Timeout(), cloudclient::Transport{.proxy = cloudclient::ProxyMode::None, .caPool = std::move(pool)}));
  }
  return dispatcher;
}

}  // namespace telvar::clients
