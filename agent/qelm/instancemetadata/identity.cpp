#include "agent/qelm/instancemetadata/identity.h"

#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "agent/qelm/instancemetadata/decode.h"

namespace telvar::instancemetadata {

IdentityClient::IdentityClient(const base::Settings& settings, base::Clock& clock, base::FileSystem& files)
    : base_("identity/", settings.imdsBaseUrl, clock, files) {}

std::unique_ptr<IdentityClient> NewIdentityClient(const base::Env& env) {
  return std::make_unique<IdentityClient>(env.settings, *env.clock, *env.files);
}

base::Result<IdentityMetadata> IdentityClient::Get() {
  Fetched fetched = base_.Get();
  if (fetched.error && fetched.bytes.empty()) return base::Fail(*fetched.error);
  if (!identityMetadata) identityMetadata.emplace();
  if (auto decoded = DecodeInto(fetched.bytes, *identityMetadata); !decoded) {
    LOGF("{}", decoded.error());
    return base::Fail(decoded.error());
  }
  return *identityMetadata;
}

base::Result<std::string> IdentityClient::GetKestaCertificates() {
  auto md = Get();
  if (!md) return base::Fail(md.error());
  if (md->customerCABundlePem.empty() || md->identityCABundlePem.empty() || md->internalCABundlePem.empty() ||
      md->transitionalCABundlePem.empty()) {
    return std::string();
  }
  return base::TrimSpace(md->customerCABundlePem + "\n" + md->identityCABundlePem + "\n" + md->internalCABundlePem +
                         "\n" + md->transitionalCABundlePem);
}

}  // namespace telvar::instancemetadata
