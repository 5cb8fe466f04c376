/*
 * Fetches objects from object storage and writes them to local cache files. The version document
 * and the package take the same path: the instance metadata gives the region, the region and realm
 * give a namespace, and one shared routine waits out a jitter, sends the request and streams the
 * body to disk. The waits share a stop flag with the rest of the plugin: a wait lowers it when it
 * begins and reads it once its sleep is over. Failures come back as results, and a refused request
 * is also stored as the last error in the shared status.
 */
#include "plugins/telvar/objectstorage.h"

#include <chrono>

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "agent/common/clients/metadata.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/version_info_config.h"

namespace telvar {
namespace {

constexpr int kDefaultWaitSeconds = 120;

// The field is a pointer to member, so one helper reads either wait setting. A null config gives
// the same empty text as a blank setting, and the waits then use their default.
std::string configText(const Config* config, std::string Config::*field) {
  return config ? config->*field : std::string();
}

// A wait that ends while a Stop is under way becomes the stop error.
base::Result<void> stopCheck(StatusFields& status) {
  // Runs after the sleep has finished, so a Stop makes the wait fail but does not shorten it. The
  // flag stays raised here; the next wait lowers it.
  if (status.stopInProgress.load()) {
    LOGF("{}", kStopDownloadMessage);
    return base::Fail(std::string(kStopDownloadMessage));
  }
  return {};
}

}  // namespace

// The name is fixed when the code is compiled, so a 32-bit x86 build reports 386 even on a 64-bit
// kernel.
std::string_view buildArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Opening and copying can each fail the call. The stream is left open on both outcomes, so closing
// it is the caller's job.
base::Result<void> writeToFile(base::FileSystem& files, const std::string& path, base::Reader& stream) {
  auto file = files.OpenForWrite(path, 0666);
  if (!file) {
    LOGF("failed to create cache file {}, err: [{}]", path, file.error());
    return base::Fail(file.error());
  }
  // The body goes to the file chunk by chunk as it arrives, never whole in
  // memory.
  base::Result<void> result = stream.WriteTo([&file](std::string_view chunk) { return (*file)->Append(chunk); });
  // Data already handed to the kernel is in the file; a close error adds nothing useful.
  (void)(*file)->Close();
  if (!result) LOGF("failed to write content into cache file {}, err: [{}]", path, result.error());
  return result;
}

// Unreadable metadata ends the call before the jitter wait, so nothing is requested and an
// existing cache file is left as it was.
base::Result<void> PackageFetcher::getRemoteTelvarAgentVersionInfo(const std::string& objectName) {
  LOGF("start getting remote Telvar agent version info {} from object storage", objectName);
  auto metadata = clients::GetMetadata(o_.metadataClient);
  if (!metadata) {
    LOGF("failed to get region from instance metadata, err: [{}]", metadata.error());
    return base::Fail(metadata.error());
  }
  LOGF("start downloading and writing {} into file {}", objectName, o_.cacheVersionInfoFile);
  std::string ns = getObjectStorageNamespace(metadata->canonicalRegionName);
  std::string bucket = getVersionInfoBucket();
  if (auto got = downloadFromObjectStorage(ns, bucket, objectName, o_.cacheVersionInfoFile); !got) {
    LOGF("failed to download and write file {} to cache {}, err: [{}]", objectName, o_.cacheVersionInfoFile,
         got.error());
    return base::Fail(got.error());
  }
  LOGF("finish getting remote Telvar agent version info {} from object storage", objectName);
  return {};
}

std::string PackageFetcher::getVersionInfoBucket() {
  // The file is read on each call, so an edited override applies from the next fetch. Any read
  // error, not just a missing file, selects the default bucket.
  auto content = o_.env.files->ReadFile(o_.versionInfoBucketOverrideFile);
  if (!content) {
    LOGF("version info bucket override does not exist in {} due to [{}]. Use prod bucket {}",
         o_.versionInfoBucketOverrideFile, content.error(), kDefaultVersionInfoBucket);
    return std::string(kDefaultVersionInfoBucket);
  }
  // Only the one line feed an editor adds is dropped; anything else is taken as written.
  std::string bucket = std::move(*content);
  // "b1\n" becomes "b1", while "b1\r\n" keeps its carriage return. The empty check is needed
  // because back() is undefined on an empty string.
  if (!bucket.empty() && bucket.back() == '\n') bucket.pop_back();
  LOGF("version info bucket override exists in {}. Use test bucket {}", o_.versionInfoBucketOverrideFile, bucket);
  return bucket;
}

std::string PackageFetcher::getObjectStorageNamespace(const std::string& region) {
  // Compared first and without regard to letter case, so the development region needs no metadata
  // read in this method.
  if (base::EqualFold(region, o_.env.settings.devRegion)) {
    LOGF("using the {} region namespace", region);
    return o_.env.settings.devNamespace;
  }
  LOGF("attempting to get the instance metadata");
  auto metadata = clients::GetMetadata(o_.metadataClient);
  if (!metadata) {
    LOGF("failed to get metadata from instance metadata, err: [{}]", metadata.error());
    return "";
  }
  // Absent region information counts as the commercial realm. That differs from region information
  // with an empty realm key, which falls through to the other-realm namespace below.
  if (!metadata->regionInfo) {
    LOGF("WARNING - instance metadata regionInfo is not available, use qx1 realm");
    return o_.env.settings.commercialNamespace;
  }
  LOGF("metadata retrieved. Attempting to get the realm key");
  const std::string& realmKey = metadata->regionInfo->realmKey;
  if (base::EqualFold(realmKey, "qx1")) {
    std::string ns = o_.env.settings.commercialNamespace;
    LOGF("using the namespace {} in {} realm ", ns, realmKey);
    return ns;
  }
  std::string ns = o_.env.settings.otherRealmNamespace;
  LOGF("using default namespace {} in {} realm", ns, realmKey);
  return ns;
}

// The target file is opened only after the service has answered, so a stopped wait or a refused
// request leaves the path untouched.
base::Result<void> PackageFetcher::downloadFromObjectStorage(const std::string& ns, const std::string& bucket,
                                                             const std::string& objectName, const std::string& path) {
  LOGF("start downloading from object storage with namespace {}, bucket {}, objectName {}", ns, bucket, objectName);
  // A stopped wait returns here with no request sent and the last error unchanged.
  if (auto waited = downloadJitter(); !waited) {
    LOGF("quit download, err: [{}]", waited.error());
    return waited;
  }

  objectstorage::GetObjectRequest request;
  request.namespaceName = ns;
  request.bucketName = bucket;
  request.objectName = objectName;
  // A missing client is turned into an ordinary failed result, so it is logged and recorded
  // exactly like a refused request.
  base::Result<objectstorage::GetObjectResponse> response =
      o_.objectstorageClient
          ? o_.objectstorageClient->GetObject(request)
          : base::Result<objectstorage::GetObjectResponse>(base::Fail("object storage client is not configured"));

  // The status line is written for any non-2xx answer, refused or not.
  if (response) {
    // This only logs. A response that arrives with a status such as 304 still goes on to have its
    // body written.
    if (response->statusCode < 200 || response->statusCode > 299) {
      LOGF("Response Code: {}, kvx-request-id: {}", response->statusCode, response->kvxRequestId);
    }
  } else if (const auto& refused = response.error().service(); refused) {
    // Service details exist only when the service itself answered, so a transport failure produces
    // no status line.
    if (refused->statusCode < 200 || refused->statusCode > 299) {
      LOGF("Response Code: {}, kvx-request-id: {}", refused->statusCode, refused->requestId);
    }
  }
  if (!response) {
    std::string text =
        fmt::format("failed to download file from object storage, namespace {}, bucket {}, objectName {}, err: [{}]",
                    ns, bucket, objectName, response.error());
    LOGF("{}", text);
    // Status gets the long text with namespace, bucket and object, while the caller gets the
    // original error and can still inspect its service details.
    o_.status.SetLastError(base::Error(text, response.error()));
    return base::Fail(response.error());
  }
  LOGF("finish downloading from object storage with namespace {}, bucket {}, objectName {}", ns, bucket, objectName);

  LOGF("start writing file {} to cache {}", objectName, path);
  // A response without content still creates or truncates the file, leaving it empty. The reader
  // is declared at this level because body may refer to it until the end of the method.
  base::StringReader emptyBody("");
  base::Reader& body = response->content ? *response->content : emptyBody;
  auto written = writeToFile(*o_.env.files, path, body);
  // Closed before the result is examined, so the body is released after a failed write as well.
  body.Close();
  if (!written) {
    LOGF("failed to write file {} to cache {}, err: [{}]", objectName, path, written.error());
    return written;
  }
  LOGF("finish writing file {} to cache {}", objectName, path);
  return {};
}

base::Result<void> PackageFetcher::downloadTelvarAgent(const std::string& bucket, const std::string& packageName,
                                                       const std::string& fallbackPackageName) {
  LOGF("start downloading and writing Telvar agent to temp file {}", o_.cachePackageFile);
  auto metadata = clients::GetMetadata(o_.metadataClient);
  if (!metadata) {
    LOGF("failed to get region from instance metadata, err: [{}]", metadata.error());
    return base::Fail(metadata.error());
  }
  std::string ns = getObjectStorageNamespace(metadata->canonicalRegionName);
  // Any failure leads to the fallback name, including a stopped wait or a failed write. If the
  // fallback then succeeds, the last error recorded by a refused first request remains.
  if (auto got = downloadFromObjectStorage(ns, bucket, packageName, o_.cachePackageFile); !got) {
    LOGF("failed to download [{}],attempting to fallback to noarch since it is not working with [{}], err: [{}]",
         packageName, buildArchName(), got.error());
    ns = getObjectStorageNamespace(metadata->canonicalRegionName);
    if (auto fallback = downloadFromObjectStorage(ns, bucket, fallbackPackageName, o_.cachePackageFile); !fallback) {
      LOGF("failed to download [{}] and [{}] and write Telvar agent to temp file {}, err: [{}]", packageName,
           fallbackPackageName, o_.cachePackageFile, fallback.error());
      return fallback;
    }
  }
  LOGF("finish downloading and writing Telvar agent to temp file {}", o_.cachePackageFile);
  return {};
}

base::Result<void> PackageFetcher::initialDelay() {
  base::Duration delay = GetIntervalOrDefault(
      "DownloadInitialDelay", configText(o_.config, &Config::downloadInitialDelay), kDefaultWaitSeconds);
  LOGF("sleeping {} for initial delay", delay);
  // Lowered before the sleep, so only a Stop raised during this wait can fail it.
  o_.status.stopInProgress.store(false);
  o_.env.clock->Sleep(delay);
  return stopCheck(o_.status);
}

base::Result<void> PackageFetcher::downloadJitter() {
  o_.status.stopInProgress.store(false);
  base::Duration jitter =
      GetIntervalOrDefault("DownloadJitter", configText(o_.config, &Config::downloadJitter), kDefaultWaitSeconds);
  // The cast drops fractions: 2.9s gives a bound of 2, and the draw is then 0 or 1. The default of
  // 120 allows 0 to 119.
  const int64_t bound = std::chrono::duration_cast<std::chrono::seconds>(jitter).count();
  // A jitter under one whole second (zero and negative included) has no
  // second to draw from: it means no spreading, so the wait is 0 seconds,
  // just as a zero or negative initial delay means no initial wait.
  int64_t seconds = 0;
  if (bound >= 1) seconds = o_.env.random->Uniform(bound);
  LOGF("sleeping {} seconds before downloading", seconds);
  // Sleeps even for 0 seconds, so the stop check below follows the same path with or without a
  // draw.
  o_.env.clock->Sleep(std::chrono::seconds(seconds));
  return stopCheck(o_.status);
}

void PackageFetcher::cleanupTempFile() {
  LOGF("start cleaning up temp files");
  // Failures are ignored: a file that was never written is the normal case.
  if (!o_.cacheVersionInfoFile.empty()) (void)o_.env.files->Remove(o_.cacheVersionInfoFile);
  // The two removals are independent: a failure on the first file does not keep the second from
  // being tried, and an unset path is skipped.
  if (!o_.cachePackageFile.empty()) (void)o_.env.files->Remove(o_.cachePackageFile);
  LOGF("finish cleaning up temp files");
}

}  // namespace telvar
