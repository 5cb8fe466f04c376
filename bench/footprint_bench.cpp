// Footprint of the real telvar executable beside its yardsticks, run by
// bench/run.sh against a local cloud that is already serving:
//
//   footprint_bench download  CPU per downloaded byte of a CLI pass (from
//                             the pause that opens it to its last line)
//                             against curl -o fetching the same object and
//                             against a bare copy (footprint_bench copy: the
//                             socket read into a 64 KiB buffer and written
//                             to the file, over plain HTTP, or over TLS with
//                             the same OpenSSL and TLS policy)
//   footprint_bench idle      resident memory after the handshake, and the
//                             time from the start to the handshake line,
//                             against a minimal gRPC server doing the
//                             mandatory start-up, or (--vs-telvar) against
//                             another build of the plugin
//
// The commands alternate run by run, so both see the same machine load.
// CPU is user + system time of the whole process tree, as wait4 reports it
// once the command has ended. Prints tables; asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agent/common/base/io.h"
#include "agent/common/base/settings.h"
#include "agent/common/base/text.h"
#include "agent/common/clients/configuration_provider.h"
#include "agent/common/ensurefips/tls_policy.h"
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
  std::string baseTelvar;             // another build of the plugin, downloading beside this one
  std::string tlsUrl;                 // the local cloud's TLS twin, when it serves one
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
    else if (flag == "--base-telvar")
      o.baseTelvar = value();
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
        if (line.starts_with("TELVAR_DEVCLOUD_TLS_URL=")) {
          o.tlsUrl = line.substr(line.find('=') + 1);
        } else if (line.find('=') != std::string::npos && line[0] != '#') {
          o.cloudEnv.push_back(line);
        }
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

// A signer for the object storage endpoint that settings name.
Signer newSigner(const telvar::base::Settings& settings) {
  auto provider = telvar::clients::GetConfigurationProvider(telvar::base::SystemEnv());
  if (!provider) die("credentials: " + provider.error().message());
  auto client = telvar::objectstorage::NewObjectStorageClientWithConfigurationProvider(
      *provider, settings, telvar::base::SystemClock(), telvar::base::SystemRandom());
  if (!client) die("object storage client: " + client.error().message());
  return Signer{*client};
}

bool contains(const std::string& path, const char* text) {
  auto content = telvar::base::ReadFile(path);
  return content && content->find(text) != std::string::npos;
}

// User + system seconds of a live process, its own and those of the
// commands it has waited for, in clock ticks.
double cpuOf(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) die("no process " + std::to_string(pid));
  // utime, stime, cutime and cstime are fields 14 to 17; the text after the
  // name starts at field 3.
  std::vector<std::string> f = telvar::base::Split(text.substr(close + 2), " ");
  if (f.size() < 15) die("cannot read /proc/" + std::to_string(pid) + "/stat");
  double ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += std::atof(f[static_cast<size_t>(i)].c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long peakOf(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One CLI pass in the sandbox: the plugin fetches the rollout document and
// the package and fails at verification; then a kill ends it (the orderly
// stop only pauses). Its CPU is taken from the pass alone: from the pause
// before the pass (start-up, with its random key generation, is over) to the
// pass's last line; its peak is the plugin's own high-water mark.
constexpr const char* kCliStarted = "Press Ctrl+C to exit";

Ended telvarPass(const Options& o, const std::string& telvar, const std::vector<std::string>& env,
                 const std::string& errPath) {
  std::string log = o.sandboxDir + "/log/telvar.log";
  fs::remove(log);
  Child child =
      spawn({"/bin/bash", o.sandbox, "--dir", o.sandboxDir, "--delay", "0s", "--jitter", "1s", "--", telvar, "-cli"},
            env, errPath, false);
  // Looked at every 50 ms, and read only when it has grown: timed from
  // outside, this process's own share stays small.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  std::error_code ec;
  uintmax_t seen = 0;
  std::optional<double> before;
  while (true) {
    uintmax_t size = fs::file_size(log, ec);
    if (!ec && size != seen) {
      seen = size;
      if (!before && contains(log, kCliStarted)) {
        // Inside the 4 s pause that opens the pass.
        std::this_thread::sleep_for(300ms);
        before = cpuOf(child.pid);
      }
      if (contains(log, kPassFailed) || contains(log, kPassDone)) break;
    }
    if (std::chrono::steady_clock::now() > deadline) die("no pass in 120s; see " + log);
    siginfo_t info{};
    if (::waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child.pid)
      die("the plugin ended early; see " + errPath);
    std::this_thread::sleep_for(50ms);
  }
  if (!before || !contains(log, kDownloaded) || contains(log, kPassDone)) {
    die("the pass did not go as planned:\n" + telvar::base::ReadFile(log).value_or(""));
  }
  Ended pass;
  pass.cpuSeconds = cpuOf(child.pid) - *before;
  pass.maxRssKb = peakOf(child.pid);
  // Measured: no need to wait out the orderly stop's pauses.
  ::kill(child.pid, SIGKILL);
  Ended whole = reap(child);
  pass.status = whole.status;
  return pass;
}

std::string writeHeaders(const Options& o, const std::vector<std::string>& headers) {
  std::string headerFile = o.sandboxDir + "/request-headers";
  std::string text;
  for (const auto& h : headers) text += h + "\n";
  if (auto w = telvar::base::WriteFile(headerFile, text, 0600); !w) die(w.error().message());
  return headerFile;
}

Ended curlFetch(const Options& o, const Signer& signer, const std::string& ns, const std::string& errPath) {
  auto [url, headers] = signer.sign(ns);
  std::string headerFile = writeHeaders(o, headers);
  Child child =
      spawn({"/bin/bash", o.sandbox, "--dir", o.sandboxDir, "--", "/bin/sh", "-c",
             R"(/usr/bin/curl -q -sS -f -o "$1" -H @"$2" "$3" && rm -f "$1")", "sh", kPackageFile, headerFile, url},
            {}, errPath, false);
  Ended ended = reap(child);
  if (ended.status != 0) die("curl failed; see " + errPath);
  return ended;
}

// The bare copy (footprint_bench copy) in the sandbox, into the file the
// plugin writes.
Ended copyFetch(const Options& o, const Signer& signer, const std::string& ns, const std::string& errPath) {
  auto [url, headers] = signer.sign(ns);
  std::string headerFile = writeHeaders(o, headers);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  Child child = spawn({"/bin/bash", o.sandbox, "--dir", o.sandboxDir, "--", self, "copy", "--url", url, "--headers",
                       headerFile, "--out", kPackageFile, "--ca", o.cloudDir + "/pki/root-ca.pem"},
                      {}, errPath, false);
  Ended ended = reap(child);
  if (ended.status != 0) die("the bare copy failed; see " + errPath);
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

// The sandbox's trusted CAs are the local cloud's root alone, so the plugin
// and curl inside it accept the TLS twin's certificate.
void trustLocalCloud(const Options& o) {
  fs::path certs = fs::path(o.sandboxDir) / "etc/ssl/certs";
  fs::create_directories(certs);
  fs::copy_file(fs::path(o.cloudDir) / "pki/root-ca.pem", certs / "ca-certificates.crt",
                fs::copy_options::overwrite_existing);
}

// The ways of fetching the package that a run compares, each one command
// timed from outside.
struct Side {
  std::string name;
  std::function<Ended()> run;
};

std::vector<Side> sides(const Options& o, const std::string& errPath) {
  const std::string ns = telvar::base::StartupSettings().commercialNamespace;
  auto plain = std::make_shared<Signer>(newSigner(telvar::base::StartupSettings()));
  std::vector<Side> out;
  out.push_back({"telvar", [&o, errPath] { return telvarPass(o, o.telvar, {}, errPath); }});
  if (!o.baseTelvar.empty())
    out.push_back({"telvar@base", [&o, errPath] { return telvarPass(o, o.baseTelvar, {}, errPath); }});
  out.push_back({"curl", [&o, plain, ns, errPath] { return curlFetch(o, *plain, ns, errPath); }});
  out.push_back({"copy", [&o, plain, ns, errPath] { return copyFetch(o, *plain, ns, errPath); }});
  if (o.tlsUrl.empty()) return out;

  trustLocalCloud(o);
  telvar::base::Settings settings = telvar::base::ReadSettings();
  settings.objectStorageEndpoint = o.tlsUrl;
  auto tls = std::make_shared<Signer>(newSigner(settings));
  std::vector<std::string> env = {"TELVAR_OBJECTSTORAGE_ENDPOINT=" + o.tlsUrl};
  out.push_back({"telvar tls", [&o, env, errPath] { return telvarPass(o, o.telvar, env, errPath); }});
  if (!o.baseTelvar.empty())
    out.push_back({"telvar@base tls", [&o, env, errPath] { return telvarPass(o, o.baseTelvar, env, errPath); }});
  out.push_back({"curl tls", [&o, tls, ns, errPath] { return curlFetch(o, *tls, ns, errPath); }});
  out.push_back({"copy tls", [&o, tls, ns, errPath] { return copyFetch(o, *tls, ns, errPath); }});
  return out;
}

// One run of one side at one size, for timing from outside:
//   footprint_bench once SIDE --large BYTES ...
int once(const Options& o, const std::string& name, long size) {
  fs::path served = servedPackage(o);
  fs::path object = fs::path(o.sandboxDir) / fmt::format("object-{}", size);
  if (!fs::exists(object) || static_cast<long>(fs::file_size(object)) != size) makeObject(object, size);
  serve(served, object.string());
  const std::string errPath = o.sandboxDir + "/bench-output.log";
  for (const Side& side : sides(o, errPath)) {
    if (side.name != name) continue;
    Ended e = side.run();
    std::printf("%s %ld bytes: %.3f s CPU, %ld KiB peak\n", name.c_str(), size, e.cpuSeconds, e.maxRssKb);
    return 0;
  }
  die("no side " + name);
}

int download(const Options& o) {
  fs::path served = servedPackage(o);
  const std::string small = makeObject(fs::path(o.sandboxDir) / "object-small", o.smallBytes);
  const std::string large = makeObject(fs::path(o.sandboxDir) / "object-large", o.largeBytes);
  const std::string errPath = o.sandboxDir + "/bench-output.log";
  std::vector<Side> all = sides(o, errPath);

  struct Series {
    std::vector<double> cpu[2];
    std::vector<double> rss[2];
  };
  std::map<std::string, Series> series;
  // One round: both sizes, every side in turn, the order turning by one each
  // round so that no side always runs first. The first round is a warm-up.
  for (int round = 0; round <= o.runs; ++round) {
    for (int size = 0; size < 2; ++size) {
      serve(served, size == 0 ? small : large);
      std::string line = fmt::format("round {} {:<5}", round, size == 0 ? "small" : "large");
      for (size_t k = 0; k < all.size(); ++k) {
        const Side& side = all[(k + static_cast<size_t>(round)) % all.size()];
        Ended e = side.run();
        line += fmt::format("  {} {:.3f}s {}KiB", side.name, e.cpuSeconds, e.maxRssKb);
        if (round == 0) continue;
        series[side.name].cpu[size].push_back(e.cpuSeconds);
        series[side.name].rss[size].push_back(static_cast<double>(e.maxRssKb));
      }
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  fs::remove(served);

  const double bytes = static_cast<double>(o.largeBytes - o.smallBytes);
  // ns per byte round by round: each round's own difference, so drift
  // between rounds cancels.
  auto perByteRounds = [&](const Series& s) {
    std::vector<double> v;
    for (size_t i = 0; i < s.cpu[0].size(); ++i) v.push_back((s.cpu[1][i] - s.cpu[0][i]) / bytes * 1e9);
    return v;
  };
  auto perByte = [&](const Series& s) { return (median(s.cpu[1]) - median(s.cpu[0])) / bytes * 1e9; };
  std::printf(
      "download: %d rounds after a warm-up; objects of %.1f and %.1f MiB; CPU = user + sys of the tree (telvar:\n"
      "of its pass, from the pause that opens it to its last line); peak RSS: telvar its own high-water mark,\n"
      "the others the largest process of their tree, the sandbox's set-up included\n",
      o.runs, static_cast<double>(o.smallBytes) / (1 << 20), static_cast<double>(o.largeBytes) / (1 << 20));
  std::printf("%-16s %24s %24s %8s %22s %20s %20s\n", "", "CPU small s (med [min..max])", "CPU large s", "ns/byte",
              "ns/byte by round", "peak RSS small KiB", "peak RSS large KiB");
  for (const Side& side : all) {
    const Series& s = series[side.name];
    std::printf("%-16s %24s %24s %8.3f %22s %20s %20s\n", side.name.c_str(), spread(s.cpu[0], "{:.3f}").c_str(),
                spread(s.cpu[1], "{:.3f}").c_str(), perByte(s), spread(perByteRounds(s), "{:.2f}").c_str(),
                spread(s.rss[0], "{:.0f}").c_str(), spread(s.rss[1], "{:.0f}").c_str());
  }
  auto ratio = [&](const std::string& a, const std::string& b) {
    if (!series.contains(a) || !series.contains(b)) return;
    std::vector<double> ra = perByteRounds(series[a]), rb = perByteRounds(series[b]), rounds;
    for (size_t i = 0; i < ra.size(); ++i) {
      if (rb[i] > 0) rounds.push_back(ra[i] / rb[i]);
    }
    std::printf("CPU per byte, %s / %s: %.3f from the medians; %s round by round\n", a.c_str(), b.c_str(),
                perByte(series[a]) / perByte(series[b]), spread(rounds, "{:.3f}").c_str());
  };
  for (const char* suffix : {"", " tls"}) {
    for (const char* telvar : {"telvar", "telvar@base"}) {
      ratio(telvar + std::string(suffix), "curl" + std::string(suffix));
      ratio(telvar + std::string(suffix), "copy" + std::string(suffix));
    }
  }
  ratio("telvar", "telvar@base");
  ratio("telvar tls", "telvar@base tls");
  return 0;
}

// --- the bare copy -----------------------------------------------------------

// footprint_bench copy --url URL --headers FILE --out PATH [--ca PEM]
// GETs url with the header lines of FILE over one connection (TLS for an
// https URL, the peer checked against PEM under the plugin's TLS policy) and
// copies the body into PATH through one 64 KiB buffer: each buffer is filled
// from the socket and written whole. The file is removed at the end, as the
// plugin removes its download.
int copy(int argc, char** argv) {
  std::string url, headersPath, out, ca;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--url")
      url = argv[i + 1];
    else if (flag == "--headers")
      headersPath = argv[i + 1];
    else if (flag == "--out")
      out = argv[i + 1];
    else if (flag == "--ca")
      ca = argv[i + 1];
    else
      die("copy: unknown option " + flag);
  }
  const bool tls = url.starts_with("https://");
  size_t hostAt = url.find("://");
  if (url.empty() || out.empty() || hostAt == std::string::npos) die("copy wants --url --headers --out");
  hostAt += 3;
  size_t pathAt = url.find('/', hostAt);
  std::string hostPort = url.substr(hostAt, pathAt - hostAt);
  std::string target = pathAt == std::string::npos ? "/" : url.substr(pathAt);
  size_t colon = hostPort.rfind(':');
  std::string host = hostPort.substr(0, colon);
  int port = colon == std::string::npos ? (tls ? 443 : 80) : std::atoi(hostPort.c_str() + colon + 1);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die("copy: cannot connect to " + hostPort);

  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || !telvar::ensurefips::ApplyTlsPolicy(ctx) ||
        SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1)
      die("copy: TLS set-up failed");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) die("copy: TLS handshake failed: " + std::to_string(ERR_get_error()));
    std::fprintf(stderr, "copy: %s %s\n", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
  }
  auto receive = [&](char* buf, size_t n) -> ssize_t {
    if (!tls) return ::read(fd, buf, n);
    size_t got = 0;
    int r = SSL_read_ex(ssl, buf, n, &got);
    if (r == 1) return static_cast<ssize_t>(got);
    return SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  };
  auto sendAll = [&](const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n;
      if (tls) {
        size_t w = 0;
        n = SSL_write_ex(ssl, data.data() + sent, data.size() - sent, &w) == 1 ? static_cast<ssize_t>(w) : -1;
      } else {
        n = ::write(fd, data.data() + sent, data.size() - sent);
      }
      if (n <= 0) die("copy: cannot send the request");
      sent += static_cast<size_t>(n);
    }
  };

  auto headerText = telvar::base::ReadFile(headersPath);
  if (!headerText) die(headerText.error().message());
  std::string request = "GET " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const std::string& line : telvar::base::Split(*headerText, "\n")) {
    if (line.empty()) continue;
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    hasHost = hasHost || lower.starts_with("host:");
    request += line + "\r\n";
  }
  if (!hasHost) request += "Host: " + hostPort + "\r\n";
  request += "Connection: close\r\n\r\n";
  sendAll(request);

  constexpr size_t kBuffer = 64 * 1024;
  std::vector<char> buf(kBuffer);
  std::string head;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t n = receive(buf.data(), buf.size());
    if (n <= 0) die("copy: the connection ended in the headers");
    head.append(buf.data(), static_cast<size_t>(n));
    headEnd = head.find("\r\n\r\n");
  }
  if (!head.starts_with("HTTP/1.1 200")) die("copy: " + head.substr(0, head.find('\r')));
  std::string lowerHead = head.substr(0, headEnd);
  std::transform(lowerHead.begin(), lowerHead.end(), lowerHead.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  size_t cl = lowerHead.find("\r\ncontent-length:");
  if (cl == std::string::npos) die("copy: no Content-Length");
  const long long length = std::atoll(lowerHead.c_str() + cl + 17);

  int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0) die("copy: cannot create " + out);
  auto writeAll = [&](const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(file, data, n);
      if (w <= 0) die("copy: cannot write " + out);
      data += w;
      n -= static_cast<size_t>(w);
    }
  };
  long long copied = static_cast<long long>(head.size() - headEnd - 4);
  writeAll(head.data() + headEnd + 4, head.size() - headEnd - 4);
  while (copied < length) {
    size_t filled = 0;
    const size_t want = static_cast<size_t>(std::min<long long>(kBuffer, length - copied));
    // Plain sockets hand over what has arrived at once; TLS one record at a
    // time, so the buffer is filled from several.
    do {
      ssize_t n = receive(buf.data() + filled, want - filled);
      if (n <= 0) die(fmt::format("copy: the body ended after {} of {} bytes", copied + filled, length));
      filled += static_cast<size_t>(n);
    } while (tls && filled < want);
    writeAll(buf.data(), filled);
    copied += static_cast<long long>(filled);
  }
  ::close(file);
  if (ssl) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ::close(fd);
  ::unlink(out.c_str());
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
  if (mode == "copy") return copy(argc, argv);
  if (mode == "once" && argc > 2) {
    Options o = parse(argc - 1, argv + 1);
    return once(o, argv[2], o.largeBytes);
  }
  std::fprintf(
      stderr,
      "usage: footprint_bench download|idle --telvar BIN --sandbox SCRIPT --sandbox-dir DIR --env-file FILE\n"
      "         [--cloud STATE] [--baseline BIN] [--base-telvar BIN] [--small BYTES] [--large BYTES] [--runs N]\n"
      "         [--settle S]\n"
      "       footprint_bench once SIDE --large BYTES (the rest as download): one run of one side\n"
      "         (telvar, telvar@base, curl, copy, and each with \" tls\")\n"
      "       footprint_bench copy --url URL --headers FILE --out PATH [--ca PEM]: the bare copy\n"
      "bench/run.sh sets these up and runs both.\n");
  return 2;
}
