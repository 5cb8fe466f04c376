// Cost of reading and deciding on large rollout documents, beside a bare YAML
// load of the same files in the same run.
//
// The documents hold 1,000 and 5,000 rollout entries of 200 identifiers each
// (tenancy, compartment and instance lists) plus two tag targets per entry;
// the instance is selected by none of them, so the decision walks, compares
// and logs every identifier (about 1,050 lines per entry). The standard log
// goes to the plugin's rotating log file writer, or to /dev/null.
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
#include "agent/common/logger/rotating_writer.h"
#include "plugins/telvar/targeting.h"
#include "plugins/telvar/targeting_log.h"
#include "plugins/telvar/version_info_config.h"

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
    } lists[] = {{"tenancyQRNList", "tenancy", 70},
                 {"compartmentQRNList", "compartment", 70},
                 {"instanceQRNList", "instance", kIdsPerEntry - 140}};
    int index = 0;
    for (const auto& l : lists) {
      out << "            " << l.key << ":\n";
      for (int i = 0; i < l.count; i++) out << "              - " << qrn(l.kind, e, index++) << "\n";
    }
    out << "          freeformTagInfoList:\n"
           "            - tagKey: ring\n              tagVal: canary\n              isQRNRestricted: false\n"
           "            - tagKey: team\n              tagVal: red\n              isQRNRestricted: true\n"
           "              targetQRNInfo:\n                instanceQRNList: ["
        << qrn("instance", e, 999) << "]\n";
  }
  return paths[entries] = path;
}

// Writes every line to /dev/null: the cost of making the lines, without a file.
class DevNull : public logger::FileWriter {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() override { Close(); }
  base::Result<size_t> Write(std::string_view data) override {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return base::Fail(base::ErrnoError("write /dev/null", errno));
    return static_cast<size_t>(n);
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void BM_BareYamlLoad(benchmark::State& state) {
  const std::string& path = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    YAML::Node doc = YAML::LoadFile(path);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

const TargetPlatform kPlatform{"Vexlin Linux Server", "8", ".rpm"};

// What a pass does with the document: parse it into the record, then decide.
void parseAndDecide(benchmark::State& state, std::shared_ptr<logger::FileWriter> writer,
                    logger::RotatingWriter* waitForCleanup) {
  const std::string& path = document(static_cast<int>(state.range(0)));
  logger::SetFileWriter(writer);
  logger::SetSink(logger::Sink::File);
  const std::map<std::string, std::string> tags = {{"ring", "stable"}, {"team", "blue"}};
  for (auto _ : state) {
    VersionInfoV2 doc;
    auto parsed = parseVersionInfo(base::SystemFileSystem(), doc, "versionInfoV2.yml", path);
    TargetingLog trace;
    auto decision = decideTarget(
        doc, kPlatform, {qrn("tenancy", -1, 0), qrn("compartment", -1, 0), qrn("instance", -1, 0), tags, ""}, &trace);
    if (!parsed || !decision || decision->version != "1.0.0") state.SkipWithError("unexpected decision");
    if (waitForCleanup) waitForCleanup->WaitForCleanup();
  }
  logger::SetSink(logger::Sink::Stderr);
  logger::SetFileWriter(nullptr);
}

std::shared_ptr<logger::RotatingWriter> productionLog() {
  std::string dir = benchDir() + "/log";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return std::make_shared<logger::RotatingWriter>(logger::RotationSettings{dir + "/telvar.log"}, base::SystemClock());
}

// The plugin's own log writer (5 MB files, three kept, gzip-compressed in a
// background task). The pass's thread time; compression runs beside it.
void BM_ParseAndDecide_LogFile(benchmark::State& state) { parseAndDecide(state, productionLog(), nullptr); }
// The same, timed until the background compression of the rotated files is
// done too, with the CPU time of the whole process.
void BM_ParseAndDecide_LogFileWithCompression(benchmark::State& state) {
  auto writer = productionLog();
  parseAndDecide(state, writer, writer.get());
}
void BM_ParseAndDecide_LogDevNull(benchmark::State& state) {
  parseAndDecide(state, std::make_shared<DevNull>(), nullptr);
}

// The parse alone (its two log lines go to /dev/null).
void BM_ParseOnly(benchmark::State& state) {
  const std::string& path = document(static_cast<int>(state.range(0)));
  logger::SetFileWriter(std::make_shared<DevNull>());
  logger::SetSink(logger::Sink::File);
  for (auto _ : state) {
    VersionInfoV2 doc;
    auto parsed = parseVersionInfo(base::SystemFileSystem(), doc, "versionInfoV2.yml", path);
    if (!parsed) state.SkipWithError("parse failed");
  }
  logger::SetSink(logger::Sink::Stderr);
  logger::SetFileWriter(nullptr);
}

// One pass per repetition: a 5,000-entry pass takes seconds. Run with
// --benchmark_repetitions=N and compare the fastest CPU times on a busy host.
#define SIZES Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1)
BENCHMARK(BM_BareYamlLoad)->SIZES;
BENCHMARK(BM_ParseAndDecide_LogFile)->SIZES;
BENCHMARK(BM_ParseAndDecide_LogFileWithCompression)->SIZES->MeasureProcessCPUTime();
BENCHMARK(BM_ParseAndDecide_LogDevNull)->SIZES;
BENCHMARK(BM_ParseOnly)->SIZES;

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
