// Start-up, idle memory and call latency of the plugin process, measured
// beside a minimal gRPC server on a unix socket started the same way.
//
//   plugin_protocol_bench [runs] [calls per run]
//
// Prints one table; it asserts nothing.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/protocol_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Start-up time and idle memory gain one value per successful start, latency one per counted call,
// so 20 full runs of 1000 calls give 20, 20 and 20000 values.
struct Sample {
  std::vector<double> startupMs, idleRssKb, latencyUs;
};

// Resident memory from /proc. For "VmRSS:  1234 kB" the six characters of the label are cut off,
// and stol skips the blanks and stops at the unit, giving 1234. Returns -1 when the file or the
// line is absent.
long rssKb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Nearest rank on a sorted copy. With 20 values and p 0.9, 0.9 * 19 + 0.5 is 17.6, so index 17,
// the 18th smallest, is returned. The empty check also keeps size() - 1 from wrapping.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void runOnce(const std::string& program, bool plugin, int calls, Sample& s) {
  auto start = Clock::now();
  telvar::testsupport::RunningPlugin p({}, program);
  auto ready = Clock::now();
  if (!p.ok()) {
    std::fprintf(stderr, "%s: no handshake line: %s\n", program.c_str(), p.process().Stderr().c_str());
    return;
  }
  s.startupMs.push_back(std::chrono::duration<double, std::milli>(ready - start).count());
  // Let start-up work (thread pools, first allocations) settle before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read before the channel is made, so memory used for serving calls is not counted as idle.
  s.idleRssKb.push_back(static_cast<double>(rssKb(p.process().pid())));

  auto stub = proto::plugin::NewStub(p.Channel());
  for (int i = 0; i < calls + 10; ++i) {
    // gRPC does not allow a ClientContext to be reused, so each call gets its own, made outside
    // the timed span.
    grpc::ClientContext ctx;
    proto::StatusResponse out;
    auto t0 = Clock::now();
    grpc::Status st = stub->Status(&ctx, proto::Empty(), &out);
    auto t1 = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "%s: Status failed: %s\n", program.c_str(), st.error_message().c_str());
      // Ends only the calls: samples taken so far stay, and the process is still stopped and
      // waited for below.
      break;
    }
    if (i >= 10) s.latencyUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());  // 10 warm-up calls
  }
  if (plugin) {
    p.Shutdown();
  } else {
    kill(p.process().pid(), SIGKILL);
  }
  // Waits for the exit, so this process does not run on beside the next one measured.
  p.process().Wait();
}

void row(const char* name, const Sample& s) {
  std::printf("%-10s %10.1f %10.1f %12.0f %12.0f %10.0f %10.0f\n", name, percentile(s.startupMs, 0.5),
              percentile(s.startupMs, 0.9), percentile(s.idleRssKb, 0.5), percentile(s.idleRssKb, 0.9),
              percentile(s.latencyUs, 0.5), percentile(s.latencyUs, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
  Sample plugin, baseline;
  // Interleaved, so both see the same machine load.
  for (int i = 0; i < runs; ++i) {
    runOnce(BASELINE_SERVER, false, calls, baseline);
    runOnce(PLUGIN_FIXTURE, true, calls, plugin);
  }
  std::printf("%d runs, %d Status calls per run\n", runs, calls);
  std::printf("%-10s %10s %10s %12s %12s %10s %10s\n", "", "start p50", "start p90", "idle RSS p50", "idle RSS p90",
              "call p50", "call p99");
  std::printf("%-10s %10s %10s %12s %12s %10s %10s\n", "", "ms", "ms", "KiB", "KiB", "us", "us");
  row("baseline", baseline);
  row("plugin", plugin);
  // Plugin divided by baseline: 30 ms against 20 ms prints 1.50. The empty strings keep the two
  // p90 columns blank.
  std::printf("ratio      %10.2f %10s %12.2f %12s %10.2f %10.2f\n",
              percentile(plugin.startupMs, 0.5) / percentile(baseline.startupMs, 0.5), "",
              percentile(plugin.idleRssKb, 0.5) / percentile(baseline.idleRssKb, 0.5), "",
              percentile(plugin.latencyUs, 0.5) / percentile(baseline.latencyUs, 0.5),
              percentile(plugin.latencyUs, 0.99) / percentile(baseline.latencyUs, 0.99));
  return 0;
}
