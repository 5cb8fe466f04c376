#include "plugins/telvar/installagent/install_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "agent/common/base/unique_fd.h"

namespace telvar::installagent {
namespace {

// The tools, by absolute path: root never looks a program up.
constexpr char kRpm[] = "/usr/bin/rpm";
constexpr char kRpmkeys[] = "/usr/bin/rpmkeys";
constexpr char kGpg[] = "/usr/bin/gpg";
constexpr char kDpkgSig[] = "/usr/bin/dpkg-sig";
constexpr char kDpkgDeb[] = "/usr/bin/dpkg-deb";
constexpr char kForceConfold[] = "Dpkg::Options::=--force-confold";
constexpr char kLockWait[] = "DPkg::Lock::Timeout=60";

// A signing key file is a few kilobytes; anything much larger is not one.
constexpr size_t kMaxKeyBytes = 1 << 20;

constexpr char kStagingPrefix[] = "telvar-install-agent.";
// mkdtemp's six characters after the prefix.
constexpr size_t kStagingNameSize = sizeof kStagingPrefix - 1 + 6;

// The mount point of the file system that holds path, found by walking up
// while the device stays the same; path itself when it cannot be read.
std::string mountPointOf(const std::string& path) {
  std::filesystem::path at = path;
  struct stat st;
  if (::stat(at.c_str(), &st) != 0) return path;
  while (at.has_parent_path() && at.parent_path() != at) {
    struct stat up;
    if (::stat(at.parent_path().c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    at = at.parent_path();
  }
  return at.string();
}

// A failed write in the staging folder, with what was being done: a full
// file system is named instead, as the operator makes room there, not in
// the plugin's own folder.
std::string stagingError(const std::string& root, std::string_view doing, const base::Error& err) {
  if (err.errnum() == ENOSPC || err.errnum() == EDQUOT) {
    return fmt::format("no room to stage the package in {}: the file system mounted on {} is full", root,
                       mountPointOf(root));
  }
  return doing.empty() ? err.message() : fmt::format("{}: {}", doing, err);
}

// The folder of one run, created 0700 by root, locked (flock on the folder
// itself) for as long as the run lives, and removed with everything in it on
// every way out.
class Staging {
 public:
  static base::Result<Staging> Make(const std::string& root) {
    // A clean-up by another run may take a new folder's lock before this run
    // does, and remove it: then the run starts again with another folder.
    for (int attempt = 0; attempt < 3; attempt++) {
      std::string tmpl = base::JoinPath({root, std::string(kStagingPrefix) + "XXXXXX"});
      if (!mkdtemp(tmpl.data())) return base::Fail(base::ErrnoError("mkdtemp " + tmpl, errno));
      base::UniqueFd dir(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) return base::Fail(base::ErrnoError("open " + tmpl, errno));
      struct stat st;
      if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(dir.get(), &st) == 0 && st.st_nlink > 0) {
        return Staging(tmpl, std::move(dir));
      }
    }
    return base::Failf("no staging folder of its own in {}: another run removed each one made", root);
  }
  Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return base::JoinPath({path_, name}); }
  // While set, programs started inherit the lock: a package tool that
  // outlives this run keeps its package from the next run's clean-up.
  void ShareLock(bool shared) const {
    int flags = ::fcntl(lock_.get(), F_GETFD);
    if (flags >= 0) ::fcntl(lock_.get(), F_SETFD, shared ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC);
  }

 private:
  Staging(std::string path, base::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  base::UniqueFd lock_;
};

// Copies the package from fd into a new file of the staging folder; at most
// maxBytes, and at least one. A signal stops it at once.
base::Result<void> copyPackage(int fd, const std::string& to, uint64_t maxBytes, const Interruption& stop) {
  if (isatty(fd)) return base::Fail("the package must come on standard input, not from a terminal");
  base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return base::Fail(base::ErrnoError("staging the package: open " + to, errno));
  uint64_t total = 0;
  char buf[64 * 1024];
  base::Result<void> result;
  while (true) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop.wakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      result = base::Fail(base::ErrnoError("waiting for the package on standard input", errno));
      break;
    }
    if (stop.signal() != 0) {
      result = base::Fail(InterruptedText(stop.signal()));
      break;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      result = base::Fail(base::ErrnoError("reading the package from standard input", errno));
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > maxBytes) {
      result = base::Failf("the package is larger than {} bytes", maxBytes);
      break;
    }
    const std::string_view chunk(buf, static_cast<size_t>(n));
    if (auto w = base::WriteAll(out.get(), chunk, "staging the package: write"); !w) {
      result = w;
      break;
    }
  }
  if (auto closed = out.Close(to); !closed && result) result = base::Failf("staging the package: {}", closed.error());
  if (result && total == 0) result = base::Fail("no package on standard input");
  return result;
}

// Owned by root (or, where the helper is not root, by its own user, as in a
// user namespace) and writable by nobody else.
base::Result<void> checkRootOwned(const struct stat& st, const std::string& what) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return base::Failf("{} is not owned by root", what);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::Failf("{} is writable by others than root", what);
  return {};
}

// The key file's bytes, read once without following a link, from a file and
// a folder that only root may change.
base::Result<std::string> readAgentKey(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + folder, errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a folder", folder);
  if (auto r = checkRootOwned(st, folder); !r) return base::Fail(r.error());

  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open " + path, errno));
  base::Result<std::string> key = [&]() -> base::Result<std::string> {
    struct stat fst;
    if (::fstat(fd.get(), &fst) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
    if (!S_ISREG(fst.st_mode)) return base::Failf("{} is not a file", path);
    if (auto r = checkRootOwned(fst, path); !r) return base::Fail(r.error());
    std::string data;
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("read " + path, errno));
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMaxKeyBytes) return base::Failf("{} is too large for a key", path);
    }
    if (data.empty()) return base::Failf("{} is empty", path);
    return data;
  }();
  return key;
}

std::vector<std::string> nonEmptyLines(const std::string& text);

// Runs a step with its output captured (and its errors, unless the step
// asks for its output alone), in a process group of its own that a signal
// ends whole.
base::Outcome runStep(Interruption& runner, base::Command& cmd) {
  if (cmd.capture != base::Capture::Stdout) cmd.capture = base::Capture::Combined;
  cmd.newProcessGroup = true;
  return runner.Run(cmd, false);
}

// A failed step in one line: the command, its status and what it said.
base::Error stepError(const base::Command& cmd, const base::Outcome& out) {
  std::string said;
  for (const auto& line : nonEmptyLines(out.output)) said += (said.empty() ? "" : " / ") + line;
  if (said.size() > 300) said = said.substr(0, 300) + "...";
  return base::Errorf("{}: {}{}{}", cmd.Line(), *out.error, said.empty() ? "" : ": ", said);
}

// Runs a step that must succeed; its output.
base::Result<std::string> check(Interruption& runner, std::string program, std::vector<std::string> args,
                                std::vector<std::string> env = {}, base::Capture capture = base::Capture::Combined) {
  base::Command cmd{std::move(program), std::move(args), std::move(env), capture};
  base::Outcome out = runStep(runner, cmd);
  if (!out.ok()) return base::Fail(stepError(cmd, out));
  return out.output;
}

// Runs a verification tool: its own verdict on the output decides first, so
// a refusal names the line that tells why; a failed exit status alone still
// refuses.
base::Result<void> verdict(Interruption& runner, base::Command cmd,
                           const std::function<base::Result<void>(const std::string&)>& read) {
  base::Outcome out = runStep(runner, cmd);
  if (auto r = read(out.output); !r) return r;
  if (!out.ok()) return base::Fail(stepError(cmd, out));
  return {};
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& line : base::Split(text, "\n")) {
    std::string t = base::TrimSpace(line);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  return lines;
}

bool containsFold(const std::vector<std::string>& set, const std::string& value) {
  for (const auto& s : set) {
    if (base::EqualFold(s, value)) return true;
  }
  return false;
}

// The signature checks, each against a keyring made in the staging folder
// from the agent's key file alone.
base::Result<void> verifyRpm(Interruption& runner, const Staging& staging, const std::string& package,
                             const std::string& keyFile) {
  const std::string db = staging.File("rpmdb");
  if (auto r = check(runner, kRpm, {"--dbpath", db, "--initdb"}); !r) return base::Fail(r.error());
  if (auto r = check(runner, kRpmkeys, {"--dbpath", db, "--import", keyFile}); !r) return base::Fail(r.error());
  auto ids = check(runner, kRpm, {"--dbpath", db, "-q", "gpg-pubkey", "--qf", "%{VERSION}\\n"});
  if (!ids) return base::Fail(ids.error());
  const std::vector<std::string> keyIds = nonEmptyLines(*ids);
  return verdict(runner, {kRpmkeys, {"--dbpath", db, "-Kv", package}},
                 [&](const std::string& out) { return CheckRpmSignatures(out, keyIds); });
}

base::Result<void> verifyDeb(Interruption& runner, const Staging& staging, const std::string& package,
                             const std::string& keyFile) {
  const std::string home = staging.File("gnupg");
  if (::mkdir(home.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("mkdir " + home, errno));
  // Without this gpg starts an agent of its own on the staging folder that
  // outlives the check and can recreate its sockets there after cleanup.
  if (auto w = base::WriteFile(home + "/gpg.conf", "no-autostart\n", 0600); !w) return base::Fail(w.error());
  // dpkg-sig finds gpg's home in the environment and makes its own
  // temporary files under TMPDIR: both in the staging folder.
  const std::vector<std::string> env = {"GNUPGHOME=" + home, "TMPDIR=" + staging.path()};
  if (auto r = check(runner, kGpg, {"--batch", "--import", keyFile}, env); !r) return base::Fail(r.error());
  auto listed = check(runner, kGpg, {"--batch", "--with-colons", "--with-subkey-fingerprint", "--list-keys"}, env);
  if (!listed) return base::Fail(listed.error());
  std::vector<std::string> fingerprints;
  for (const auto& line : nonEmptyLines(*listed)) {
    auto fields = base::Split(line, ":");
    if (fields.size() > 9 && fields[0] == "fpr" && !fields[9].empty()) fingerprints.push_back(fields[9]);
  }
  return verdict(runner, {kDpkgSig, {"--verify", package}, env},
                 [&](const std::string& out) { return CheckDebSignatures(out, fingerprints); });
}

// One field of the package's header (rpm's query tag, dpkg's control
// field): the value alone, as warnings go to standard error.
base::Result<std::string> packageField(Interruption& runner, const Staging& staging, const Request& request,
                                       const std::string& package, const char* rpmTag, const char* debField) {
  auto out = request.family == Family::rpm
                 ? check(runner, kRpm, {"--dbpath", staging.File("rpmdb"), "-qp", "--qf", rpmTag, package}, {},
                         base::Capture::Stdout)
                 : check(runner, kDpkgDeb, {"-f", package, debField}, {}, base::Capture::Stdout);
  if (!out) return base::Fail(out.error());
  return base::TrimSpace(*out);
}

// The machine's architecture as a family names it, and the name of a
// package for every architecture.
struct ArchitectureNames {
  std::string_view machine, rpm, deb;
};
constexpr ArchitectureNames kArchitectureNames[] = {{"amd64", "x86_64", "amd64"}, {"arm64", "aarch64", "arm64"}};
constexpr ArchitectureNames kIndependent = {"", "noarch", "all"};

std::string_view familyName(const ArchitectureNames& names, Family family) {
  return family == Family::rpm ? names.rpm : names.deb;
}

// This machine's architecture as the family names it.
std::string_view machineName(Family family) {
  for (const auto& names : kArchitectureNames) {
    if (names.machine == MachineArchitecture()) return familyName(names, family);
  }
  return MachineArchitecture();
}

base::Command installCommand(const Request& request, const std::string& package) {
  base::Command cmd;
  cmd.program = "/usr/bin/" + request.tool;
  cmd.capture = base::Capture::Inherit;
  // Another process may hold the package database (an operator's tool,
  // unattended upgrades) for as long as it likes; left alone, both tools
  // would wait for it without end, and the pass with them. dnf and yum give
  // up at once, apt after kLockWait; the next pass tries again.
  if (request.family == Family::rpm) {
    // The package tool checks the signature too, against the system's keys.
    cmd.args = {
        "--disablerepo=*", "--setopt=localpkg_gpgcheck=1", "--setopt=exit_on_lock=1", request.operation, "-y", package};
  } else {
    cmd.args = {"--allow-downgrades", "install", "-o", kForceConfold, "-o", kLockWait, "-y", package};
    cmd.extraEnv = {"DEBIAN_FRONTEND=noninteractive"};
  }
  return cmd;
}

// The tool's exit status as the helper's own.
int exitStatusOf(const base::Outcome& out) {
  if (out.ok()) return 0;
  const std::string& text = out.error->message();
  constexpr std::string_view prefix = "exit status ";
  if (text.starts_with(prefix)) {
    auto n = base::ParseInt(std::string_view(text).substr(prefix.size()));
    if (n && *n > 0 && *n < 256) return static_cast<int>(*n);
  }
  return 1;
}

}  // namespace

base::Result<Request> ParseRequest(const std::vector<std::string>& args) {
  if (args.size() == 2) {
    const std::string& tool = args[0];
    const std::string& op = args[1];
    if ((tool == "dnf" || tool == "yum") && (op == "install" || op == "downgrade")) {
      return Request{tool, op, Family::rpm};
    }
    if (tool == "apt" && op == "install") return Request{tool, op, Family::deb};
  }
  return base::Fail(kUsage);
}

bool IsAgentPackageName(const std::string& name) { return name == "telvar-agent" || name == "telvar-agent-fips"; }

bool ArchitectureFits(Family family, std::string_view arch, std::string_view machine) {
  if (arch == familyName(kIndependent, family)) return true;
  for (const auto& names : kArchitectureNames) {
    if (names.machine == machine) return arch == familyName(names, family);
  }
  return false;
}

std::string_view MachineArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "no package architecture names for this processor"
#endif
}

base::Result<void> CheckRpmSignatures(const std::string& output, const std::vector<std::string>& keyIds) {
  int good = 0;
  for (const auto& line : nonEmptyLines(output)) {
    // "<digest or signature>: <verdict>"; other lines (the package file's
    // name, a tool's warning) decide nothing, the exit status does.
    size_t sep = line.rfind(": ");
    if (sep == std::string::npos) continue;
    const std::string label = line.substr(0, sep);
    if (label.find("digest") == std::string::npos && label.find("Signature") == std::string::npos) continue;
    const std::string verdict = line.substr(sep + 2);
    // A digest or signature that failed, or a key the keyring lacks.
    if (!verdict.starts_with("OK")) return base::Fail(line);
    if (line.find("Signature") == std::string::npos) continue;
    constexpr std::string_view marker = "key ID ";
    size_t at = line.find(marker);
    if (at == std::string::npos) return base::Fail(line);
    std::string id = line.substr(at + marker.size(), sep - at - marker.size());
    if (!containsFold(keyIds, id)) return base::Failf("{} (not the agent's key)", line);
    good++;
  }
  if (good == 0) return base::Fail("the package carries no signature");
  return {};
}

base::Result<void> CheckDebSignatures(const std::string& output, const std::vector<std::string>& fingerprints) {
  int good = 0;
  for (const auto& line : nonEmptyLines(output)) {
    auto words = base::Split(line, " ");
    const std::string& verdict = words[0];
    if (verdict == "BADSIG" || verdict == "UNKNOWNSIG" || verdict == "NOSIG") return base::Fail(line);
    if (verdict != "GOODSIG") continue;
    if (words.size() < 3 || !containsFold(fingerprints, words[2])) return base::Failf("{} (not the agent's key)", line);
    good++;
  }
  if (good == 0) return base::Fail("the package carries no signature");
  return {};
}

std::string InterruptedText(int signal) {
  std::string name = fmt::format("signal {}", signal);
  for (auto [number, text] :
       {std::pair{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}}) {
    if (number == signal) name = text;
  }
  return fmt::format("interrupted by {} before the package tool ran; nothing was installed", name);
}

Interruption::Interruption(base::ProcessRunner& runner) : runner_(runner) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Interruption::~Interruption() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Interruption::Deliver(int signal) {
  std::lock_guard lock(mu_);
  if (signal_ == 0) {
    signal_ = signal;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "!", 1);
  }
  // The tool decides what a signal means to its transaction, and hears each
  // kind once: a signal to the caller's whole group also comes again through
  // sudo, which passes on what it gets. A check only reads the staged copy,
  // so it ends at once, with whatever it started.
  if (tool_ > 0) {
    if (!(passedOn_ & (1u << signal))) (void)runner_.Kill(tool_, signal);
    passedOn_ |= 1u << signal;
  } else if (check_ > 0) {
    (void)runner_.Kill(-check_, SIGKILL);
  }
}

int Interruption::signal() const {
  std::lock_guard lock(mu_);
  return signal_;
}

base::Outcome Interruption::Run(const base::Command& cmd, bool tool) {
  std::unique_ptr<base::Child> child;
  {
    std::lock_guard lock(mu_);
    if (signal_ != 0) return base::Outcome{"", base::Error(InterruptedText(signal_))};
    auto started = runner_.Start(cmd);
    if (!started) return base::Outcome{"", started.error()};
    child = std::move(*started);
    (tool ? tool_ : check_) = child->Pid();
  }
  base::Outcome out = child->Wait();
  std::lock_guard lock(mu_);
  tool_ = check_ = 0;
  return out;
}

std::vector<std::string> RemoveStaleStaging(const std::string& root) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kStagingPrefix) || name.size() != kStagingNameSize) continue;
    const std::string path = entry.path().string();
    struct stat st;
    // lstat: a link is not a folder, whatever it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_uid != 0 && st.st_uid != geteuid()) continue;
    base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened;
    if (!dir.valid() || ::fstat(dir.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
      continue;
    }
    // Held: a live run (or the package tool it left running) still uses it.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The folder is root's in a sticky root (/var/tmp), so nobody else can
    // put a link in its place; remove_all does not follow links inside it.
    std::error_code rc;
    std::filesystem::remove_all(path, rc);
    if (!rc) removed.push_back(path);
  }
  return removed;
}

Outcome Run(const Request& request, const Options& options) {
  std::optional<Interruption> idle;
  if (!options.interruption) idle.emplace(*options.runner);
  Interruption& runner = options.interruption ? *options.interruption : *idle;
  std::vector<std::string> notices;
  for (const auto& path : RemoveStaleStaging(options.stagingRoot)) {
    notices.push_back(fmt::format("removed {}, left by an earlier run that did not finish", path));
  }
  auto refuse = [&](std::string why) {
    // A signal explains any failure it caused on the way.
    if (int s = runner.signal(); s != 0) why = InterruptedText(s);
    return Outcome{1, std::move(why), notices};
  };

  auto staging = Staging::Make(options.stagingRoot);
  if (!staging) return refuse(stagingError(options.stagingRoot, "staging the package", staging.error()));
  const std::string package = staging->File(request.family == Family::rpm ? "agent.rpm" : "agent.deb");
  if (auto copied = copyPackage(options.packageFd, package, options.maxPackageBytes, runner); !copied) {
    return refuse(stagingError(options.stagingRoot, "", copied.error()));
  }

  const std::string& keyPath = request.tool == "yum" ? options.keyOlder : options.keyNewer;
  auto key = readAgentKey(keyPath);
  if (!key) return refuse(fmt::format("agent signing key: {}", key.error()));
  const std::string keyFile = staging->File("agent-key.asc");
  if (auto w = base::WriteFile(keyFile, *key, 0600); !w) {
    return refuse(stagingError(options.stagingRoot, "staging the key", w.error()));
  }

  auto verified = request.family == Family::rpm ? verifyRpm(runner, *staging, package, keyFile)
                                                : verifyDeb(runner, *staging, package, keyFile);
  if (!verified) return refuse(fmt::format("package signature is not valid for the agent key: {}", verified.error()));

  auto name = packageField(runner, *staging, request, package, "%{NAME}", "Package");
  if (!name) return refuse(fmt::format("cannot read the package name: {}", name.error()));
  if (!IsAgentPackageName(*name)) return refuse(fmt::format("package name {:?} is not an agent package", *name));
  auto arch = packageField(runner, *staging, request, package, "%{ARCH}", "Architecture");
  if (!arch) return refuse(fmt::format("cannot read the package architecture: {}", arch.error()));
  if (!ArchitectureFits(request.family, *arch, MachineArchitecture())) {
    return refuse(fmt::format("package architecture {:?} is neither this machine's ({}) nor {}", *arch,
                              machineName(request.family), familyName(kIndependent, request.family)));
  }

  // In a process group of its own: a signal reaches the tool once, through
  // this run, and not a second time from the caller's group.
  base::Command install = installCommand(request, package);
  install.newProcessGroup = true;
  staging->ShareLock(true);
  base::Outcome installed = runner.Run(install, true);
  staging->ShareLock(false);
  if (!installed.ok() && installed.output.empty() && runner.signal() != 0 &&
      installed.error->message() == InterruptedText(runner.signal())) {
    return refuse("");
  }
  return Outcome{exitStatusOf(installed), "", notices};
}

}  // namespace telvar::installagent
