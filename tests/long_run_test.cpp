// Many install-and-run passes of the real plugin in plugin mode, driven by
// telvar-host on the sandbox against the local cloud, with a new version
// rolled out every few passes. After each pass the plugin's resident memory, open
// descriptors and threads are sampled; past a warm-up they must stay flat.
//
// CI runs a short version; scripts/soak.sh sets TELVAR_SOAK_PASSES for a
// long one.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/common/base/io.h"
#include "agent/common/base/settings.h"
#include "agent/common/base/text.h"
#include "tests/support/local_cloud.h"
#include "tests/support/plugin_process.h"
#include "tests/support/sandbox.h"
#include "tools/devcloud/package.h"
#include "tools/devcloud/pki.h"
#include "tools/devcloud/sample.h"

namespace {

using namespace std::chrono_literals;

struct Sample {
  int pass = 0;
  long rssKiB = 0;
  int fds = 0;
  int threads = 0;
};

std::optional<Sample> sample(pid_t pid, int pass) {
  Sample s{.pass = pass};
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::atol(line.c_str() + 6);
    if (line.starts_with("Threads:")) s.threads = std::atoi(line.c_str() + 8);
  }
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return std::nullopt;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') s.fds++;
  }
  closedir(d);
  return s;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Pass ends the controller logs, counted in the log as it grows (and rotates).
class PassCounter {
 public:
  explicit PassCounter(std::string path) : path_(std::move(path)) {}
  int Count() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return ends_;
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::streamoff>(in.tellg());
    if (size < offset_) offset_ = 0;  // rotated
    in.seekg(offset_);
    std::string chunk(static_cast<size_t>(size - offset_), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Only whole lines count; a partial last line is read again next time.
    size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return ends_;
    for (const std::string& line : telvar::base::Split(chunk.substr(0, end), "\n")) {
      if (line.ends_with(": installation completed and running Telvar agent")) ends_++;
      if (line.find(": failed to install and run Telvar agent, err: [") != std::string::npos) {
        ends_++;
        failures_.push_back(line);
      }
    }
    offset_ += static_cast<std::streamoff>(end + 1);
    return ends_;
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
  int ends_ = 0;
  std::vector<std::string> failures_;
};

long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST(LongRun, ResourcesStayFlatOverManyPassesWithUpgrades) {
  if (auto why = telvar::testsupport::Sandbox::Unavailable()) GTEST_SKIP() << *why;
  const int passes = std::max(envInt("TELVAR_SOAK_PASSES", 8), 8);
  const int upgradeEvery = 3;  // passes between two upgrades

  telvar::testsupport::LocalCloud cloud;
  ASSERT_TRUE(cloud.Start());
  telvar::testsupport::Sandbox sandbox(cloud.dir() + "/pki/package-signing.pub.pem");
  // Each upgrade publishes a new, signed package and a rollout document that
  // sends this instance to it.
  auto pki = telvar::devcloud::LoadPki(cloud.dir() + "/pki");
  ASSERT_TRUE(pki);
  auto publish = [&](const std::string& version) {
    telvar::devcloud::PackageSpec spec{
        "telvar-agent", version, "1", "x86_64", "Telvar monitoring agent", telvar::devcloud::AgentFiles(version)};
    auto package = telvar::devcloud::BuildPackage(spec, pki->packageKey.get());
    ASSERT_TRUE(package);
    const std::string bucket = cloud.dir() + "/objectstorage/ns/";
    ASSERT_TRUE(
        telvar::base::WriteFile(bucket + "telvar-agent-bucket/telvar-agent-8-" + version + ".rpm", *package, 0644));
    ASSERT_TRUE(telvar::base::WriteFile(bucket + "telvar-agent-config/versionInfoV2.yml",
                                        telvar::devcloud::RolloutDocument(version), 0644));
  };

  std::vector<std::string> env = telvar::testsupport::LocalCloudEnv(cloud.url());
  telvar::testsupport::PluginProcess host(
      sandbox.Wrap({TELVAR_HOST_BINARY, "--interval", "1s", "--no-probe", "--plugin-output",
                    sandbox.dir() + "/plugin-output.log", "--", TELVAR_BINARY}),
      env, {"CORVANE_PLUGIN_COOKIE", "PLUGIN_CLIENT_CERT"});

  // "HH:MM:SS  launched PATH (pid N)"
  pid_t pid = -1;
  for (int i = 0; i < 300 && pid < 0 && host.Running(); i++) {
    std::string out = host.Stdout();
    if (size_t at = out.find("(pid "); at != std::string::npos) pid = std::atoi(out.c_str() + at + 5);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(pid, 0) << host.Stdout() << host.Stderr();

  PassCounter counter(sandbox.dir() + "/log/telvar.log");
  std::vector<Sample> samples;
  int upgrades = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30 + passes * 20);
  int seen = 0;
  while (seen < passes && std::chrono::steady_clock::now() < deadline && host.Running()) {
    int now = counter.Count();
    if (now > seen) {
      seen = now;
      auto s = sample(pid, seen);
      ASSERT_TRUE(s) << "the plugin is gone";
      samples.push_back(*s);
      if (seen % upgradeEvery == 0) publish("2.0." + std::to_string(++upgrades));
    }
    std::this_thread::sleep_for(100ms);
  }
  ::kill(host.pid(), SIGINT);  // the host stops the plugin and ends serving
  EXPECT_EQ(host.Wait(60), 0) << host.Stdout();
  ASSERT_EQ(seen, passes) << host.Stdout() << sandbox.Log();
  EXPECT_TRUE(counter.failures().empty()) << counter.failures().front();

  std::printf("long-run | pass | rss KiB | fds | threads\n");
  for (const Sample& s : samples) std::printf("long-run | %d | %ld | %d | %d\n", s.pass, s.rssKiB, s.fds, s.threads);

  // The first install and every upgrade but perhaps the last (published as
  // the run ended) happened.
  const std::string calls = sandbox.Calls();
  int installs = 0;
  for (const std::string& c : telvar::testsupport::PackageChanges(calls)) installs += c.starts_with("sudo ") ? 1 : 0;
  EXPECT_GE(installs, upgrades) << calls;

  // Flat past the warm-up: the last passes against the passes just after it.
  const size_t warm = 2, window = std::max<size_t>(2, samples.size() / 5);
  ASSERT_GE(samples.size(), warm + 2 * window);
  std::vector<long> early, late;
  int earlyFds = 0, lateFds = 0, earlyThreads = 0, lateThreads = 0;
  for (size_t i = warm; i < warm + window; i++) {
    early.push_back(samples[i].rssKiB);
    earlyFds = std::max(earlyFds, samples[i].fds);
    earlyThreads = std::max(earlyThreads, samples[i].threads);
  }
  for (size_t i = samples.size() - window; i < samples.size(); i++) {
    late.push_back(samples[i].rssKiB);
    lateFds = std::max(lateFds, samples[i].fds);
    lateThreads = std::max(lateThreads, samples[i].threads);
  }
  std::printf("long-run | rss median %ld -> %ld KiB, fds max %d -> %d, threads max %d -> %d\n", median(early),
              median(late), earlyFds, lateFds, earlyThreads, lateThreads);
  EXPECT_LE(median(late) - median(early), 2048) << "resident memory grows";
  EXPECT_LE(lateFds, earlyFds + 1) << "descriptors leak";
  EXPECT_LE(lateThreads, earlyThreads + 1) << "threads leak";
}

}  // namespace
