// Footprint of the real telvar executable beside its yardsticks, run by
// bench/run.sh against a local cloud that is already serving:
//
//   footprint_bench download  CPU per downloaded byte of a whole CLI pass
//                             against curl -o fetching the same object
//   footprint_bench idle      resident memory after the handshake, and the
//                             time from the start to the handshake line,
//                             against a minimal gRPC server doing the
//                             mandatory start-up, or (--vs-telvar) against
//                             another build of the plugin
//
// The commands alternate run by run, so both see the same machine load.
// CPU is user + system time of the whole process tree, as wait4 reports it
// once the command has ended. Prints tables; asserts nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/base/settings.h"
#include "agent/common/clients/configuration_provider.h"
#include "cloudclient/common/client.h"
#include "cloudclient/objectstorage/object_storage_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "footprint_bench: %s\n", what.c_str());
  std::exit(1);
}

// --- processes ---------------------------------------------------------------

struct Ended {
  int status = -1;
  double cpuSeconds = 0;  // user + system of the process and everything it waited for
  long maxRssKb = 0;      // the largest single process of the tree
};

struct Child {
  pid_t pid = -1;
  int stdoutFd = -1;  // when captured
};

// The inherited environment with extra entries replacing same-named ones.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    merged[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& entry : extra) merged[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : merged) out.push_back(entry);
  return out;
}

// Starts argv with standard input empty, standard error into errPath, and
// standard output captured when asked (else into errPath too).
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& errPath,
            bool captureStdout) {
  int pipeFds[2] = {-1, -1};
  if (captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (captureStdout) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  std::vector<std::string> env = environment(extraEnv);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child child;
  int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  if (captureStdout) {
    ::close(pipeFds[1]);
    child.stdoutFd = pipeFds[0];
  }
  return child;
}

// Waits for the child; kills it when it outlives the bound.
Ended reap(Child& child, std::chrono::seconds bound = 120s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  Ended ended;
  int status = 0;
  rusage usage{};
  while (true) {
    pid_t r = ::wait4(child.pid, &status, WNOHANG, &usage);
    if (r == child.pid) break;
    if (r < 0 && errno != EINTR) die("wait4: " + std::string(std::strerror(errno)));
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      ::wait4(child.pid, &status, 0, &usage);
      die(fmt::format("process {} outlived {}s", child.pid, bound.count()));
    }
    std::this_thread::sleep_for(50ms);
  }
  if (child.stdoutFd >= 0) ::close(child.stdoutFd);
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  ended.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  ended.maxRssKb = usage.ru_maxrss;
  return ended;
}

// The first line of the child's standard output.
std::optional<std::string> firstLine(const Child& child, std::chrono::seconds bound) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + bound;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(child.stdoutFd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// --- figures -----------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format(fmt::runtime(format), median(v)) + " [" + fmt::format(fmt::runtime(format), *lo) + ".." +
         fmt::format(fmt::runtime(format), *hi) + "]";
}

// --- options -----------------------------------------------------------------

struct Options {
  std::string telvar, sandbox, sandboxDir, baseline, cloudDir, vsTelvar;
  std::vector<std::string> cloudEnv;  // NAME=value lines of the local cloud's env file
  long smallBytes = 8l << 20, largeBytes = 264l << 20;
  int runs = 7;
  double settleSeconds = 1.0;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(flag + " wants a value");
      return argv[++i];
    };
    if (flag == "--telvar")
      o.telvar = value();
    else if (flag == "--sandbox")
      o.sandbox = value();
    else if (flag == "--sandbox-dir")
      o.sandboxDir = value();
    else if (flag == "--baseline")
      o.baseline = value();
    else if (flag == "--vs-telvar")
      o.vsTelvar = value();
    else if (flag == "--cloud")
      o.cloudDir = value();
    else if (flag == "--env-file") {
      auto text = telvar::base::ReadFile(value());
      if (!text) die(text.error().message());
      size_t start = 0;
      while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(start, end - start);
        if (line.find('=') != std::string::npos && line[0] != '#') o.cloudEnv.push_back(line);
        start = end + 1;
      }
    } else if (flag == "--small")
      o.smallBytes = std::atol(value().c_str());
    else if (flag == "--large")
      o.largeBytes = std::atol(value().c_str());
    else if (flag == "--runs")
      o.runs = std::max(1, std::atoi(value().c_str()));
    else if (flag == "--settle")
      o.settleSeconds = std::atof(value().c_str());
    else
      die("unknown option " + flag);
  }
  return o;
}

// --- download ----------------------------------------------------------------

// The package the sandbox's rollout document names for its OS, and where the
// plugin keeps it while a pass runs.
constexpr const char* kBucket = "telvar-agent-bucket";
constexpr const char* kPackage = "telvar-agent-8-1.0.0.rpm";
constexpr const char* kPackageFile = "/var/lib/corvane/plugins/telvar/temp-telvar.rpm";
constexpr const char* kPassFailed = "failed to install and run Telvar agent";
constexpr const char* kPassDone = "installation completed and running Telvar agent";
constexpr const char* kDownloaded = "finish downloading and writing Telvar agent to temp file";

// An object of size bytes that the sandbox's package tools refuse at their
// first read: its first bytes announce a compressed stream with flags no
// decompressor knows, so verification ends at once and the pass's only work
// that grows with the size is the download. The rest is random.
std::string makeObject(const fs::path& path, long size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string head = "\x1f\x8b\x08\xe0";
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::vector<char> block(1 << 20);
  for (long left = size - static_cast<long>(head.size()); left > 0;) {
    long n = std::min<long>(left, static_cast<long>(block.size()));
    random.read(block.data(), n);
    out.write(block.data(), n);
    left -= n;
  }
  if (!out) die("cannot write " + path.string());
  return path.string();
}

// Points the served package name at one of the prepared objects.
void serve(const fs::path& served, const std::string& object) {
  fs::path tmp = served.string() + ".next";
  fs::remove(tmp);
  fs::create_hard_link(object, tmp);
  fs::rename(tmp, served);
}

// Signs a GET of the object the way the plugin's object storage client does
// and returns the URL and the header lines for curl. The request goes nowhere:
// the dispatcher only keeps it.
class Keep : public telvar::cloudclient::HTTPRequestDispatcher {
 public:
  telvar::base::Result<std::shared_ptr<telvar::cloudclient::HTTPResponse>> Do(
      const telvar::cloudclient::HTTPRequest& request) override {
    kept = request;
    return telvar::base::Fail("kept");
  }
  telvar::cloudclient::HTTPRequest kept;
};

struct Signer {
  std::shared_ptr<telvar::objectstorage::ObjectStorageClient> client;

  std::pair<std::string, std::vector<std::string>> sign(const std::string& ns) const {
    telvar::cloudclient::BaseClient base = client->BaseClient();
    auto keep = std::make_shared<Keep>();
    base.httpClient = keep;
    telvar::cloudclient::HTTPRequest request;
    request.method = "GET";
    request.url.path = fmt::format("/n/{}/b/{}/o/{}", ns, kBucket, kPackage);
    (void)telvar::cloudclient::CallWithDetails(telvar::cloudclient::Context::Background(), request, base);
    if (!keep->kept.header.Has("Authorization")) die("the request was not signed");
    std::vector<std::string> lines;
    for (const auto& [name, value] : keep->kept.header.Fields()) lines.push_back(name + ": " + value);
    return {keep->kept.url.String(), lines};
  }
};

Signer newSigner() {
  auto provider = telvar::clients::GetConfigurationProvider(telvar::base::SystemEnv());
  if (!provider) die("credentials: " + provider.error().message());
  auto client = telvar::objectstorage::NewObjectStorageClientWithConfigurationProvider(
      *provider, telvar::base::StartupSettings(), telvar::base::SystemClock(), telvar::base::SystemRandom());
  if (!client) die("object storage client: " + client.error().message());
  return Signer{*client};
}

bool contains(const std::string& path, const char* text) {
  auto content = telvar::base::ReadFile(path);
  return content && content->find(text) != std::string::npos;
}

// One whole CLI pass in the sandbox: the plugin fetches the rollout document
// and the package and fails at verification; then the interrupt that ends CLI
// mode.
Ended telvarPass(const Options& o, const std::string& errPath) {
  std::string log = o.sandboxDir + "/log/telvar.log";
  fs::remove(log);
  Child child =
      spawn({"/bin/bash", o.sandbox, "--dir", o.sandboxDir, "--delay", "0s", "--jitter", "1s", "--", o.telvar, "-cli"},
            o.cloudEnv, errPath, false);
  // Looked at every 100 ms, and read only when it has grown: timed from
  // outside, this process's own share stays small.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  std::error_code ec;
  uintmax_t seen = 0;
  while (true) {
    uintmax_t size = fs::file_size(log, ec);
    if (!ec && size != seen) {
      seen = size;
      if (contains(log, kPassFailed) || contains(log, kPassDone)) break;
    }
    if (std::chrono::steady_clock::now() > deadline) die("no pass in 120s; see " + log);
    siginfo_t info{};
    if (::waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child.pid)
      die("the plugin ended early; see " + errPath);
    std::this_thread::sleep_for(100ms);
  }
  if (!contains(log, kDownloaded) || contains(log, kPassDone)) {
    die("the pass did not go as planned:\n" + telvar::base::ReadFile(log).value_or(""));
  }
  ::kill(child.pid, SIGINT);
  return reap(child);
}

Ended curlFetch(const Options& o, const Signer& signer, const std::string& ns, const std::string& errPath) {
  auto [url, headers] = signer.sign(ns);
  std::string headerFile = o.sandboxDir + "/curl-headers";
  std::string text;
  for (const auto& h : headers) text += h + "\n";
  if (auto w = telvar::base::WriteFile(headerFile, text, 0600); !w) die(w.error().message());
  Child child =
      spawn({"/bin/bash", o.sandbox, "--dir", o.sandboxDir, "--", "/bin/sh", "-c",
             R"(/usr/bin/curl -q -sS -f -o "$1" -H @"$2" "$3" && rm -f "$1")", "sh", kPackageFile, headerFile, url},
            {}, errPath, false);
  Ended ended = reap(child);
  if (ended.status != 0) die("curl failed; see " + errPath);
  return ended;
}

// Where the package lives in the local cloud's state.
fs::path servedPackage(const Options& o) {
  if (o.telvar.empty() || o.sandbox.empty() || o.sandboxDir.empty() || o.cloudDir.empty() || o.cloudEnv.empty())
    die("download and once want --telvar --sandbox --sandbox-dir --cloud --env-file");
  for (const std::string& e : o.cloudEnv) ::putenv(const_cast<char*>(e.c_str()));
  fs::create_directories(o.sandboxDir);
  fs::path bucket =
      fs::path(o.cloudDir) / "objectstorage" / telvar::base::StartupSettings().commercialNamespace / kBucket;
  if (!fs::is_directory(bucket)) die("no bucket " + bucket.string());
  return bucket / kPackage;
}

// One run of one side at one size, for timing from outside:
//   footprint_bench once telvar|curl --size BYTES ...
int once(const Options& o, const std::string& side, long size) {
  fs::path served = servedPackage(o);
  fs::path object = fs::path(o.sandboxDir) / fmt::format("object-{}", size);
  if (!fs::exists(object) || static_cast<long>(fs::file_size(object)) != size) makeObject(object, size);
  serve(served, object.string());
  const std::string errPath = o.sandboxDir + "/bench-output.log";
  Ended e = side == "telvar" ? telvarPass(o, errPath)
                             : curlFetch(o, newSigner(), telvar::base::StartupSettings().commercialNamespace, errPath);
  std::printf("%s %ld bytes: %.3f s CPU, %ld KiB peak\n", side.c_str(), size, e.cpuSeconds, e.maxRssKb);
  return 0;
}

int download(const Options& o) {
  fs::path served = servedPackage(o);
  std::string ns = telvar::base::StartupSettings().commercialNamespace;
  const std::string small = makeObject(fs::path(o.sandboxDir) / "object-small", o.smallBytes);
  const std::string large = makeObject(fs::path(o.sandboxDir) / "object-large", o.largeBytes);
  const std::string errPath = o.sandboxDir + "/bench-output.log";
  Signer signer = newSigner();

  struct Series {
    std::vector<double> cpu[2];
    std::vector<double> rss[2];
  } telvar, curl;
  auto record = [](Series& s, int size, const Ended& e) {
    s.cpu[size].push_back(e.cpuSeconds);
    s.rss[size].push_back(static_cast<double>(e.maxRssKb));
  };
  // One round: both sizes, both programs, in turn. The first is a warm-up.
  for (int round = 0; round <= o.runs; ++round) {
    for (int size = 0; size < 2; ++size) {
      serve(served, size == 0 ? small : large);
      Ended t = telvarPass(o, errPath);
      Ended c = curlFetch(o, signer, ns, errPath);
      std::fprintf(stderr, "round %d %-5s telvar %.3fs %ld KiB, curl %.3fs %ld KiB\n", round,
                   size == 0 ? "small" : "large", t.cpuSeconds, t.maxRssKb, c.cpuSeconds, c.maxRssKb);
      if (round == 0) continue;
      record(telvar, size, t);
      record(curl, size, c);
    }
  }
  fs::remove(served);

  const double bytes = static_cast<double>(o.largeBytes - o.smallBytes);
  auto perByte = [&](const Series& s) { return (median(s.cpu[1]) - median(s.cpu[0])) / bytes * 1e9; };
  // Round by round too: each round's own difference, so drift between rounds cancels.
  std::vector<double> roundRatios;
  for (size_t i = 0; i < telvar.cpu[0].size(); ++i) {
    double c = curl.cpu[1][i] - curl.cpu[0][i];
    if (c > 0) roundRatios.push_back((telvar.cpu[1][i] - telvar.cpu[0][i]) / c);
  }
  std::printf("download: %d rounds after a warm-up; objects of %.1f and %.1f MiB; CPU = user + sys of the tree\n",
              o.runs, static_cast<double>(o.smallBytes) / (1 << 20), static_cast<double>(o.largeBytes) / (1 << 20));
  std::printf("%-8s %24s %24s %10s %26s %26s\n", "", "CPU small s (med [min..max])", "CPU large s", "ns/byte",
              "peak RSS small KiB", "peak RSS large KiB");
  for (auto [name, s] : {std::pair<const char*, const Series*>{"telvar", &telvar}, {"curl -o", &curl}}) {
    std::printf("%-8s %24s %24s %10.3f %26s %26s\n", name, spread(s->cpu[0], "{:.3f}").c_str(),
                spread(s->cpu[1], "{:.3f}").c_str(), perByte(*s), spread(s->rss[0], "{:.0f}").c_str(),
                spread(s->rss[1], "{:.0f}").c_str());
  }
  std::printf("CPU per byte, telvar / curl -o: %.3f from the medians; %s round by round\n",
              perByte(telvar) / perByte(curl), spread(roundRatios, "{:.3f}").c_str());
  return 0;
}

// --- idle ----------------------------------------------------------------------

struct Memory {
  std::map<std::string, double> kb;  // VmRSS, RssAnon, RssFile, RssShmem
  double threads = 0;
  double handshakeMs = 0;  // from the start of the command to its handshake line
};

Memory memoryOf(pid_t pid) {
  Memory m;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"VmRSS", "RssAnon", "RssFile", "RssShmem"}) {
      if (line.starts_with(std::string(key) + ":")) m.kb[key] = std::atof(line.c_str() + std::strlen(key) + 1);
    }
    if (line.starts_with("Threads:")) m.threads = std::atof(line.c_str() + 8);
  }
  return m;
}

// Starts a server, reads its handshake line, lets it settle, and looks at it.
Memory idleOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env, double settle,
                const std::string& errPath) {
  auto started = std::chrono::steady_clock::now();
  Child child = spawn(argv, env, errPath, true);
  auto line = firstLine(child, 60s);
  if (!line) {
    ::kill(child.pid, SIGKILL);
    reap(child);
    die(argv[0] + " wrote no handshake line; see " + errPath);
  }
  double handshakeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  Memory m = memoryOf(child.pid);
  m.handshakeMs = handshakeMs;
  ::kill(child.pid, SIGKILL);
  reap(child);
  return m;
}

int idle(const Options& o) {
  if (o.telvar.empty() || o.sandbox.empty() || o.sandboxDir.empty() || (o.baseline.empty() && o.vsTelvar.empty()) ||
      o.cloudEnv.empty())
    die("idle wants --telvar --sandbox --sandbox-dir --baseline (or --vs-telvar) --env-file");
  const std::string errPath = o.sandboxDir + "/bench-output.log";
  std::vector<std::string> hostEnv = o.cloudEnv;
  hostEnv.push_back("CORVANE_PLUGIN_COOKIE=" + telvar::base::StartupSettings().handshakeCookie);
  hostEnv.push_back("PLUGIN_PROTOCOL_VERSIONS=1");
  fs::create_directories(o.sandboxDir + "/baseline-socket");  // the sandbox folder too

  // The yardstick: the minimal server, or another build of the plugin run
  // exactly as this one is.
  const bool vsTelvar = !o.vsTelvar.empty();
  const char* yardstick = vsTelvar ? "other" : "baseline";
  std::vector<std::string> yardArgv = {o.baseline};
  std::vector<std::string> yardEnv = {"FIXTURE_SOCKET_DIR=" + o.sandboxDir + "/baseline-socket"};
  if (vsTelvar) {
    yardArgv = {"/bin/bash", o.sandbox, "--dir", o.sandboxDir, "--", o.vsTelvar};
    yardEnv = hostEnv;
  }

  std::map<std::string, std::vector<double>> telvar, baseline;
  auto record = [](std::map<std::string, std::vector<double>>& into, const Memory& m) {
    for (auto& [k, v] : m.kb) into[k].push_back(v);
    into["Threads"].push_back(m.threads);
    into["handshake ms"].push_back(m.handshakeMs);
  };
  for (int round = 0; round <= o.runs; ++round) {
    Memory b = idleOnce(yardArgv, yardEnv, o.settleSeconds, errPath);
    Memory t =
        idleOnce({"/bin/bash", o.sandbox, "--dir", o.sandboxDir, "--", o.telvar}, hostEnv, o.settleSeconds, errPath);
    std::fprintf(stderr, "round %d %s %.0f KiB %.0f ms, telvar %.0f KiB %.0f ms\n", round, yardstick, b.kb["VmRSS"],
                 b.handshakeMs, t.kb["VmRSS"], t.handshakeMs);
    if (round == 0) continue;
    record(baseline, b);
    record(telvar, t);
  }
  std::printf(
      "idle: %d rounds after a warm-up; resident memory %.1fs after the handshake line (KiB), and the time from\n"
      "the start of the command to that line (ms%s)\n",
      o.runs, o.settleSeconds, vsTelvar ? "; both through the sandbox" : "; telvar's through the sandbox");
  const std::vector<const char*> keys = {"VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads", "handshake ms"};
  std::printf("%-9s", "");
  for (const char* k : keys) std::printf(" %22s", k);
  std::printf("\n");
  for (auto [name, m] : {std::pair<const char*, std::map<std::string, std::vector<double>>*>{yardstick, &baseline},
                         {"telvar", &telvar}}) {
    std::printf("%-9s", name);
    for (const char* k : keys) std::printf(" %22s", spread((*m)[k], "{:.0f}").c_str());
    std::printf("\n");
  }
  std::printf("idle VmRSS, telvar / %s: %.3f\n", yardstick, median(telvar["VmRSS"]) / median(baseline["VmRSS"]));
  std::printf("handshake, telvar / %s: %.3f\n", yardstick,
              median(telvar["handshake ms"]) / median(baseline["handshake ms"]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "download") return download(parse(argc, argv));
  if (mode == "idle") return idle(parse(argc, argv));
  if (mode == "once" && argc > 2) {
    Options o = parse(argc - 1, argv + 1);
    return once(o, argv[2], o.largeBytes);
  }
  std::fprintf(stderr,
               "usage: footprint_bench download|idle --telvar BIN --sandbox SCRIPT --sandbox-dir DIR --env-file FILE\n"
               "         [--cloud STATE] [--baseline BIN] [--small BYTES] [--large BYTES] [--runs N] [--settle S]\n"
               "       footprint_bench once telvar|curl --large BYTES (the rest as download): one run\n"
               "bench/run.sh sets these up and runs both.\n");
  return 2;
}
