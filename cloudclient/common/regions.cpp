#include "cloudclient/common/regions.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent/common/base/io.h"
#include "agent/common/base/mutex.h"
#include "agent/common/base/text.h"
#include "cloudclient/common/home.h"
#include "cloudclient/common/http_client.h"
#include "cloudclient/common/log.h"

namespace telvar::cloudclient {
namespace {

using Table = std::map<std::string, std::string>;

// Short region code -> region identifier.
const Table kRegionShortNames = {
    {"hbr", "us-harbor-1"},   {"rdg", "us-ridge-1"},    {"lks", "us-lakeshore-1"}, {"mpl", "ca-maple-1"},
    {"tnd", "ca-tundra-1"},   {"rhn", "eu-rhine-1"},    {"alp", "eu-alpine-1"},    {"fjd", "eu-fjord-1"},
    {"thm", "uk-thames-1"},   {"blt", "eu-baltic-1"},   {"crl", "ap-coral-1"},     {"skr", "ap-sakura-1"},
    {"lts", "ap-lotus-1"},    {"mns", "ap-monsoon-1"},  {"otb", "ap-outback-1"},   {"cdr", "sa-condor-1"},
    {"pmp", "sa-pampas-1"},   {"dun", "me-dune-1"},     {"svn", "af-savanna-1"},   {"crm", "il-carmel-1"},
    {"gve", "us-gov-east-1"}, {"gvw", "us-gov-west-1"}, {"ugs", "uk-gov-south-1"}, {"esc", "eu-sov-central-1"},
};

// Region identifier -> realm key.
const Table kRegionRealms = {
    {"us-harbor-1", "qx1"},      {"us-harbor-2", "qx1"},    {"us-ridge-1", "qx1"},       {"us-lakeshore-1", "qx1"},
    {"ca-maple-1", "qx1"},       {"ca-tundra-1", "qx1"},    {"eu-rhine-1", "qx1"},       {"eu-rhine-2", "qx1"},
    {"eu-alpine-1", "qx1"},      {"eu-fjord-1", "qx1"},     {"uk-thames-1", "qx1"},      {"eu-baltic-1", "qx1"},
    {"ap-coral-1", "qx1"},       {"ap-sakura-1", "qx1"},    {"ap-lotus-1", "qx1"},       {"ap-monsoon-1", "qx1"},
    {"ap-outback-1", "qx1"},     {"sa-condor-1", "qx1"},    {"sa-pampas-1", "qx1"},      {"me-dune-1", "qx1"},
    {"af-savanna-1", "qx1"},     {"il-carmel-1", "qx1"},    {"us-gov-east-1", "qx2"},    {"us-gov-west-1", "qx2"},
    {"us-gov-central-1", "qx2"}, {"uk-gov-south-1", "qx3"}, {"eu-sov-central-1", "qx4"}, {"ap-dedicated-1", "qx5"},
};

// Realm key -> second-level domain of its service host names.
const Table kRealmDomains = {
    {"qx1", "qelmcloud.com"},     {"qx2", "qelmgovcloud.com"}, {"qx3", "qelmgovcloud.uk"},
    {"qx4", "qelm-sovereign.eu"}, {"qx5", "kestacloud.net"},
};

struct State {
  base::Mutex mu;
  Table shortNames TELVAR_GUARDED_BY(mu) = kRegionShortNames;
  Table realms TELVAR_GUARDED_BY(mu) = kRegionRealms;
  Table domains TELVAR_GUARDED_BY(mu) = kRealmDomains;
  bool readFile TELVAR_GUARDED_BY(mu) = true;
  bool readEnv TELVAR_GUARDED_BY(mu) = true;
  std::string imdsBaseUrl TELVAR_GUARDED_BY(mu);  // where the metadata service is asked, once enabled
};

State& state() {
  static State* s = new State();
  return *s;
}

std::atomic<bool> visitIMDS{false};

struct RegionMetadata {
  std::string realmKey, realmDomainComponent, regionKey, regionIdentifier;
};

// One region object: keys matched without regard to case, values lower-cased.
std::optional<RegionMetadata> decodeRegion(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  RegionMetadata m;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) continue;
    std::string value = base::ToLower(v.get<std::string>());
    if (base::EqualFold(k, "realmKey")) m.realmKey = value;
    if (base::EqualFold(k, "realmDomainComponent")) m.realmDomainComponent = value;
    if (base::EqualFold(k, "regionKey")) m.regionKey = value;
    if (base::EqualFold(k, "regionIdentifier")) m.regionIdentifier = value;
  }
  return m;
}

// Adds a complete, new region to the tables; answers its identifier when it
// is the one asked for.
std::optional<std::string> learn(const RegionMetadata& m, const std::string& asked) {
  if (m.realmKey.empty() || m.realmDomainComponent.empty() || m.regionKey.empty() || m.regionIdentifier.empty()) {
    SDK_DEBUGF("Region metadata is incomplete, it is ignored: regionKey {}, regionIdentifier {}", m.regionKey,
               m.regionIdentifier);
    return std::nullopt;
  }
  State& s = state();
  {
    base::MutexLock lock(s.mu);
    if (!s.realms.contains(m.regionIdentifier)) {
      s.shortNames[m.regionKey] = m.regionIdentifier;
      s.domains[m.realmKey] = m.realmDomainComponent;
      s.realms[m.regionIdentifier] = m.realmKey;
    }
  }
  if (m.regionKey == asked || m.regionIdentifier == asked) return m.regionIdentifier;
  return std::nullopt;
}

std::optional<std::string> fromRegionsFile(const std::string& region) {
  std::string path = HomeFolder() + "/.qelm/regions-config.json";
  auto text = base::ReadFile(path);
  if (!text) {
    SDK_DEBUGF("The Region Metadata Schema wasn't set in the file {}: {}", path, text.error());
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    SDK_DEBUGF("Can't unmarshal the regions file {}", path);
    return std::nullopt;
  }
  std::optional<std::string> answer;
  for (const auto& item : j) {
    if (auto m = decodeRegion(item)) {
      auto hit = learn(*m, region);
      if (hit && !answer) answer = hit;
    }
  }
  return answer;
}

std::optional<std::string> fromEnvironment(const std::string& region) {
  const char* raw = std::getenv(kRegionMetadataEnv);
  if (raw == nullptr) {
    SDK_DEBUGF("The Region Metadata Schema wasn't set in env variable - QELM_REGION_METADATA.");
    return std::nullopt;
  }
  try {
    auto m = decodeRegion(nlohmann::json::parse(raw));
    if (!m) throw nlohmann::json::type_error::create(302, "region metadata is not a JSON object", nullptr);
    return learn(*m, region);
  } catch (const nlohmann::json::exception& e) {
    SDK_DEBUGF("Can't unmarshal env var, the error info is {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> fromMetadataService(const std::string& region) {
  std::string url;
  {
    State& s = state();
    base::MutexLock lock(s.mu);
    url = s.imdsBaseUrl + "/kvx/v2/instance/regionInfo";
  }
  HTTPRequest req;
  req.method = "GET";
  auto parsed = ParseURL(url);
  if (!parsed) {
    SDK_DEBUGF("Failed to call instance metadata service. Error: {}", parsed.error());
    return std::nullopt;
  }
  req.url = *parsed;
  req.header.Set("Authorization", "Bearer Vexlin");
  HTTPClient client(kMetadataClientTimeout, Transport{.proxy = ProxyMode::None});
  auto resp = client.Do(req);
  if (!resp) {
    SDK_DEBUGF("Failed to call instance metadata service. Error: {}", resp.error());
    return std::nullopt;
  }
  auto body = ReadBody(**resp);
  if (!body) {
    SDK_DEBUGF("Failed to get region information from response body. Error: {}", body.error());
    return std::nullopt;
  }
  if ((*resp)->statusCode != 200) {
    SDK_DEBUGF("HTTP Get failed: URL: {}, Status: {}, Message: {}", url, (*resp)->status, *body);
    return std::nullopt;
  }
  // A document arrived: the service is not asked again, whatever it holds.
  visitIMDS.store(false);
  try {
    auto m = decodeRegion(nlohmann::json::parse(*body));
    if (!m) return std::nullopt;
    return learn(*m, region);
  } catch (const nlohmann::json::exception& e) {
    SDK_DEBUGF("Failed to get region information from response body. Error: {}", e.what());
    return std::nullopt;
  }
}

std::string resolveFromSources(const std::string& region) {
  State& s = state();
  bool tryFile = false, tryEnv = false;
  {
    base::MutexLock lock(s.mu);
    std::swap(tryFile, s.readFile);
  }
  if (tryFile) {
    if (auto r = fromRegionsFile(region)) return *r;
  } else {
    SDK_DEBUGF("The regions file has been read before; it is not read again");
  }
  {
    base::MutexLock lock(s.mu);
    std::swap(tryEnv, s.readEnv);
  }
  if (tryEnv) {
    if (auto r = fromEnvironment(region)) return *r;
  } else {
    SDK_DEBUGF("The region metadata variable has been read before; it is not read again");
  }
  if (visitIMDS.load()) {
    if (auto r = fromMetadataService(region)) return *r;
  } else {
    SDK_DEBUGF("The metadata service is not asked for region metadata");
  }
  return region;
}

}  // namespace

std::string StringToRegion(std::string_view text) {
  std::string region = base::ToLower(text);
  State& s = state();
  {
    base::MutexLock lock(s.mu);
    if (auto it = s.shortNames.find(region); it != s.shortNames.end()) return it->second;
    if (s.realms.contains(region)) return region;
  }
  SDK_DEBUGF("region named: {}, is not recognized from hard-coded region list, will check Region metadata info",
             region);
  return resolveFromSources(region);
}

std::string SecondLevelDomain(const std::string& region) {
  State& s = state();
  base::MutexLock lock(s.mu);
  if (auto realm = s.realms.find(region); realm != s.realms.end()) {
    if (auto domain = s.domains.find(realm->second); domain != s.domains.end()) return domain->second;
  }
  SDK_DEBUGF("cannot find realm for region : {}, return default realm value.", region);
  return s.domains.at(kCommercialRealm);
}

std::string RealmOf(const std::string& region) {
  State& s = state();
  base::MutexLock lock(s.mu);
  auto it = s.realms.find(region);
  return it == s.realms.end() ? "" : it->second;
}

std::string Endpoint(const std::string& region, const std::string& service) {
  return fmt::format("{}.{}.{}", service, region, SecondLevelDomain(region));
}

std::string EndpointForTemplate(const std::string& region, const std::string& service,
                                const std::string& endpointTemplate) {
  if (endpointTemplate.empty()) return Endpoint(region, service);
  std::string out = endpointTemplate;
  auto replaceFirst = [&out](std::string_view key, const std::string& value) {
    if (size_t at = out.find(key); at != std::string::npos) out.replace(at, key.size(), value);
  };
  replaceFirst("{serviceEndpointPrefix}", service);
  replaceFirst("{region}", region);
  if (out.find("{secondLevelDomain}") != std::string::npos)
    replaceFirst("{secondLevelDomain}", SecondLevelDomain(region));
  return out;
}

void EnableInstanceMetadataServiceLookup(const std::string& imdsBaseUrl) {
  {
    State& s = state();
    base::MutexLock lock(s.mu);
    s.imdsBaseUrl = imdsBaseUrl;
  }
  visitIMDS.store(true);
}
bool InstanceMetadataServiceLookupEnabled() { return visitIMDS.load(); }

void ResetRegionsForTest() {
  State& s = state();
  base::MutexLock lock(s.mu);
  s.shortNames = kRegionShortNames;
  s.realms = kRegionRealms;
  s.domains = kRealmDomains;
  s.readFile = true;
  s.readEnv = true;
  s.imdsBaseUrl.clear();
  visitIMDS.store(false);
}

}  // namespace telvar::cloudclient
