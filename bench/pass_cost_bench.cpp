// What one install-and-run pass of the real plugin asks of the cloud and
// costs the instance, and what a fleet asks of each service.
//
// The plugin runs as the host runs it (telvar-host, polling Status, in the
// sandbox) against the local cloud served in this process, whose arrivals
// tell every request. The run goes through the kinds of pass in turn:
//
//   install      the rollout document names a version not installed: the
//                package is downloaded, verified and installed (the first
//                pass, and again after each new version is published)
//   no change    the installed version is the one named: nothing to do
//   failed       the document names a version whose package is missing
//                under both names: both downloads fail (until the breaker
//                opens after three failed passes)
//   breaker      the breaker is open: the pass fails without a request
//
// After each pass (the plugin's log tells its end) the plugin's CPU time
// (user + system, its own, and that of the commands it ran and waited for:
// here the sandbox's stub tools), its peak resident memory since the
// previous pass, and the requests answered since are taken. A pass's window
// therefore holds the Status poll that launched it and its 4 s pause too.
// CPU comes in clock ticks: per-kind figures are sums over many passes.
//
// Then the fleet: N instances at the host's poll interval and the plugin's
// jitter and token lifetime (options), what each service receives per
// second. Prints tables; asserts nothing.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/common/base/duration.h"
#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "tests/support/local_cloud.h"
#include "tests/support/plugin_process.h"
#include "tests/support/sandbox.h"
#include "tools/devcloud/package.h"
#include "tools/devcloud/pki.h"
#include "tools/devcloud/sample.h"

namespace {

using namespace std::chrono_literals;
using telvar::devcloud::Arrival;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pass_cost_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  int noChange = 12;       // no-change passes in all
  int installs = 4;        // installs in all, the first one included
  int failed = 3;          // failed passes (three open the breaker)
  int breaker = 2;         // passes refused by the open breaker
  double pollSeconds = 1;  // the bench host's Status interval
  long tokenTtlSeconds = 900;
  // The fleet.
  double fleetPollSeconds = 3;
  double fleetJitterSeconds = 120;
  double fleetDelaySeconds = 120;
  double fleetTokenTtlSeconds = 900;
  double fleetPackageBytes = 10 << 20;
};

Options parse(int argc, char** argv) {
  Options o;
  auto seconds = [](const std::string& text) {
    auto d = telvar::base::ParseDuration(text);
    if (!d) die("not a duration: " + text);
    return std::chrono::duration<double>(*d).count();
  };
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) die(flag + " wants a value");
    std::string v = argv[++i];
    if (flag == "--no-change")
      o.noChange = std::max(1, std::atoi(v.c_str()));
    else if (flag == "--installs")
      o.installs = std::max(1, std::atoi(v.c_str()));
    else if (flag == "--poll")
      o.pollSeconds = seconds(v);
    else if (flag == "--token-ttl")
      o.tokenTtlSeconds = static_cast<long>(seconds(v));
    else if (flag == "--fleet-poll")
      o.fleetPollSeconds = seconds(v);
    else if (flag == "--fleet-jitter")
      o.fleetJitterSeconds = seconds(v);
    else if (flag == "--fleet-delay")
      o.fleetDelaySeconds = seconds(v);
    else if (flag == "--fleet-token-ttl")
      o.fleetTokenTtlSeconds = seconds(v);
    else if (flag == "--fleet-package-bytes")
      o.fleetPackageBytes = std::atof(v.c_str());
    else
      die("unknown option " + flag +
          "\nusage: pass_cost_bench [--no-change N] [--installs N] [--poll D] [--token-ttl D]\n"
          "         [--fleet-poll D] [--fleet-jitter D] [--fleet-delay D] [--fleet-token-ttl D]\n"
          "         [--fleet-package-bytes N]");
  }
  return o;
}

// --- the plugin from outside ---------------------------------------------------

struct Usage {
  double selfSeconds = 0;      // user + system of the plugin's threads
  double childrenSeconds = 0;  // of the commands it ran and waited for
  long peakKiB = 0;            // VmHWM
  long rssKiB = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses, which may hold blanks.
  size_t close = text.rfind(')');
  if (close == std::string::npos) die("the plugin is gone");
  std::vector<std::string> f = telvar::base::Split(text.substr(close + 2), " ");
  // utime, stime, cutime, cstime are fields 14 to 17; f[0] is field 3.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  u.selfSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
  u.childrenSeconds = (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) / tick;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) u.peakKiB = std::atol(line.c_str() + 6);
    if (line.starts_with("VmRSS:")) u.rssKiB = std::atol(line.c_str() + 6);
  }
  return u;
}

// The peak starts again from the current resident size.
void resetPeak(pid_t pid) {
  std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid));
  clear << "5";
}

// The plugin's log, read as it grows, cut into passes at their end lines.
class Passes {
 public:
  explicit Passes(std::string path) : path_(std::move(path)) {}
  // The text of the passes that ended since the last call.
  std::vector<std::string> Ended() {
    std::vector<std::string> out;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return out;
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::streamoff>(in.tellg());
    if (size < offset_) offset_ = 0;  // rotated
    in.seekg(offset_);
    std::string chunk(static_cast<size_t>(size - offset_), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return out;
    for (const std::string& line : telvar::base::Split(chunk.substr(0, end), "\n")) {
      current_ += line + "\n";
      if (line.ends_with(": installation completed and running Telvar agent") ||
          line.find(": failed to install and run Telvar agent, err: [") != std::string::npos) {
        out.push_back(std::move(current_));
        current_.clear();
      }
    }
    offset_ += static_cast<std::streamoff>(end + 1);
    return out;
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
  std::string current_;
};

std::string kindOf(const std::string& pass) {
  auto has = [&](const char* text) { return pass.find(text) != std::string::npos; };
  if (has("circuitbreaker:[updateTelvarAgent] is open")) return "breaker";
  if (has("failed to install and run Telvar agent")) return has("failed to download [") ? "failed" : "other failure";
  if (has("no update for Telvar agent. Skip installation")) return "no change";
  if (has("finish downloading and writing Telvar agent to temp file")) return "install";
  return "other";
}

// --- requests --------------------------------------------------------------------

enum Service { kMetadata, kFederation, kObjectStorage, kServices };
const char* const kServiceNames[] = {"metadata", "federation", "object storage"};

Service serviceOf(const Arrival& a) {
  if (a.path.starts_with("/kvx/")) return kMetadata;
  if (a.path.starts_with("/v1/x509")) return kFederation;
  return kObjectStorage;
}

struct Pass {
  int number = 0;
  std::string kind;
  double wallSeconds = 0;  // from the end of the previous pass
  Usage used;              // the differences, and the peak of the window
  std::vector<Arrival> arrivals;
  int count(Service s) const {
    return static_cast<int>(
        std::count_if(arrivals.begin(), arrivals.end(), [s](const Arrival& a) { return serviceOf(a) == s; }));
  }
  size_t bytes(Service s) const {
    size_t n = 0;
    for (const Arrival& a : arrivals) {
      if (serviceOf(a) == s) n += a.requestBytes + a.responseBytes;
    }
    return n;
  }
  // Requests for one path more than once in the pass, with their count.
  std::map<std::string, int> repeats() const {
    std::map<std::string, int> seen;
    for (const Arrival& a : arrivals) seen[a.method + " " + a.path]++;
    std::erase_if(seen, [](const auto& kv) { return kv.second < 2; });
    return seen;
  }
};

std::string pathsOf(const std::vector<Arrival>& arrivals) {
  std::string out;
  for (const Arrival& a : arrivals) out += fmt::format("    {} {} -> {}\n", a.method, a.path, a.status);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string human(double perSecond) {
  if (perSecond >= 1e9) return fmt::format("{:.1f} G", perSecond / 1e9);
  if (perSecond >= 1e6) return fmt::format("{:.1f} M", perSecond / 1e6);
  if (perSecond >= 1e3) return fmt::format("{:.1f} k", perSecond / 1e3);
  return fmt::format("{:.2f}", perSecond);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (auto why = telvar::testsupport::Sandbox::Unavailable()) die(*why);

  telvar::testsupport::LocalCloud cloud;
  telvar::testsupport::LocalCloudOptions cloudOptions;
  cloudOptions.tokenTtlSeconds = o.tokenTtlSeconds;
  if (auto started = cloud.Start(cloudOptions); !started) die(started.error().message());
  telvar::testsupport::Sandbox sandbox(cloud.dir() + "/pki/package-signing.pub.pem");
  auto pki = telvar::devcloud::LoadPki(cloud.dir() + "/pki");
  if (!pki) die(pki.error().message());
  const std::string bucketDir = cloud.dir() + "/objectstorage/ns/";
  // A new signed package and a rollout document that names it; a version
  // without a package when missing is set.
  auto publish = [&](const std::string& version, bool missing) {
    if (!missing) {
      telvar::devcloud::PackageSpec spec{
          "telvar-agent", version, "1", "x86_64", "Telvar monitoring agent", telvar::devcloud::AgentFiles(version)};
      auto package = telvar::devcloud::BuildPackage(spec, pki->packageKey.get());
      if (!package) die(package.error().message());
      if (auto w = telvar::base::WriteFile(bucketDir + "telvar-agent-bucket/telvar-agent-8-" + version + ".rpm",
                                           *package, 0644);
          !w)
        die(w.error().message());
    }
    if (auto w = telvar::base::WriteFile(bucketDir + "telvar-agent-config/versionInfoV2.yml",
                                         telvar::devcloud::RolloutDocument(version), 0644);
        !w)
      die(w.error().message());
  };

  std::vector<std::string> env = telvar::testsupport::LocalCloudEnv(cloud.url());
  const std::string interval = fmt::format("{}ms", static_cast<long>(o.pollSeconds * 1000));
  telvar::testsupport::PluginProcess host(
      sandbox.Wrap({TELVAR_HOST_BINARY, "--interval", interval, "--no-probe", "--plugin-output",
                    sandbox.dir() + "/plugin-output.log", "--", TELVAR_BINARY}),
      env, {"CORVANE_PLUGIN_COOKIE", "PLUGIN_CLIENT_CERT"});
  pid_t pid = -1;
  for (int i = 0; i < 600 && pid < 0 && host.Running(); i++) {
    std::string out = host.Stdout();
    if (size_t at = out.find("(pid "); at != std::string::npos) pid = std::atoi(out.c_str() + at + 5);
    std::this_thread::sleep_for(50ms);
  }
  if (pid <= 0) die("the plugin did not start:\n" + host.Stdout() + host.Stderr());
  // Start-up is over once the handshake line is out: until then the
  // plugin has made its start-up requests.
  for (int i = 0; i < 600 && host.Stdout().find("handshake") == std::string::npos; i++) {
    std::this_thread::sleep_for(50ms);
  }
  Usage startUsage = usageOf(pid);
  std::vector<Arrival> startup = cloud.Arrivals();
  resetPeak(pid);

  // The plan, kind by kind: an install, then no-change passes with the
  // other installs spread among them, then the failures.
  const int total = o.installs + o.noChange + o.failed + o.breaker;
  const int between = std::max(1, o.noChange / o.installs);
  std::vector<Pass> passes;
  Passes log(sandbox.dir() + "/log/telvar.log");
  Usage last = startUsage;
  size_t seenArrivals = startup.size();
  auto lastEnd = std::chrono::steady_clock::now();
  int installsDone = 1, version = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + total * 30);
  while (static_cast<int>(passes.size()) < total) {
    if (!host.Running()) die("the host ended:\n" + host.Stdout() + host.Stderr());
    if (std::chrono::steady_clock::now() > deadline) die("passes take too long; see " + sandbox.dir());
    for (std::string& text : log.Ended()) {
      Usage now = usageOf(pid);
      auto at = std::chrono::steady_clock::now();
      std::vector<Arrival> all = cloud.Arrivals();
      Pass p;
      p.number = static_cast<int>(passes.size()) + 1;
      p.kind = kindOf(text);
      p.wallSeconds = std::chrono::duration<double>(at - lastEnd).count();
      p.used.selfSeconds = now.selfSeconds - last.selfSeconds;
      p.used.childrenSeconds = now.childrenSeconds - last.childrenSeconds;
      p.used.peakKiB = now.peakKiB;
      p.used.rssKiB = now.rssKiB;
      p.arrivals.assign(all.begin() + static_cast<long>(seenArrivals), all.end());
      // A pass that renewed the token is a kind of its own: the renewal
      // (a new session key, the instance certificate again, federation)
      // costs more than the pass.
      if (p.count(kFederation) > 0) p.kind += " +token";
      seenArrivals = all.size();
      last = now;
      lastEnd = at;
      resetPeak(pid);
      std::fprintf(stderr, "pass %d: %s, %zu requests, %.2f s CPU\n", p.number, p.kind.c_str(), p.arrivals.size(),
                   p.used.selfSeconds);
      passes.push_back(std::move(p));

      // What the next pass meets.
      const int done = static_cast<int>(passes.size());
      const int noChangeDone = static_cast<int>(
          std::count_if(passes.begin(), passes.end(), [](const Pass& q) { return q.kind == "no change"; }));
      if (installsDone < o.installs && noChangeDone >= installsDone * between) {
        publish(fmt::format("2.0.{}", ++version), false);
        installsDone++;
      } else if (installsDone >= o.installs && noChangeDone >= o.noChange && done < total &&
                 passes.back().kind != "failed" && passes.back().kind != "breaker") {
        publish("9.9.9", true);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(host.pid(), SIGINT);  // the host stops the plugin and ends serving
  host.Wait(60);

  // --- per pass ----------------------------------------------------------------
  std::printf(
      "pass_cost: the real plugin under telvar-host (Status every %.1fs) in the sandbox, against the local\n"
      "cloud in this process (token lifetime %lds). CPU in seconds: the plugin's own threads, and the\n"
      "commands it waited for (the sandbox's stub tools, bash scripts: not what real tools cost).\n\n",
      o.pollSeconds, o.tokenTtlSeconds);
  std::printf(
      "start-up (to the handshake line): %zu requests (metadata %d, federation %d), %.2f s CPU, %ld KiB "
      "peak\n",
      startup.size(),
      static_cast<int>(
          std::count_if(startup.begin(), startup.end(), [](const Arrival& a) { return serviceOf(a) == kMetadata; })),
      static_cast<int>(
          std::count_if(startup.begin(), startup.end(), [](const Arrival& a) { return serviceOf(a) == kFederation; })),
      startUsage.selfSeconds, startUsage.peakKiB);
  std::printf("%s", pathsOf(startup).c_str());
  {
    Pass first;
    first.arrivals = startup;
    for (const auto& [path, n] : first.repeats()) std::printf("  asked %d times at start-up: %s\n", n, path.c_str());
  }
  std::printf("\n%4s %-10s %6s %5s %5s %5s %10s %10s %8s %8s %9s\n", "pass", "kind", "wall s", "meta", "fed", "obj",
              "meta B", "obj B", "CPU s", "child s", "peak KiB");
  for (const Pass& p : passes) {
    std::printf("%4d %-10s %6.1f %5d %5d %5d %10zu %10zu %8.2f %8.2f %9ld\n", p.number, p.kind.c_str(), p.wallSeconds,
                p.count(kMetadata), p.count(kFederation), p.count(kObjectStorage), p.bytes(kMetadata),
                p.bytes(kObjectStorage), p.used.selfSeconds, p.used.childrenSeconds, p.used.peakKiB);
  }

  // --- per kind ----------------------------------------------------------------
  struct Kind {
    int passes = 0;
    std::vector<double> requests[kServices];
    std::vector<double> bytes[kServices];
    double self = 0, children = 0;
    std::vector<double> peak;
    std::map<std::string, int> repeats;  // path -> passes that asked for it twice or more
    std::string example;
  };
  std::map<std::string, Kind> kinds;
  for (const Pass& p : passes) {
    Kind& k = kinds[p.kind];
    k.passes++;
    for (int s = 0; s < kServices; ++s) {
      k.requests[s].push_back(p.count(static_cast<Service>(s)));
      k.bytes[s].push_back(static_cast<double>(p.bytes(static_cast<Service>(s))));
    }
    k.self += p.used.selfSeconds;
    k.children += p.used.childrenSeconds;
    k.peak.push_back(static_cast<double>(p.used.peakKiB));
    for (const auto& [path, n] : p.repeats()) k.repeats[path]++;
    if (k.example.empty()) k.example = pathsOf(p.arrivals);
  }
  std::printf(
      "\nper pass, by kind (requests and bytes: medians; CPU: the kind's total over its passes; peak\n"
      "resident memory: median of the passes' own peaks)\n");
  std::printf("%-10s %6s %5s %5s %5s %10s %10s %10s %8s %8s %9s\n", "kind", "passes", "meta", "fed", "obj", "meta B",
              "fed B", "obj B", "CPU ms", "child ms", "peak KiB");
  for (auto& [name, k] : kinds) {
    std::printf("%-10s %6d %5.0f %5.0f %5.0f %10.0f %10.0f %10.0f %8.1f %8.1f %9.0f\n", name.c_str(), k.passes,
                median(k.requests[kMetadata]), median(k.requests[kFederation]), median(k.requests[kObjectStorage]),
                median(k.bytes[kMetadata]), median(k.bytes[kFederation]), median(k.bytes[kObjectStorage]),
                1000 * k.self / k.passes, 1000 * k.children / k.passes, median(k.peak));
  }
  for (auto& [name, k] : kinds) {
    std::printf("\n%s: the requests of one pass\n%s", name.c_str(),
                k.example.empty() ? "    (none)\n" : k.example.c_str());
    for (const auto& [path, n] : k.repeats)
      std::printf("  asked twice or more in %d of %d passes: %s\n", n, k.passes, path.c_str());
  }
  // A renewal: the federation call and the metadata requests of the pass
  // that made it beyond what a pass of its kind asks.
  int renewals = 0;
  double renewalMeta = 0;
  for (const Pass& p : passes) {
    if (p.count(kFederation) == 0) continue;
    renewals += p.count(kFederation);
    for (const Arrival& a : p.arrivals) renewalMeta += a.path.find("/identity/") != std::string::npos ? 1 : 0;
  }
  std::printf("\ntoken renewals during the passes: %d (identity requests with them: %.0f)\n", renewals, renewalMeta);

  // --- the fleet -----------------------------------------------------------------
  const Kind& steady = kinds["no change"];
  const Kind& install = kinds["install"];
  // A pass begins at the first poll after the previous one ended (on
  // average half an interval), pauses 4 s, and waits the document's jitter
  // (0 to J-1 whole seconds) before its first request.
  const double noChangeWall = median([&] {
    std::vector<double> v;
    for (const Pass& p : passes) {
      if (p.kind == "no change") v.push_back(p.wallSeconds);
    }
    return v;
  }());
  const double period = o.fleetPollSeconds / 2 + 4 + (std::max(1.0, o.fleetJitterSeconds) - 1) / 2 +
                        std::max(0.0, noChangeWall - 4 - o.pollSeconds / 2);
  // The metadata client keeps the instance document 60 s: passes further
  // apart than that fetch it once each.
  const double metaPerPass = std::max(median(steady.requests[kMetadata]), period > 60 ? 1.0 : 0.0);
  const double objPerPass = median(steady.requests[kObjectStorage]);
  const double objBytesPerPass = median(steady.bytes[kObjectStorage]);
  // A token is renewed once it is within 300 s of its end.
  const double renewEvery = std::max(1.0, o.fleetTokenTtlSeconds - 300);
  // Without a renewal in the run: the leaf certificate, its key and the
  // intermediate, as at start-up.
  const double fedPerRenewal = 1, metaPerRenewal = renewals > 0 ? renewalMeta / renewals : 3;
  const Kind& renewed = kinds["no change +token"];
  const double renewalCpu =
      renewed.passes > 0 ? renewed.self / renewed.passes - steady.self / std::max(1, steady.passes) : 0;
  std::printf(
      "\nfleet: host polls every %.0fs, jitter %.0fs, initial delay %.0fs, token lifetime %.0fs. A no-change pass\n"
      "comes every %.1f s per instance (half a poll + 4 s pause + mean jitter + the pass), with %.0f metadata\n"
      "request(s) (the instance document, kept 60 s) and %.0f object storage request(s) (%.0f bytes); a token\n"
      "renewal every %.0f s asks federation once and metadata %.0f times and costs %.0f ms CPU more. CPU per\n"
      "instance: %.1f ms per pass, %.1f s per day with the renewals.\n",
      o.fleetPollSeconds, o.fleetJitterSeconds, o.fleetDelaySeconds, o.fleetTokenTtlSeconds, period, metaPerPass,
      objPerPass, objBytesPerPass, renewEvery, metaPerRenewal, 1000 * renewalCpu,
      1000 * steady.self / std::max(1, steady.passes),
      steady.self / std::max(1, steady.passes) * 86400 / period + renewalCpu * 86400 / renewEvery);
  // A rollout: every instance sees the new document within one period, then
  // waits the initial delay and a jitter: the package requests spread over
  // about period + jitter.
  const double wave = period + std::max(1.0, o.fleetJitterSeconds);
  const double packageBytes = o.fleetPackageBytes;
  std::printf("a package here is %.0f bytes; the rollout columns take one of %.0f bytes\n",
              median(install.bytes[kObjectStorage]) - objBytesPerPass, packageBytes);
  std::printf("%12s %14s %14s %14s %16s %18s %18s\n", "instances", "metadata /s", "federation /s", "obj storage /s",
              "obj storage B/s", "rollout: pkg GET/s", "rollout: pkg B/s");
  for (double n : {1e3, 1e5, 1e6}) {
    double meta = n * (metaPerPass / period + metaPerRenewal / renewEvery);
    double fed = n * fedPerRenewal / renewEvery;
    double obj = n * objPerPass / period;
    double objBytes = n * objBytesPerPass / period;
    std::printf("%12s %14s %14s %14s %16s %18s %18s\n", human(n).c_str(), human(meta).c_str(), human(fed).c_str(),
                human(obj).c_str(), human(objBytes).c_str(), human(n / wave).c_str(),
                human(n * packageBytes / wave).c_str());
  }
  // A fleet whose package cannot be had: three failed passes open the
  // breaker for 30 minutes and 0 to 59 s, then one trial pass fails again.
  const Kind& failed = kinds["failed"];
  const double failEvery = 1800 + 29.5 + period;
  std::printf(
      "\nfailing fleet (after the first three passes): one failed pass per %.0f s per instance, with %.0f\n"
      "object storage requests and %.0f metadata request; 1,000,000 instances: %s object storage requests/s\n",
      failEvery, median(failed.requests[kObjectStorage]), 1.0,
      human(1e6 * median(failed.requests[kObjectStorage]) / failEvery).c_str());
  return 0;
}
