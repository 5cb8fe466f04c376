// Package retrieval: everything the plugin fetches (the rollout document and
// the agent package) comes from object storage through a PackageFetcher. It
// chooses the namespace for the instance's realm, spreads many instances'
// downloads over time with an initial delay and a random jitter, streams each
// object into a file in the working directory, falls back to a second
// package name, and removes the temporary files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/common/base/env.h"
#include "agent/common/base/error.h"
#include "agent/common/base/io.h"
#include "agent/qelm/instancemetadata/metadata.h"
#include "cloudclient/objectstorage/object_storage.h"
#include "plugins/telvar/agent_state.h"
#include "plugins/telvar/config.h"

namespace telvar {

// The error text of a download wait that ended while the plugin was stopping.
inline constexpr std::string_view kStopDownloadMessage = "plugin receives stop signal, quit downloading";

// Name of the processor architecture this build runs on ("amd64" on x86-64).
std::string_view buildArchName();

// Copies stream into path (created or truncated, 0666 before the umask) in
// chunks; what was written stays on a failure.
base::Result<void> writeToFile(base::FileSystem& files, const std::string& path, base::Reader& stream);

struct FetcherOptions {
  std::shared_ptr<objectstorage::ObjectGetter> objectstorageClient;
  std::shared_ptr<instancemetadata::InstanceSource> metadataClient;
  const Config* config = nullptr;  // the delay and jitter settings; defaults without one
  // The working directory's files: where downloads go, and the file that may
  // name another bucket for the rollout document.
  std::string cachePackageFile;
  std::string cacheVersionInfoFile;
  std::string versionInfoBucketOverrideFile;
  base::Env env;
  StatusFields& status;  // stopInProgress read by the waits; lastError set by failed requests
};

class PackageFetcher {
 public:
  explicit PackageFetcher(FetcherOptions options) : o_(std::move(options)) {}

  const std::string& cachePackageFile() const { return o_.cachePackageFile; }
  const std::string& cacheVersionInfoFile() const { return o_.cacheVersionInfoFile; }

  // The rollout document into cacheVersionInfoFile, after one jitter wait.
  base::Result<void> getRemoteTelvarAgentVersionInfo(const std::string& objectName);
  // The override file's bucket (without its one final line feed), else the default bucket.
  std::string getVersionInfoBucket();

  // The package into cachePackageFile, under packageName or else the
  // fallback name; each attempt waits its own jitter.
  base::Result<void> downloadTelvarAgent(const std::string& bucket, const std::string& packageName,
                                         const std::string& fallbackPackageName);

  // The waits: each lowers stopInProgress when it begins, sleeps without
  // interruption, and fails with the stop error if a Stop is under way when
  // it ends.
  base::Result<void> initialDelay();
  base::Result<void> downloadJitter();

  // The namespace for the region and the instance's realm; empty when the
  // metadata cannot be read.
  std::string getObjectStorageNamespace(const std::string& region);
  // One object into path, after a jitter wait.
  base::Result<void> downloadFromObjectStorage(const std::string& ns, const std::string& bucket,
                                               const std::string& objectName, const std::string& path);

  // Deletes both temporary files, ignoring every failure.
  void cleanupTempFile();

  // Runs cleanupTempFile when it goes out of scope, so the temporary files
  // never outlive the operation that downloaded them, however it ends.
  class TempFiles {
   public:
    explicit TempFiles(PackageFetcher& fetcher) : fetcher_(fetcher) {}
    ~TempFiles() { fetcher_.cleanupTempFile(); }
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

   private:
    PackageFetcher& fetcher_;
  };
  [[nodiscard]] TempFiles tempFiles() { return TempFiles(*this); }

 private:
  FetcherOptions o_;
};

}  // namespace telvar
