// The local cloud with fresh sample content, served on 127.0.0.1 for the
// length of a test. Link devcloud to use it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/common/base/error.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tools/devcloud/sample.h"
#include "tools/devcloud/server.h"

namespace telvar::testsupport {

class LocalCloud {
 public:
  // Generates the samples (object storage namespace "ns") and serves them;
  // log, when set, gets one line per request.
  base::Result<void> Start(std::function<void(const std::string&)> log = {}) {
    devcloud::SampleOptions samples;
    samples.namespaceName = "ns";
    return Start(samples, std::move(log));
  }
  base::Result<void> Start(const devcloud::SampleOptions& samples, std::function<void(const std::string&)> log) {
    if (auto generated = devcloud::GenerateSamples(dir_.path(), samples); !generated) return generated;
    devcloud::ServerOptions options;
    options.stateDir = dir_.path();
    options.log = std::move(log);
    auto cloud = devcloud::DevCloud::Open(options);
    if (!cloud) return base::Fail(cloud.error());
    cloud_ = std::move(*cloud);
    cloud_->Register(server_.server());
    server_.Start();
    return {};
  }

  // Faults left on would hold server threads in their delays at the end.
  ~LocalCloud() {
    if (cloud_) cloud_->SetFaults({});
  }
  LocalCloud() = default;
  LocalCloud(const LocalCloud&) = delete;
  LocalCloud& operator=(const LocalCloud&) = delete;

  // The state folder: keys, certificates and objects.
  const std::string& dir() const { return dir_.path(); }
  devcloud::DevCloud& cloud() { return *cloud_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return server_.url(); }

 private:
  TempDir dir_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  HttpServer server_;  // stops before the cloud it serves goes
};

}  // namespace telvar::testsupport
