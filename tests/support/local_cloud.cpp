/*
 * Runs a devcloud server inside the test process, backed by a state folder on disk. Start fills
 * that folder with keys and samples, opens the cloud on it, and then serves it over HTTP; ServeTls
 * can add an HTTPS server for the same cloud. PutObject and SetRealmKey edit files in the folder,
 * while the arrival queries read the cloud's request record, so those and ServeTls need a
 * successful Start first. CloudFixture does this in its constructor and hands out settings and an
 * Env that fit the running server.
 */
#include "tests/support/local_cloud.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/common/base/io.h"
#include "tools/devcloud/pki.h"

namespace telvar::testsupport {
namespace {

namespace fs = std::filesystem;

// The key material of an identity, generated once under the build folder and
// copied into each state folder (where the samples keep it).
base::Result<void> sharedPki(const std::string& stateDir, const devcloud::Identity& id) {
  const fs::path root = fs::path(TELVAR_BUILD_DIR) / "testsupport" / "pki";
  // Tenancy, compartment and instance alone pick the folder. The hash is padded to 16 hex digits,
  // so a hash of 42 gives 000000000000002a.
  const std::string key =
      fmt::format("{:016x}", std::hash<std::string>{}(id.tenancy + "|" + id.compartment + "|" + id.instance));
  const fs::path dir = root / key;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return base::Fail("creating " + root.string() + ": " + ec.message());
  int lock = open((root / (key + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0) return base::Fail(base::ErrnoError("opening the lock of " + dir.string(), errno));
  // Blocks until any other test process working on the same identity is done, so one generates the
  // keys and the rest find them. The lock file sits beside the key folder because that folder only
  // appears through the rename below.
  flock(lock, LOCK_EX);
  // Each return inside the lambda still leads to the close below, so a failed generation does not
  // keep the lock.
  auto made = [&]() -> base::Result<void> {
    // One file is enough to prove the folder complete, since it is renamed into place only after
    // everything was saved.
    if (fs::exists(dir / "leaf.pem")) return {};
    auto pki = devcloud::GeneratePki(id);
    if (!pki) return base::Fail(pki.error());
    const fs::path tmp = root / (key + ".tmp");
    // Clears what an interrupted run may have left half written.
    fs::remove_all(tmp, ec);
    if (auto saved = devcloud::SavePki(*pki, tmp.string()); !saved) return saved;
    fs::rename(tmp, dir, ec);
    if (ec) return base::Fail("renaming " + tmp.string() + ": " + ec.message());
    return {};
  }();
  close(lock);  // releases the lock
  if (!made) return made;
  const fs::path into = fs::path(stateDir) / "pki";
  fs::create_directories(into, ec);
  if (!ec) fs::copy(dir, into, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
  if (ec) return base::Fail("copying " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace

LocalCloud::LocalCloud() = default;

LocalCloud::~LocalCloud() {
  if (cloud_) cloud_->SetFaults({});
}

base::Result<void> LocalCloud::Start(std::function<void(const std::string&)> log) {
  LocalCloudOptions options;
  options.log = std::move(log);
  return Start(options);
}

base::Result<void> LocalCloud::Start(const devcloud::SampleOptions& samples,
                                     std::function<void(const std::string&)> log) {
  LocalCloudOptions options;
  options.samples = samples;
  options.log = std::move(log);
  return Start(options);
}

base::Result<void> GenerateSamplesWithSharedKeys(const std::string& stateDir, const devcloud::SampleOptions& samples) {
  if (auto pki = sharedPki(stateDir, samples.identity); !pki) return pki;
  return devcloud::GenerateSamples(stateDir, samples);
}

base::Result<void> LocalCloud::Start(const LocalCloudOptions& options) {
  if (auto generated = GenerateSamplesWithSharedKeys(dir_.path(), options.samples); !generated) return generated;
  devcloud::ServerOptions server;
  server.stateDir = dir_.path();
  server.log = options.log;
  server.tokenTtlSeconds = options.tokenTtlSeconds;
  // Without a clock, server.now keeps its default. The lambda holds the bare pointer, so the clock
  // must outlive the cloud's use of it.
  if (base::Clock* clock = options.clock) {
    server.now = [clock] { return std::chrono::system_clock::to_time_t(clock->Now()); };
  }
  auto cloud = devcloud::DevCloud::Open(server);
  if (!cloud) return base::Fail(cloud.error());
  cloud_ = std::move(*cloud);
  // Handlers go in before the server starts, because clients can connect from bind on. A failed
  // bind is thrown as std::runtime_error and does not come back through the Result.
  cloud_->Register(server_.server());
  server_.Start();
  return {};
}

std::string LocalCloud::ServeTls(const std::string& certFile, const std::string& keyFile) {
  // A second call destroys the earlier HTTPS server, which stops it, so the URL returned before no
  // longer answers.
  tlsServer_ = std::make_unique<HttpServer>(certFile, keyFile);
  cloud_->Register(tlsServer_->server());
  tlsServer_->Start();
  return tlsServer_->url();
}

base::Settings LocalCloud::ClientSettings() const {
  base::Settings settings = base::StartupSettings();
  settings.imdsBaseUrl = url();
  settings.objectStorageEndpoint = url();
  return settings;
}

base::Result<void> LocalCloud::PutObject(const std::string& ns, const std::string& bucket, const std::string& name,
                                         const std::string& content) {
  // Slashes in the name become folders: "el8/a.rpm" is stored as a.rpm in a folder el8 below the
  // bucket, which is why the parent is created first.
  std::filesystem::path file = std::filesystem::path(dir_.path()) / "objectstorage" / ns / bucket / name;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return base::Fail("creating " + file.parent_path().string() + ": " + ec.message());
  return base::WriteFile(file.string(), content, 0644);
}

base::Result<void> LocalCloud::SetRealmKey(const std::string& realm) {
  const std::string file = dir_.path() + "/instance.json";
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(text.error());
  // With exceptions turned off, malformed text yields a discarded value, which is not an object,
  // so it ends in the same error as valid JSON of another type.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return base::Fail(file + " is not a JSON object");
  if (realm.empty()) {
    // An empty realm drops the whole regionInfo object, not just its realmKey. The other branch
    // creates regionInfo if it is absent and keeps its other fields.
    doc.erase("regionInfo");
  } else {
    doc["regionInfo"]["realmKey"] = realm;
  }
  return base::WriteFile(file, doc.dump(2) + "\n", 0644);
}

std::vector<devcloud::Arrival> LocalCloud::Arrivals(std::string_view prefix) {
  auto all = cloud_->Arrivals();
  // Filters a local copy, so the cloud's own record stays whole for later queries.
  std::erase_if(all, [&](const devcloud::Arrival& a) { return !a.path.starts_with(prefix); });
  return all;
}

std::vector<std::string> LocalCloud::MetadataPaths() {
  std::vector<std::string> paths;
  for (const auto& a : Arrivals("/kvx/")) paths.push_back(a.path);
  return paths;
}

int LocalCloud::Count(const std::string& path) {
  auto all = cloud_->Arrivals();
  // The path must match in full: "/a/b" does not count towards "/a", although Arrivals("/a") would
  // return it.
  return static_cast<int>(
      std::count_if(all.begin(), all.end(), [&](const devcloud::Arrival& a) { return a.path == path; }));
}

CloudFixture::CloudFixture(LocalCloudOptions options) {
  // Replaces any clock the caller set, so the cloud and env() read the same time.
  options.clock = &clock;
  if (auto started = cloud.Start(options); !started) {
    throw std::runtime_error("local cloud: " + started.error().message());
  }
  settings = cloud.ClientSettings();
  // The URL contains the port chosen at bind, so this can only follow a successful Start.
  federationEnv_.emplace("QELM_SDK_AUTH_CLIENT_REGION_URL", cloud.url());
}

// The Env points at the fixture's own clock and random source and must not be used after the
// fixture is gone. Settings are copied, so later changes to them reach only an Env made
// afterwards.
base::Env CloudFixture::env() {
  base::Env e;
  e.clock = &clock;
  e.random = &random;
  e.files = &base::SystemFileSystem();
  e.settings = settings;
  return e;
}

}  // namespace telvar::testsupport
