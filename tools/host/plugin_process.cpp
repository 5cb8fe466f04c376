#include "tools/host/plugin_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

extern char** environ;

namespace telvar::host {

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Launch(LaunchSpec spec) {
  if (spec.argv.empty()) return base::Fail("no plugin program given");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& kv : spec.extraEnv) {
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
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
  pid_t pid = fork();
  if (pid < 0) return base::Fail(base::ErrnoError("fork", errno));
  if (pid == 0) {
    // The host blocks its signals for its signal thread; the plugin must
    // start with the ordinary mask and dispositions.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    setpgid(0, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(args[0], args.data(), envp.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->pid_ = pid;
  p->stdoutFd_ = out[0];
  p->output_ = std::move(spec.output);
  int errFd = err[0];
  p->errCopier_ = std::thread([raw = p.get(), errFd] { raw->copyLines(errFd); });
  return p;
}

PluginProcess::~PluginProcess() {
  if (!Exited()) {
    Signal(SIGKILL);
    (void)Wait(std::chrono::seconds(5));
  }
  if (errCopier_.joinable()) errCopier_.join();
  if (outCopier_.joinable()) outCopier_.join();
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

void PluginProcess::copyLines(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      if (output_) output_(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  if (!buf.empty() && output_) output_(buf);
  close(fd);
}

base::Result<std::string> PluginProcess::ReadHandshakeLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  char c;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(fmt::format("no handshake line within {}s", timeout.count() / 1000));
    pollfd p{stdoutFd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(stdoutFd_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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
    if (c == '\n') break;
    line.push_back(c);
  }
  // Whatever else arrives on standard output goes to the sink as well.
  int fd = stdoutFd_;
  stdoutFd_ = -1;
  outCopier_ = std::thread([this, fd] { copyLines(fd); });
  return line;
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
    usleep(50000);
  }
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  return fmt::format("signal {}", WTERMSIG(st));
}

void PluginProcess::Signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

}  // namespace telvar::host
