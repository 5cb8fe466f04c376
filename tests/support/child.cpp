/*
 * Runs a program with fork and execve and gathers its two output streams through pipes until both
 * close or the deadline passes, then reaps it. The environment is merged before the fork, so the
 * child only passes on finished strings. Reading ends when the pipes close, not when the process
 * exits, so a grandchild that keeps an output end open prolongs the wait until the deadline.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace telvar::testsupport {

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env,
                                          const std::vector<std::string>& unsetNames) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Erased last, so a name given in both env and unsetNames ends up absent.
  for (const auto& name : unsetNames) vars.erase(name);
  std::vector<std::string> entries;
  for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
  return entries;
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                     int timeoutSeconds, const std::vector<std::string>& unsetNames) {
  ChildResult result;
  std::vector<std::string> envStore = ChildEnvironment(env, unsetNames);

  int outPipe[2], errPipe[2];
  // Close-on-exec hides the original pipe ends from the program; the dup2 copies on 1 and 2 do not
  // carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent's write ends must go, or read would never report the end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted wait goes round again, with the time left recomputed.
    if (poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream is then served alone.
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace telvar::testsupport
