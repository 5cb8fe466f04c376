#include "tools/host/plugin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

extern char** environ;

// The C library of the build machine has this (2.34); the older one the
// portable build compiles against does not declare it, and the systems the
// host runs on may lack it.
extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t*, int) noexcept
    __attribute__((weak));

namespace telvar::host {

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Launch(LaunchSpec spec) {
  if (spec.argv.empty()) return base::Fail("no plugin program given");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : spec.unsetEnv) vars.erase(name);
  for (const auto& kv : spec.extraEnv) {
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : vars) envStore.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : spec.argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return base::Fail(base::ErrnoError("pipe", errno));
  }
  // posix_spawn, not fork: the host and the tests run threads of their own.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Only the three standard streams, whatever the launching process has open.
  if (posix_spawn_file_actions_addclosefrom_np != nullptr) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The host blocks its signals for its signal thread; the plugin starts
  // with the ordinary mask and dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return base::Failf("cannot run {}: {}", spec.argv[0], std::strerror(spawned));
  }
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->pid_ = pid;
  p->output_ = std::move(spec.output);
  p->keepOutput_ = spec.keepOutput;
  p->outReader_ = std::thread([raw = p.get(), fd = out[0]] { raw->read(fd, true); });
  p->errReader_ = std::thread([raw = p.get(), fd = err[0]] { raw->read(fd, false); });
  return p;
}

PluginProcess::~PluginProcess() {
  if (!Exited()) {
    Signal(SIGKILL);
    (void)Wait(std::chrono::seconds(5));
  }
  DrainOutput();
}

void PluginProcess::read(int fd, bool isStdout) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (keepOutput_) {
      std::lock_guard lock(mu_);
      (isStdout ? stdout_ : stderr_).append(chunk, static_cast<size_t>(n));
    }
    pending.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      line(isStdout, pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  close(fd);
  bool noHandshake = false;
  {
    std::lock_guard lock(mu_);
    noHandshake = isStdout && !handshake_;
  }
  // A last line without its line end is no handshake line, but output all
  // the same.
  if (!pending.empty() && !noHandshake) line(isStdout, pending);
  std::lock_guard lock(mu_);
  if (isStdout) stdoutClosed_ = true;
  changed_.notify_all();
}

void PluginProcess::line(bool isStdout, std::string text) {
  {
    std::lock_guard lock(mu_);
    if (isStdout && !handshake_) {
      handshake_ = std::move(text);
      changed_.notify_all();
      return;
    }
    // What follows the handshake line waits until the host has taken it.
    if (isStdout && !handshakeTaken_) {
      held_.push_back(std::move(text));
      return;
    }
  }
  if (output_) output_(text);
}

base::Result<std::string> PluginProcess::ReadHandshakeLine(std::chrono::milliseconds timeout) {
  std::string handshake;
  {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return handshake_.has_value() || stdoutClosed_; });
    if (!handshake_) {
      lock.unlock();
      if (!stdoutClosed_) return base::Fail(fmt::format("no handshake line within {}s", timeout.count() / 1000));
      int status = 0;
      // Give the exit a moment to be collected so the message can name it.
      for (int i = 0; i < 50 && !Exited(&status); ++i) usleep(20000);
      if (Exited(&status)) {
        return base::Fail(fmt::format("the plugin ended before its handshake line ({})",
                                      WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                        : fmt::format("signal {}", WTERMSIG(status))));
      }
      return base::Fail("the plugin closed its standard output before its handshake line");
    }
    handshake = *handshake_;
    if (!handshakeTaken_) {
      handshakeTaken_ = true;
      // Under the lock, so that a line the reader has yet to pass on cannot
      // overtake the held ones.
      if (output_) {
        for (const auto& l : held_) output_(l);
      }
      held_.clear();
    }
  }
  return handshake;
}

bool PluginProcess::Exited(int* status) {
  if (!exited_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = st;
    }
  }
  if (exited_ && status) *status = status_;
  return exited_;
}

base::Result<std::string> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (!Exited(&st)) {
    if (std::chrono::steady_clock::now() >= deadline) return base::Fail("the plugin still runs");
    usleep(5000);
  }
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  return fmt::format("signal {}", WTERMSIG(st));
}

void PluginProcess::Signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

void PluginProcess::DrainOutput() {
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::string PluginProcess::Stdout() {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string PluginProcess::Stderr() {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace telvar::host
