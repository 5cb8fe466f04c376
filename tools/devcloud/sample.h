// Sample content of the local cloud, written into a state folder:
//   pki/                     key material (see pki.h)
//   instance.json            the instance metadata document, read on every request
//   objectstorage/<namespace>/<bucket>/<object>
//                            what object storage serves: the rollout document in
//                            telvar-agent-config and the sample packages in
//                            telvar-agent-bucket
//   rollouts/*.yml           ready-made rollout documents to publish by copying
//                            one over objectstorage/.../versionInfoV2.yml
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/common/base/error.h"
#include "tools/devcloud/pki.h"
#include "tools/devcloud/system_package.h"

namespace telvar::devcloud {

struct SampleOptions {
  Identity identity{"qrn.tenancy.qx1..aaaaaaaadevcloudtenancy", "qrn.compartment.qx1..aaaaaaaadevcloudcompartment",
                    "qrn.instance.qx1.lab.aaaaaaaadevcloudinstance"};
  std::string region = "lab";  // the short region name the service reports
  std::string regionIdentifier = "us-lab-1";
  std::string realmKey = "qx1";
  std::string realmDomain = "qelmcloud.example";
  std::string namespaceName;  // object storage namespace; empty = the commercial one
  std::map<std::string, std::string> tags{{"rollout-ring", "canary"}};
  // Real .rpm and .deb packages (both variants, signed with the key in
  // pki/gnupg, public half pki/package-signing.asc) instead of the sample
  // format that the sandbox's stub tools read.
  bool systemPackages = false;
  SystemPackageTools tools;
};

// The sample versions: the stable one, the one the canary entry rolls out, and
// one whose package fails verification.
inline constexpr const char* kStableVersion = "1.0.0";
inline constexpr const char* kCanaryVersion = "1.1.0";
inline constexpr const char* kBrokenVersion = "1.2.0";

// Writes everything; an existing pki/ is kept so that running instances keep
// trusting the same keys.
base::Result<void> GenerateSamples(const std::string& stateDir, const SampleOptions& options);

// The rollout documents: stable only, the canary entry selected by the
// "rollout-ring: canary" tag, and the same tag sent to the broken version.
std::string RolloutDocument(const std::string& entryVersion);

}  // namespace telvar::devcloud
