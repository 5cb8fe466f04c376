#include "tests/support/plugin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/child.h"

// The tests run on the build machine, whose C library has this (2.34); the
// headers the build compiles against are older and do not declare it.
extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t*, int) noexcept
    __attribute__((weak));

namespace telvar::testsupport {

PluginProcess::PluginProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::vector<std::string>& unsetNames) {
  std::vector<std::string> envStore = ChildEnvironment(env, unsetNames);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  // posix_spawn, not fork: this test process runs gRPC threads.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Only the three standard streams, whatever the test process has open.
  if (posix_spawn_file_actions_addclosefrom_np != nullptr) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with the default disposition of SIGINT whatever the
  // test runner did.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  outReader_ = std::thread([this, fd = out[0]] { drain(fd, out_, outClosed_); });
  errReader_ = std::thread([this, fd = err[0]] { drain(fd, err_, errClosed_); });
}

PluginProcess::~PluginProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void PluginProcess::drain(int fd, std::string& into, bool& closed) {
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      closed = true;
      cv_.notify_all();
      break;
    }
    into.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

std::optional<std::string> PluginProcess::HandshakeLine(int timeoutSeconds) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(timeoutSeconds),
               [&] { return out_.find('\n') != std::string::npos || outClosed_; });
  size_t end = out_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  return out_.substr(0, end);
}

bool PluginProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int PluginProcess::Wait(int timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

std::string PluginProcess::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string PluginProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace telvar::testsupport
