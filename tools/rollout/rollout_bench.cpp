// Speed of telvar-rollout on a large fleet, beside the plugin's own decision.
//
//   build/tools/rollout/rollout_bench [--instances 100000] [--entries 1000] [--runs 5]
//
// Generates a fleet inventory and two revisions of a rollout document, then,
// round after round: times the plugin's decideTarget over the whole
// document for every instance (what one pass on one instance costs), the
// tool's indexed decision for every instance, and the real telvar-rollout
// executable running coverage and diff on the files. Prints medians with
// minimum and maximum.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/common/configutil/configutil.h"
#include "agent/common/logger/discard_writer.h"
#include "plugins/telvar/version_info_yaml.h"
#include "tools/rollout/fleet_decider.h"
#include "tools/rollout/fleet_generator.h"
#include "tools/rollout/inventory.h"
#include "tools/rollout/platform.h"

extern char** environ;

namespace telvar::rollout {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Stats {
  std::vector<double> values;
  std::string text(double scale, const char* unit) const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return fmt::format("median {:.3f}{} (min {:.3f}, max {:.3f}, {} runs)", v[v.size() / 2] * scale, unit,
                       v.front() * scale, v.back() * scale, v.size());
  }
};

// Wall time of one run of the tool, its output discarded; exits on failure.
double runTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double wall = seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  // coverage exits 0; diff without a gate too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "{} failed with status {}\n", args[1], status);
    std::exit(1);
  }
  return wall;
}

int benchMain(int argc, char** argv) {
  FleetShape shape;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    size_t v = std::stoul(argv[i + 1]);
    if (a == "--instances")
      shape.instances = v;
    else if (a == "--entries")
      shape.entries = v;
    else if (a == "--runs")
      runs = static_cast<int>(v);
  }
  logger::SetFileWriter(std::make_shared<logger::DiscardWriter>());
  logger::SetSink(logger::Sink::File);

  std::string dir = std::filesystem::temp_directory_path() / fmt::format("rollout-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string oldDoc = dir + "/old.yml", newDoc = dir + "/new.yml", fleet = dir + "/fleet.jsonl";
  {
    std::ofstream o(oldDoc), n(newDoc), f(fleet);
    writeDocument(o, shape, 0);
    writeDocument(n, shape, 1);
    writeInventory(f, shape);
  }

  // The document as the plugin's pass reads it.
  VersionInfoV2 doc;
  if (auto loaded = configutil::loadConfig(base::SystemFileSystem(), oldDoc, doc); !loaded) {
    fmt::print(stderr, "{}\n", loaded.error().message());
    return 1;
  }
  auto inventory = readInventory(fleet);
  if (!inventory) return 1;
  PlatformCache platforms;
  for (const auto& inst : inventory->instances) (void)platforms.get(inst.os, inst.osVersion);

  fmt::print("fleet of {} instances, document of {} entries ({})\n", inventory->instances.size(), shape.entries, dir);
  Stats plugin, indexed, coverage, diff;
  size_t sink = 0;
  for (int r = 0; r < runs; r++) {
    auto start = Clock::now();
    for (const auto& inst : inventory->instances) {
      auto d = decideTarget(doc, *platforms.get(inst.os, inst.osVersion), inst.who);
      sink += d ? d->version.size() : 0;
    }
    plugin.values.push_back(seconds(Clock::now() - start) / inventory->instances.size());

    start = Clock::now();
    FleetDecider decider(doc);
    for (const auto& inst : inventory->instances) {
      auto d = decider.decide(*platforms.get(inst.os, inst.osVersion), inst.who);
      sink -= d ? d->version.size() : 0;
    }
    indexed.values.push_back(seconds(Clock::now() - start) / inventory->instances.size());

    coverage.values.push_back(runTool({TELVAR_ROLLOUT_BINARY, "coverage", oldDoc, "--fleet", fleet}));
    diff.values.push_back(runTool({TELVAR_ROLLOUT_BINARY, "diff", oldDoc, newDoc, "--fleet", fleet}));
  }
  if (sink != 0) fmt::print(stderr, "the two decisions disagree\n");
  fmt::print("plugin decideTarget, whole document, per instance: {}\n", plugin.text(1e6, "us"));
  fmt::print("tool's indexed decision, per instance:            {}\n", indexed.text(1e6, "us"));
  fmt::print("telvar-rollout coverage, wall:                     {}\n", coverage.text(1, "s"));
  fmt::print("telvar-rollout diff, wall:                         {}\n", diff.text(1, "s"));
  if (!std::getenv("ROLLOUT_BENCH_KEEP")) std::filesystem::remove_all(dir);
  return sink == 0 ? 0 : 1;
}

}  // namespace
}  // namespace telvar::rollout

int main(int argc, char** argv) { return telvar::rollout::benchMain(argc, argv); }
