// Cost of reading and deciding on large rollout documents, beside a bare YAML
// load of the same files in the same run.
//
// The documents hold 1,000 and 5,000 rollout entries of 200 identifiers each
// (tenancy, compartment and instance lists) plus two tag targets per entry;
// the instance is selected by none of them, so the decision walks, compares
// and logs every identifier. The standard log goes to a file the way the
// plugin's log file is written (one appended line per message), or to
// /dev/null for the variant that shows the cost of the log lines apart.
//
//   version_info_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/installer.h"

namespace telvar {
namespace {

constexpr int kIdsPerEntry = 200;

std::string benchDir() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / fmt::format("telvar-bench-{}", ::getpid())).string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::string qrn(const char* kind, int entry, int index) {
  // Shaped like real identifiers: kind, realm, region and a long unique part.
  return fmt::format("qrn1.{}.qx1.us-test-1.aaaaaaaa{:08x}{:04x}q7v3k2m4n5p6r8s9t0u1w2x3y4z5b6c7d8e9f0g1h2", kind,
                     entry, index);
}

// The document with `entries` rollout entries under the general version 8.
const std::string& document(int entries) {
  static std::map<int, std::string> paths;
  auto it = paths.find(entries);
  if (it != paths.end()) return it->second;
  std::string path = fmt::format("{}/versionInfoV2-{}.yml", benchDir(), entries);
  std::ofstream out(path);
  out << "versionInfoComposite:\n  Vexlin Linux Server:\n    prefix: vx-agent-\n    stableVersion: 1.0.0\n"
         "    postStableVersionComposite:\n      8:\n";
  for (int e = 0; e < entries; e++) {
    out << "        - agentVersion: 2." << e << ".0\n          targetQRNInfo:\n";
    const struct {
      const char* key;
      const char* kind;
      int count;
    } lists[] = {{"tenancyQRNList", "tenancy", 70}, {"compartmentQRNList", "compartment", 70},
                 {"instanceQRNList", "instance", kIdsPerEntry - 140}};
    int index = 0;
    for (const auto& l : lists) {
      out << "            " << l.key << ":\n";
      for (int i = 0; i < l.count; i++) out << "              - " << qrn(l.kind, e, index++) << "\n";
    }
    out << "          freeformTagInfoList:\n"
           "            - tagKey: ring\n              tagVal: canary\n              isQRNRestricted: false\n"
           "            - tagKey: team\n              tagVal: red\n              isQRNRestricted: true\n"
           "              targetQRNInfo:\n                instanceQRNList: [" << qrn("instance", e, 999) << "]\n";
  }
  return paths[entries] = path;
}

// Appends every line to one file, one write per line, as the log file is
// written, and starts the file over at 5 MB as rotation would (without the
// compression of rotated files).
class AppendFile : public logger::FileWriter {
 public:
  static constexpr size_t kMaxSize = 5 * 1024 * 1024;
  explicit AppendFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)) {}
  ~AppendFile() override { Close(); }
  base::Result<size_t> Write(std::string_view data) override {
    if (size_ + data.size() > kMaxSize) {
      if (::ftruncate(fd_, 0) == 0) size_ = 0;
    }
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return base::Fail(base::ErrnoError("write", errno));
    size_ += static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  size_t size_ = 0;
};

void logTo(const std::string& path) {
  logger::SetFileWriter(std::make_shared<AppendFile>(path));
  logger::SetSink(logger::Sink::File);
}

void BM_BareYamlLoad(benchmark::State& state) {
  const std::string& path = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    YAML::Node doc = YAML::LoadFile(path);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

TelvarAgentInstaller benchInstaller() {
  TelvarAgentInstaller installer;
  installer.osName = "Vexlin Linux Server";
  installer.osVersion = "8";
  return installer;
}

// What a pass does with the document: parse it into the record, then decide.
void parseAndDecide(benchmark::State& state, const std::string& logPath) {
  const std::string& path = document(static_cast<int>(state.range(0)));
  logTo(logPath);
  const std::map<std::string, std::string> tags = {{"ring", "stable"}, {"team", "blue"}};
  for (auto _ : state) {
    TelvarAgentInstaller installer = benchInstaller();
    auto parsed = installer.parseVersionInfo(installer.versionInfoV2, "versionInfoV2.yml", path);
    auto version = installer.getRemoteTelvarAgentVersionV2(qrn("tenancy", -1, 0), qrn("compartment", -1, 0),
                                                          qrn("instance", -1, 0), tags);
    if (!parsed || !version || *version != "1.0.0") state.SkipWithError("unexpected decision");
  }
  logger::SetSink(logger::Sink::Stderr);
}

void BM_ParseAndDecide_LogFile(benchmark::State& state) { parseAndDecide(state, benchDir() + "/telvar.log"); }
void BM_ParseAndDecide_LogDevNull(benchmark::State& state) { parseAndDecide(state, "/dev/null"); }

// The two halves apart.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& path = document(static_cast<int>(state.range(0)));
  logTo("/dev/null");
  for (auto _ : state) {
    TelvarAgentInstaller installer = benchInstaller();
    auto parsed = installer.parseVersionInfo(installer.versionInfoV2, "versionInfoV2.yml", path);
    if (!parsed) state.SkipWithError("parse failed");
  }
  logger::SetSink(logger::Sink::Stderr);
}

void BM_DecideOnly_LogFile(benchmark::State& state) {
  const std::string& path = document(static_cast<int>(state.range(0)));
  TelvarAgentInstaller installer = benchInstaller();
  if (!installer.parseVersionInfo(installer.versionInfoV2, "versionInfoV2.yml", path)) {
    state.SkipWithError("parse failed");
    return;
  }
  logTo(benchDir() + "/telvar.log");
  for (auto _ : state) {
    auto version = installer.getRemoteTelvarAgentVersionV2(qrn("tenancy", -1, 0), qrn("compartment", -1, 0),
                                                          qrn("instance", -1, 0), {});
    benchmark::DoNotOptimize(version);
  }
  logger::SetSink(logger::Sink::Stderr);
}

// One pass per repetition: a 5,000-entry pass takes seconds. Run with
// --benchmark_repetitions=N and compare the fastest CPU times on a busy host.
#define SIZES Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1)
BENCHMARK(BM_BareYamlLoad)->SIZES;
BENCHMARK(BM_ParseAndDecide_LogFile)->SIZES;
BENCHMARK(BM_ParseAndDecide_LogDevNull)->SIZES;
BENCHMARK(BM_ParseOnly)->SIZES;
BENCHMARK(BM_DecideOnly_LogFile)->SIZES;

}  // namespace
}  // namespace telvar

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(telvar::benchDir());
  return 0;
}
