#include "plugins/telvar/installagent/install_agent.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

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

// A signing key file is a few kilobytes; anything much larger is not one.
constexpr size_t kMaxKeyBytes = 1 << 20;

// The folder of one run, created 0700 by root and removed with everything in
// it on every way out.
class Staging {
 public:
  static base::Result<Staging> Make(const std::string& root) {
    std::string tmpl = base::JoinPath({root, "telvar-install-agent.XXXXXX"});
    if (!mkdtemp(tmpl.data())) return base::Fail(base::ErrnoError("mkdtemp " + tmpl, errno));
    return Staging(tmpl);
  }
  Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return base::JoinPath({path_, name}); }

 private:
  explicit Staging(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Copies the package from fd into a new file of the staging folder; at most
// maxBytes, and at least one.
base::Result<void> copyPackage(int fd, const std::string& to, uint64_t maxBytes) {
  if (isatty(fd)) return base::Fail("the package must come on standard input, not from a terminal");
  base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return base::Fail(base::ErrnoError("staging the package: open " + to, errno));
  uint64_t total = 0;
  char buf[64 * 1024];
  base::Result<void> result;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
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
// asks for its output alone).
base::Outcome runStep(base::ProcessRunner& runner, base::Command& cmd) {
  if (cmd.capture != base::Capture::Stdout) cmd.capture = base::Capture::Combined;
  return runner.Run(cmd);
}

// A failed step in one line: the command, its status and what it said.
base::Error stepError(const base::Command& cmd, const base::Outcome& out) {
  std::string said;
  for (const auto& line : nonEmptyLines(out.output)) said += (said.empty() ? "" : " / ") + line;
  if (said.size() > 300) said = said.substr(0, 300) + "...";
  return base::Errorf("{}: {}{}{}", cmd.Line(), *out.error, said.empty() ? "" : ": ", said);
}

// Runs a step that must succeed; its output.
base::Result<std::string> check(base::ProcessRunner& runner, std::string program, std::vector<std::string> args,
                                std::vector<std::string> env = {}, base::Capture capture = base::Capture::Combined) {
  base::Command cmd{std::move(program), std::move(args), std::move(env), capture};
  base::Outcome out = runStep(runner, cmd);
  if (!out.ok()) return base::Fail(stepError(cmd, out));
  return out.output;
}

// Runs a verification tool: its own verdict on the output decides first, so
// a refusal names the line that tells why; a failed exit status alone still
// refuses.
base::Result<void> verdict(base::ProcessRunner& runner, base::Command cmd,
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
base::Result<void> verifyRpm(base::ProcessRunner& runner, const Staging& staging, const std::string& package,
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

base::Result<void> verifyDeb(base::ProcessRunner& runner, const Staging& staging, const std::string& package,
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

base::Result<std::string> packageName(base::ProcessRunner& runner, const Staging& staging, const Request& request,
                                      const std::string& package) {
  // The name alone: warnings go to standard error.
  auto out = request.family == Family::rpm
                 ? check(runner, kRpm, {"--dbpath", staging.File("rpmdb"), "-qp", "--qf", "%{NAME}", package}, {},
                         base::Capture::Stdout)
                 : check(runner, kDpkgDeb, {"-f", package, "Package"}, {}, base::Capture::Stdout);
  if (!out) return base::Fail(out.error());
  return base::TrimSpace(*out);
}

// The package's architecture as its header names it.
base::Result<std::string> packageArchitecture(base::ProcessRunner& runner, const Staging& staging,
                                              const Request& request, const std::string& package) {
  auto out = request.family == Family::rpm
                 ? check(runner, kRpm, {"--dbpath", staging.File("rpmdb"), "-qp", "--qf", "%{ARCH}", package}, {},
                         base::Capture::Stdout)
                 : check(runner, kDpkgDeb, {"-f", package, "Architecture"}, {}, base::Capture::Stdout);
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
  if (request.family == Family::rpm) {
    // The package tool checks the signature too, against the system's keys.
    cmd.args = {"--disablerepo=*", "--setopt=localpkg_gpgcheck=1", request.operation, "-y", package};
  } else {
    cmd.args = {"--allow-downgrades", "install", "-o", kForceConfold, "-y", package};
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

Outcome refuse(std::string why) { return Outcome{1, std::move(why)}; }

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

Outcome Run(const Request& request, const Options& options) {
  auto staging = Staging::Make(options.stagingRoot);
  if (!staging) return refuse(fmt::format("staging the package: {}", staging.error()));
  const std::string package = staging->File(request.family == Family::rpm ? "agent.rpm" : "agent.deb");
  if (auto copied = copyPackage(options.packageFd, package, options.maxPackageBytes); !copied) {
    return refuse(copied.error().message());
  }

  const std::string& keyPath = request.tool == "yum" ? options.keyOlder : options.keyNewer;
  auto key = readAgentKey(keyPath);
  if (!key) return refuse(fmt::format("agent signing key: {}", key.error()));
  const std::string keyFile = staging->File("agent-key.asc");
  if (auto w = base::WriteFile(keyFile, *key, 0600); !w) return refuse(fmt::format("staging the key: {}", w.error()));

  base::ProcessRunner& runner = *options.runner;
  auto verified = request.family == Family::rpm ? verifyRpm(runner, *staging, package, keyFile)
                                                : verifyDeb(runner, *staging, package, keyFile);
  if (!verified) return refuse(fmt::format("package signature is not valid for the agent key: {}", verified.error()));

  auto name = packageName(runner, *staging, request, package);
  if (!name) return refuse(fmt::format("cannot read the package name: {}", name.error()));
  if (!IsAgentPackageName(*name)) return refuse(fmt::format("package name {:?} is not an agent package", *name));
  auto arch = packageArchitecture(runner, *staging, request, package);
  if (!arch) return refuse(fmt::format("cannot read the package architecture: {}", arch.error()));
  if (!ArchitectureFits(request.family, *arch, MachineArchitecture())) {
    return refuse(fmt::format("package architecture {:?} is neither this machine's ({}) nor {}", *arch,
                              machineName(request.family), familyName(kIndependent, request.family)));
  }

  return Outcome{exitStatusOf(runner.Run(installCommand(request, package))), ""};
}

}  // namespace telvar::installagent
