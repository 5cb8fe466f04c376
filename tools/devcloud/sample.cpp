/*
 * Fills a state folder with what the local cloud serves: key material, the instance document,
 * rollout documents and agent packages. GenerateSamples settles the keys first because the
 * packages are signed, then writes the documents, creating the folders before the files that go in
 * them. The packages come last, either as real system packages or in the sample format, and both
 * ways name their objects through objectName. The first failing step ends the run and leaves what
 * was already written in place.
 */
#include "tools/devcloud/sample.h"

#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/common/base/io.h"
#include "agent/common/base/settings.h"
#include "plugins/telvar/version_info_object.h"
#include "tools/devcloud/package.h"
#include "tools/devcloud/system_package.h"

namespace telvar::devcloud {
namespace {

namespace fs = std::filesystem;

// Ends in a dash, so objectName adds the OS version straight after it. The rollout document
// carries the same prefix, which keeps the names it leads to equal to the names in the bucket.
constexpr const char* kPrefix = "telvar-agent-";
// OS versions the packages are served for: the general version numbers of
// the rpm-family systems the sandbox can pretend to be and of the instances'
// systems, and those of the deb-family systems.
const std::vector<std::string> kRpmOsVersions = {"7", "8", "9"};
const std::vector<std::string> kDebOsVersions = {"11", "12", "20", "22"};

// A folder that already exists is not an error for create_directories, so a second run over the
// same state folder passes.
base::Result<void> mkdirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return base::Fail("creating " + p.string() + ": " + ec.message());
  return {};
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The region key is derived here, so "lab" becomes "LAB". The plugin list is spelled as
// json::array because nlohmann otherwise guesses between object and array from the shape of the
// braces.
nlohmann::json instanceDocument(const SampleOptions& o) {
  return {
      {"availabilityDomain", "LAB-AD-1"},
      {"faultDomain", "FAULT-DOMAIN-1"},
      {"compartmentId", o.identity.compartment},
      {"id", o.identity.instance},
      {"tenantId", o.identity.tenancy},
      {"image", "qrn.image.qx1.lab.aaaaaaaadevcloudimage"},
      {"region", o.region},
      {"canonicalRegionName", o.regionIdentifier},
      {"shape", "VM.Standard.Lab"},
      {"state", "Running"},
      {"displayName", "devcloud-instance"},
      {"hostname", "devcloud-instance"},
      {"agentConfig",
       {{"monitoringDisabled", false},
        {"managementDisabled", false},
        {"allPluginsDisabled", false},
        {"pluginsConfig", nlohmann::json::array({{{"name", "Halvard Insight"}, {"desiredState", "ENABLED"}}})}}},
      {"regionInfo",
       {{"realmKey", o.realmKey},
        {"realmDomainComponent", o.realmDomain},
        {"regionKey", upper(o.region)},
        {"regionIdentifier", o.regionIdentifier}}},
      {"freeformTags", o.tags},
  };
}

// The object name the rollout document leads to (prefix, general OS version,
// the FIPS part, version, extension).
std::string objectName(const std::string& osVersion, bool fips, const std::string& version, const char* extension) {
  // For example "8", fips, "1.1.0" and ".rpm" give "telvar-agent-8-fips-1.1.0.rpm"; without fips
  // the name is "telvar-agent-8-1.1.0.rpm".
  return fmt::format("{}{}{}-{}{}", kPrefix, osVersion, fips ? "-fips" : "", version, extension);
}

// Real .rpm and .deb packages of every version in both variants, served for
// every OS version of their family; the broken version is a tampered copy.
base::Result<void> writeSystemPackages(const std::string& pkiDir, const std::string& bucket,
                                       const SystemPackageTools& tools) {
  auto key = EnsureSigningKey(pkiDir, tools.gpg);
  if (!key) return base::Fail(key.error());
  const std::string work = bucket + "/.build";
  // The build runs in a lambda called on the spot, so an early return inside it still reaches the
  // removal of the work folder and the stop of the signing agent below.
  auto built = [&]() -> base::Result<void> {
    if (auto r = mkdirs(work); !r) return r;
    for (bool fips : {false, true}) {
      for (const char* version : {kStableVersion, kCanaryVersion, kBrokenVersion}) {
        // The last field names the opposite variant, so the two packages refer to each other.
        SystemPackageSpec spec{fips ? "telvar-agent-fips" : "telvar-agent", version,
                               fips ? "telvar-agent" : "telvar-agent-fips"};
        // Converted to std::string to compare the text; comparing two const char* values would
        // compare addresses.
        bool broken = std::string(version) == kBrokenVersion;
        auto rpm = BuildSignedRpm(spec, *key, tools, work);
        if (!rpm) return base::Fail(rpm.error());
        auto deb = BuildSignedDeb(spec, *key, tools, work);
        if (!deb) return base::Fail(deb.error());
        // Tampering comes after signing, so the signature no longer fits the content, and before
        // copying, so the copies for all OS versions carry the change.
        if (broken) {
          if (auto r = TamperRpm(*rpm); !r) return r;
          if (auto r = TamperDeb(*deb); !r) return r;
        }
        for (const auto& [file, osVersions, extension] :
             {std::tuple{*rpm, kRpmOsVersions, ".rpm"}, std::tuple{*deb, kDebOsVersions, ".deb"}}) {
          // One build serves several names: 3 rpm and 4 deb copies for each variant and version,
          // so 2 variants times 3 versions times 7 copies make 42 objects.
          for (const auto& osVersion : osVersions) {
            std::error_code ec;
            fs::copy_file(file, fs::path(bucket) / objectName(osVersion, fips, version, extension),
                          fs::copy_options::overwrite_existing, ec);
            if (ec) return base::Failf("copying {}: {}", file, ec.message());
          }
        }
      }
    }
    return {};
  }();
  std::error_code ec;
  fs::remove_all(work, ec);
  StopSigningAgent(*key);
  return built;
}

}  // namespace

std::string RolloutDocument(const std::string& entryVersion) {
  std::string entries;
  // An empty version leaves the entries out, so the document holds just the prefix and stable
  // version of each system.
  if (!entryVersion.empty()) {
    // The four leading spaces put this key beside prefix and stableVersion under the system's
    // name; YAML reads the nesting from them.
    entries = fmt::format(
        "    postStableVersionComposite:\n"
        "      default:\n"
        "        - agentVersion: \"{}\"\n"
        "          targetQRNInfo:\n"
        "            tenancyQRNList: []\n"
        "            compartmentQRNList: []\n"
        "            instanceQRNList: []\n"
        "          freeformTagInfoList:\n"
        "            - tagKey: rollout-ring\n"
        "              tagVal: canary\n"
        "              isQRNRestricted: false\n",
        entryVersion);
  }
  std::string doc =
      "# Rollout document: stable version per operating system, then rollout\n"
      "# entries that move selected instances to another version.\n"
      "versionInfoComposite:\n";
  for (const char* os : {"Vexlin Linux Server", "CentOS Linux", "Debian GNU/Linux", "Ubuntu"}) {
    doc += fmt::format("  {}:\n    prefix: {}\n    stableVersion: \"{}\"\n{}", os, kPrefix, kStableVersion, entries);
  }
  return doc;
}

base::Result<void> GenerateSamples(const std::string& stateDir, const SampleOptions& options) {
  fs::path root(stateDir);
  fs::path pkiDir = root / "pki";
  // The leaf certificate alone decides whether key material exists. The identity in the options
  // reaches the certificates only when they are generated here, while instance.json takes it on
  // each run.
  if (!fs::exists(pkiDir / "leaf.pem")) {
    auto pki = GeneratePki(options.identity);
    if (!pki) return base::Fail(pki.error());
    if (auto r = SavePki(*pki, pkiDir.string()); !r) return r;
  }
  // Read back from disk in both cases, so fresh and kept keys take the same path to the package
  // signing below.
  auto pki = LoadPki(pkiDir.string());
  if (!pki) return base::Fail(pki.error());

  if (auto r = base::WriteFile((root / "instance.json").string(), instanceDocument(options).dump(2) + "\n", 0644); !r) {
    return r;
  }

  std::string ns = options.namespaceName.empty() ? base::StartupSettings().commercialNamespace : options.namespaceName;
  fs::path configBucket = root / "objectstorage" / ns / telvar::kDefaultVersionInfoBucket;
  fs::path packageBucket = root / "objectstorage" / ns / (std::string(kPrefix) + "bucket");
  fs::path rollouts = root / "rollouts";
  for (const auto& d : {configBucket, packageBucket, rollouts}) {
    if (auto r = mkdirs(d); !r) return r;
  }

  const std::pair<const char*, std::string> docs[] = {
      {"stable.yml", RolloutDocument("")},
      {"canary.yml", RolloutDocument(kCanaryVersion)},
      {"broken.yml", RolloutDocument(kBrokenVersion)},
  };
  for (const auto& [file, text] : docs) {
    if (auto r = base::WriteFile((rollouts / file).string(), text, 0644); !r) return r;
  }
  // Publishes the stable document, which must therefore stay first in docs. A new run puts it back
  // over whatever rollout had been copied there.
  if (auto r = base::WriteFile((configBucket / telvar::kVersionInfoV2ObjectName).string(), docs[0].second, 0644); !r)
    return r;

  if (options.systemPackages) return writeSystemPackages(pkiDir.string(), packageBucket.string(), options.tools);
  // Sample-format packages under both families' names, for the sandbox's
  // rpm-family and deb-family systems.
  for (const auto& [osVersions, extension] : {std::pair{kRpmOsVersions, ".rpm"}, std::pair{kDebOsVersions, ".deb"}}) {
    // The sample format covers the non-FIPS variant: 7 OS versions times 3 versions make 21
    // objects.
    for (const auto& osVersion : osVersions) {
      for (const char* version : {kStableVersion, kCanaryVersion, kBrokenVersion}) {
        PackageSpec spec{"telvar-agent", version, "1", "x86_64", "Telvar monitoring agent", AgentFiles(version)};
        bool broken = std::string(version) == kBrokenVersion;
        // The broken flag goes into the builder, so no separate tampering step follows as it does
        // for the system packages.
        auto pkg = BuildPackage(spec, pki->packageKey.get(), broken);
        if (!pkg) return base::Fail(pkg.error());
        std::string name = objectName(osVersion, false, version, extension);
        if (auto r = base::WriteFile((packageBucket / name).string(), *pkg, 0644); !r) return r;
      }
    }
  }
  return {};
}

}  // namespace telvar::devcloud
