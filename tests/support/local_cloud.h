// The local cloud (tools/devcloud) with fresh sample content, served on
// 127.0.0.1 for the length of a test: the one fake of the cloud, for unit
// tests of the cloud clients as for the plugin process. Its faults switch
// misbehaviour on, its arrivals tell what clients sent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/base/clock.h"
#include "agent/common/base/env.h"
#include "agent/common/base/error.h"
#include "agent/common/base/settings.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_random.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/devcloud/sample.h"
#include "tools/devcloud/server.h"

namespace telvar::testsupport {

struct LocalCloudOptions {
  // Object storage namespace "ns" unless set otherwise.
  devcloud::SampleOptions samples = [] {
    devcloud::SampleOptions s;
    s.namespaceName = "ns";
    return s;
  }();
  long tokenTtlSeconds = 900;
  // Issues and judges tokens, and judges the dates of requests, by this
  // clock (a test's fake clock, which the clients under test date their
  // requests by) instead of the wall clock.
  base::Clock* clock = nullptr;
  // One line per request.
  std::function<void(const std::string&)> log{};
};

// The local cloud's samples written into stateDir, with key material that
// the test processes of one build tree share: generating the four RSA keys is
// most of what a fresh cloud costs.
base::Result<void> GenerateSamplesWithSharedKeys(const std::string& stateDir, const devcloud::SampleOptions& samples);

class LocalCloud {
 public:
  LocalCloud();
  // Faults left on would hold server threads in their waits at the end.
  ~LocalCloud();
  LocalCloud(const LocalCloud&) = delete;
  LocalCloud& operator=(const LocalCloud&) = delete;

  // Generates the samples and serves them.
  base::Result<void> Start(const LocalCloudOptions& options);
  base::Result<void> Start(std::function<void(const std::string&)> log = {});
  base::Result<void> Start(const devcloud::SampleOptions& samples, std::function<void(const std::string&)> log);
  // Serves the same cloud over HTTPS as well, with the given PEM certificate
  // and key files; its URL.
  std::string ServeTls(const std::string& certFile, const std::string& keyFile);

  // The state folder: keys, certificates and objects.
  const std::string& dir() const { return dir_.path(); }
  devcloud::DevCloud& cloud() { return *cloud_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return server_.url(); }
  // A client's settings with the metadata root and the object storage
  // endpoint pointing here.
  base::Settings ClientSettings() const;

  // Content: an object, and the realm key in the instance document's region
  // information (empty: no region information at all).
  base::Result<void> PutObject(const std::string& ns, const std::string& bucket, const std::string& name,
                               const std::string& content);
  base::Result<void> SetRealmKey(const std::string& realm);

  // The requests so far whose path starts with prefix, in order.
  std::vector<devcloud::Arrival> Arrivals(std::string_view prefix = "");
  // The paths of the metadata requests so far, and how often one was asked.
  std::vector<std::string> MetadataPaths();
  int Count(const std::string& path);

 private:
  TempDir dir_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  // Both stop before the cloud they serve goes.
  HttpServer server_;
  std::unique_ptr<HttpServer> tlsServer_;
};

// The local cloud for unit tests of the cloud clients: tokens issued and
// judged by a fake clock, settings that point the metadata root and object
// storage at the cloud, and the environment naming it as the federation
// endpoint while the fixture lives. Throws std::runtime_error when the cloud
// cannot start.
class CloudFixture {
 public:
  explicit CloudFixture(LocalCloudOptions options = {});

  FakeClock clock;
  // Draws no jitter: retries wait their base delay on the fake clock.
  ScriptedRandom random;
  LocalCloud cloud;
  base::Settings settings;

  // The seams a cloud client takes: this clock, random source and settings,
  // and the machine's files. No process runner.
  base::Env env();

 private:
  std::optional<ScopedEnv> federationEnv_;
};

}  // namespace telvar::testsupport
