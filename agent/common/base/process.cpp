/*
 * Starts child processes with posix_spawn, can capture their output through a pipe, and turns
 * their wait status into errors. Start prepares descriptors, signals, arguments and environment,
 * then hands the pid and the pipe's read end to a RealChild. Its Wait drains the pipe before it
 * reaps the child, and its destructor reaps a child that was never waited for. Run joins the two
 * steps and reports a failed launch in the Outcome.
 */
#include "agent/common/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent/common/base/unique_fd.h"

extern char** environ;

namespace telvar::base {

// Joins without quoting, so the text is for reading only: one argument "a b" looks the same as two
// arguments "a" and "b".
std::string Command::Line() const {
  std::string line = program;
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  if (!stdinFile.empty()) line += " < " + stdinFile;
  return line;
}

namespace {

// Text of a finished child's wait status, as the messages print it.
std::optional<Error> statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // The C library's description of a standard signal ("Terminated"); the
    // program never sets a locale, so it is never translated. Real-time
    // signals have none.
    int sig = WTERMSIG(status);
    const char* name = sig > 0 && sig < SIGRTMIN ? ::strsignal(sig) : nullptr;
    std::string text = name ? name : fmt::format("signal {}", sig);
    // "Terminated" becomes "signal: terminated". A real-time signal such as 40 has no description
    // here and reads "signal: signal 40".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return Error(fmt::format("signal: {}", text));
  }
  return Error(fmt::format("unknown wait status {}", status));
}

class RealChild : public Child {
 public:
  RealChild(pid_t pid, UniqueFd outFd) : pid_(pid), outFd_(std::move(outFd)) {}
  // Closes the read end first: a child blocked on a full pipe then gets a write error or SIGPIPE
  // instead of holding up waitpid forever. This still blocks for as long as the child runs.
  ~RealChild() override {
    outFd_.reset();
    if (!waited_) {
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  int Pid() const override { return pid_; }
  // Call it once: the child is reaped here, after which the system may give its pid to another
  // process.
  Outcome Wait() override {
    Outcome out;
    // The output is drained before waitpid, as a child that fills the pipe blocks and would never
    // exit. The end comes when the last copy of the write end closes, so a grandchild that keeps
    // it open delays the return.
    if (outFd_.valid()) {
      char buf[8192];
      while (true) {
        ssize_t n = read(outFd_.get(), buf, sizeof(buf));
        if (n > 0) {
          out.output.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      outFd_.reset();
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    waited_ = true;
    if (r < 0) {
      out.error = ErrnoError("wait", errno);
      return out;
    }
    out.error = statusError(status);
    return out;
  }

 private:
  pid_t pid_;
  UniqueFd outFd_;
  bool waited_ = false;
};

}  // namespace

Result<std::unique_ptr<Child>> RealProcessRunner::Start(const Command& cmd) {
  // Opened here, as the caller, so a missing or unreadable file is the
  // caller's error and not a failed launch.
  UniqueFd inFd;
  if (!cmd.stdinFile.empty()) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    inFd.reset(open(cmd.stdinFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!inFd.valid()) return Fail(ErrnoError("open " + cmd.stdinFile, errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  UniqueFd readEnd, writeEnd;
  const bool captured = cmd.capture == Capture::Stdout || cmd.capture == Capture::Combined;
  if (captured) {
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of started programs; the copies made by dup2
    // don't carry the flag. A stray write end in another child would keep Wait from seeing the
    // end.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      // Saved first, as the cleanup calls may change errno.
      int e = errno;
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      return Fail(ErrnoError("pipe", e));
    }
    readEnd.reset(pipeFds[0]);
    writeEnd.reset(pipeFds[1]);
  }
  if (inFd.valid()) {
    posix_spawn_file_actions_adddup2(&fa, inFd.get(), 0);
  } else {
    // The child reads an immediate end of file instead of taking input meant for this process.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  // A capture value other than None, Stdout and Combined adds no action here, so the child keeps
  // this process's stdout and stderr.
  if (cmd.capture == Capture::None) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else if (captured) {
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    if (cmd.capture == Capture::Combined) {
      posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  // Blocked and ignored signals survive exec. The child starts with none blocked and default
  // handling, whatever this process has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (cmd.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // 0 makes the child the leader of a new group whose id is its pid, so a signal sent to the
    // negated pid reaches the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argvStore;
  argvStore.push_back(cmd.program);
  argvStore.insert(argvStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvStore is complete, as growing the vector can move the strings
  // they point into.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // An added variable replaces an inherited one of the same name: with both
  // present, most programs would read the inherited (first) value.
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  // Compares whole names: an added "PATH=/x" drops the inherited "PATH=/bin" but keeps "PATHS=1".
  auto overridden = [&](std::string_view entry) {
    return std::ranges::any_of(cmd.extraEnv, [&](const std::string& x) { return name(x) == name(entry); });
  };
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; e++) {
    if (!overridden(*e)) envStore.emplace_back(*e);
  }
  envStore.insert(envStore.end(), cmd.extraEnv.begin(), cmd.extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A name without a slash is looked up in the PATH of this process, not in one added through
  // extraEnv.
  bool lookup = cmd.program.find('/') == std::string::npos;
  pid_t pid = 0;
  int rc = lookup ? posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  inFd.reset();
  // This copy must close before Wait reads, or the pipe would never reach its end.
  writeEnd.reset();
  if (rc != 0) {
    if (lookup && rc == ENOENT) {
      return Fail(Error::System(fmt::format("exec: \"{}\": executable file not found in $PATH", cmd.program), rc));
    }
    // posix_spawn returns the error number instead of setting errno, so rc is used.
    return Fail(ErrnoError("fork/exec " + cmd.program, rc));
  }
  return std::make_unique<RealChild>(pid, std::move(readEnd));
}

Outcome RealProcessRunner::Run(const Command& cmd) {
  auto child = Start(cmd);
  if (!child) return Outcome{"", child.error()};
  return (*child)->Wait();
}

Result<void> RealProcessRunner::Kill(int pid, int signal) {
  if (::kill(pid, signal) != 0) return Fail(ErrnoError("kill", errno));
  return {};
}

ProcessRunner& SystemRunner() {
  static RealProcessRunner runner;
  return runner;
}

}  // namespace telvar::base
