// Rollout targeting: which version, bucket and package names the rollout
// document prescribes for one instance.
//
// decideTarget is pure (no I/O, no clock, no globals), so the plugin's pass
// and fleet tools share it and a change to the rules shows in both. Every
// step of the decision is reported to an optional TargetingTrace: the plugin
// logs them, a tool records them to explain a decision. Without a trace the
// decision formats nothing and allocates nothing per step.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/base/error.h"
#include "plugins/telvar/version_info_config.h"

namespace telvar {

// What the decision needs to know about one instance.
struct InstanceIdentity {
  std::string tenancy, compartment, instance;
  std::map<std::string, std::string> tags;  // freeform tags
  std::string realmKey;                     // empty when the metadata has no region information
};

// Fixed per installer.
struct TargetPlatform {
  std::string osName;            // as OS identification reports it (document key, byte for byte)
  std::string osVersion;         // general version number: "7", "8", "22", "2019"
  std::string packageExtension;  // ".rpm", ".deb", ".msi"
  // The processor architecture the packages are for, by the build's name of
  // it ("amd64", "arm64"): the plugin's own (buildArchName).
  std::string architecture = "amd64";
};

struct TargetDecision {
  std::string bucket, packageName, fallbackPackageName, version;
  std::string rolloutKey;                 // key of the rollout list consulted ("8", "default"); empty when none
  std::optional<std::size_t> entryIndex;  // selecting entry in that list; empty = the stable version
};

// The identifier lists of a TargetQRNInfo, in the order they are consulted.
enum class QrnKind { tenancy, compartment, instance };

// Observer of every step of a decision, in the order the steps happen. Every
// callback does nothing by default.
class TargetingTrace {
 public:
  virtual ~TargetingTrace() = default;

  virtual void decisionStarted() {}
  // The document has no entry for the OS; the decision fails with error.
  virtual void osNotDefined(const base::Error& /*error*/) {}
  // The rollout list consulted: its key and entries; key empty and list null when there is none.
  virtual void listChosen(std::string_view /*key*/, const std::vector<PostStableVersionInfo>* /*list*/) {}
  virtual void entryExamined(std::size_t /*index*/, const PostStableVersionInfo& /*entry*/) {}

  // Matching the instance against one set of identifier lists (an entry's, or
  // a restricted tag target's).
  virtual void identifiersMatchStarted(const InstanceIdentity& /*who*/) {}
  virtual void identifierListStarted(QrnKind /*kind*/, const std::string& /*qrn*/) {}
  virtual void identifierCompared(QrnKind /*kind*/, const std::string& /*listed*/, bool /*equal*/) {}
  virtual void identifierListFinished(QrnKind /*kind*/, const std::string& /*qrn*/, bool /*matched*/) {}
  virtual void identifiersMatchFinished(bool /*matched*/) {}

  // Matching the instance's tags against an entry's tag targets.
  virtual void tagsMatchStarted(const std::map<std::string, std::string>& /*tags*/) {}
  // instanceValue is null when the instance does not carry the key.
  virtual void tagTargetCompared(const FreeformTagInfo& /*target*/, const std::string* /*instanceValue*/,
                                 bool /*equal*/) {}
  // A matching tag with isQRNRestricted set: whether its own lists name the instance.
  virtual void qrnRestrictionResult(const FreeformTagInfo& /*target*/, bool /*complied*/) {}
  virtual void tagsMatchFinished(bool /*complied*/) {}

  virtual void entrySelected(std::size_t /*index*/, const PostStableVersionInfo& /*entry*/) {}
  virtual void stableVersionUsed(const std::string& /*version*/) {}
};

// The decision: the rollout list under the platform's general version number
// (even when empty), else under "default"; its first entry whose identifier
// lists, or failing those its tag targets, select the instance gives the
// version, else the stable version does. Fails with "the os %v is not defined
// in the %v" when the document has no entry for the OS.
base::Result<TargetDecision> decideTarget(const VersionInfoV2& doc, const TargetPlatform& platform,
                                          const InstanceIdentity& who, TargetingTrace* trace = nullptr);

// Realm keys whose packages carry the "-fips" suffix (compared exactly).
inline constexpr std::array<std::string_view, 8> fipsRealmKeys = {"qx2", "qx3", "qx4",  "qx5",
                                                                  "qx6", "qx7", "qx11", "qx23"};
bool isFipsRealm(std::string_view realmKey);

// Package object names: prefix + general OS version + "-fips" in FIPS realms +
// "-" + version + extension; the fallback, an architecture-independent
// package, has ".noaarch" before the extension. Those names are amd64's, as
// buckets have always held them. For any other architecture the package name
// carries it the way the fallback carries its part (".arm64" before the
// extension), and never is the bare name, which is an amd64 package there:
// the fallback stays the same.
struct PackageNames {
  std::string packageName;
  std::string fallbackPackageName;
};
PackageNames packageNames(const std::string& prefix, const std::string& osVersion, const std::string& realmKey,
                          const std::string& version, const std::string& packageExtension,
                          std::string_view architecture = "amd64");

// The steps of the decision. Identifiers and tag values compare byte for byte.
bool contains(const std::vector<std::string>& list, const std::string& qrn, TargetingTrace* trace = nullptr,
              QrnKind kind = QrnKind::tenancy);
bool complyTargetQRNInfo(const TargetQRNInfo& info, const InstanceIdentity& who, TargetingTrace* trace = nullptr);
bool complyFreeformTagInfo(const std::vector<FreeformTagInfo>& tagInfos, const InstanceIdentity& who,
                           TargetingTrace* trace = nullptr);

}  // namespace telvar
