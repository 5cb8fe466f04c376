// telvar-install-agent: installs or downgrades the agent package that comes
// on standard input, as root, after root's own checks (see install_agent.h).
//   sudo -n /usr/libexec/telvar/telvar-install-agent dnf install < package.rpm
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/base/paths.h"
#include "plugins/telvar/installagent/install_agent.h"

int main(int argc, char** argv) {
  namespace ia = telvar::installagent;
  auto request = ia::ParseRequest(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().message().c_str());
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "telvar-install-agent: must run as root (through sudo)\n");
    return 1;
  }
  umask(077);
  // Nothing of the caller's environment reaches the package tools; their
  // messages stay in English, which the plugin reads.
  clearenv();
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  setenv("LANG", "C", 1);
  setenv("HOME", "/root", 1);
  // The interrupting signals are held in every thread (and set back to
  // their defaults in the programs the helper starts); one thread takes them
  // and hands them to the run, which stops or passes them on to the package
  // tool (see Interruption).
  sigset_t held;
  sigemptyset(&held);
  for (int s : ia::kInterruptingSignals) sigaddset(&held, s);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const telvar::base::Paths& paths = telvar::base::DefaultPaths();
  telvar::base::RealProcessRunner runner;
  static ia::Interruption interruption(runner);
  std::thread([held] {
    for (;;) {
      int s = 0;
      if (sigwait(&held, &s) == 0) interruption.Deliver(s);
    }
  }).detach();

  ia::Outcome out = ia::Run(*request, {.runner = &runner,
                                       .interruption = &interruption,
                                       .keyNewer = paths.gpgKeyCentos8,
                                       .keyOlder = paths.gpgKeyCentos7,
                                       .stagingRoot = paths.installStagingRoot});
  for (const auto& notice : out.notices) std::fprintf(stderr, "telvar-install-agent: %s\n", notice.c_str());
  if (!out.refusal.empty()) std::fprintf(stderr, "telvar-install-agent: %s\n", out.refusal.c_str());

  // The staged copy is gone: a signal now takes its usual effect.
  if (int s = interruption.signal(); s != 0) {
    std::fflush(nullptr);
    signal(s, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, s);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(s);
  }
  return out.exitStatus;
}
