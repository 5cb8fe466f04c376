// Behaving fakes of the controller's collaborators: a service manager with
// state and an installer that answers from a script.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/base/error.h"
#include "plugins/telvar/agent.h"

namespace telvar::testsupport {

// A service manager with state: the unit exists or not, runs or not.
class FakeService : public telvarService {
 public:
  std::atomic<bool> exists{true};
  std::atomic<bool> running{false};
  std::atomic<bool> transitional{false};
  std::atomic<bool> failStart{false};
  std::atomic<bool> failStop{false};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

  base::Result<bool> isRunning() override {
    if (transitional) return base::Fail("agent systemd service telvar-agent_config_downloader.timer is not running");
    return running.load();
  }
  bool isTelvarAgentExist() override { return exists; }
  base::Result<void> startTelvarAgent() override {
    starts++;
    if (failStart) return base::Fail("exit status 5");
    running = true;
    return {};
  }
  base::Result<void> stopTelvarAgent() override {
    stops++;
    if (failStop) return base::Fail("exit status 1");
    running = false;
    return {};
  }
};

// An installer that answers from a script and records what it was asked.
class FakeInstaller : public PackageInstaller {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<base::Error> infoError;
  bool outdated = false;
  bool multiple = false;
  std::optional<base::Error> uninstallError;
  std::optional<base::Error> installError;
  // Installing makes the unit exist (the package brings it).
  FakeService* service = nullptr;
  // Real time a pass takes inside the version decision, to widen race windows.
  std::chrono::milliseconds passTime{0};
  std::atomic<int> inPass{0};
  std::atomic<int> maxInPass{0};
  std::atomic<int> passes{0};

  base::Result<RemoteAgentInfo> getRemoteTelvarAgentInfoV2() override {
    int now = ++inPass;
    int seen = maxInPass.load();
    while (now > seen && !maxInPass.compare_exchange_weak(seen, now)) {
    }
    passes++;
    if (passTime.count() > 0) std::this_thread::sleep_for(passTime);
    inPass--;
    record("info");
    if (infoError) return base::Fail(*infoError);
    return RemoteAgentInfo{"pkg-bucket", "pkg-8-1.2.3.rpm", "pkg-8-1.2.3.noaarch.rpm", "1.2.3"};
  }
  bool isTelvarAgentOutdated(const std::string& v) override {
    record("outdated " + v);
    return outdated;
  }
  bool isMultipleVersionInstalled() override {
    record("multiple");
    return multiple;
  }
  base::Result<void> uninstallConflictingFipsAndNonFips() override {
    record("uninstallConflicting");
    if (uninstallError) return base::Fail(*uninstallError);
    return {};
  }
  base::Result<void> installTelvarAgent(const RemoteAgentInfo& info, bool exists) override {
    record(fmt::format("install {} {} {} {} {}", info.bucket, info.packageName, exists, info.fallbackPackageName,
                       info.version));
    if (installError) return base::Fail(*installError);
    if (service) service->exists = true;
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  void record(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
};

}  // namespace telvar::testsupport
