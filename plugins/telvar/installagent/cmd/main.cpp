// telvar-install-agent: installs or downgrades the agent package that comes
// on standard input, as root, after root's own checks (see install_agent.h).
//   sudo -n /usr/libexec/telvar/telvar-install-agent dnf install < package.rpm
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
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
  // An interruption waits until the staged copy is gone (the package tool
  // itself still gets the signals a terminal sends it), then takes effect.
  sigset_t held;
  sigemptyset(&held);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, s);
  sigprocmask(SIG_BLOCK, &held, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const telvar::base::Paths& paths = telvar::base::DefaultPaths();
  telvar::base::RealProcessRunner runner;
  ia::Outcome out = ia::Run(*request, {.runner = &runner,
                                       .keyNewer = paths.gpgKeyCentos8,
                                       .keyOlder = paths.gpgKeyCentos7,
                                       .stagingRoot = paths.installStagingRoot});
  if (!out.refusal.empty()) std::fprintf(stderr, "telvar-install-agent: %s\n", out.refusal.c_str());

  sigset_t pending;
  sigpending(&pending);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigismember(&pending, s)) {
      std::fflush(nullptr);
      signal(s, SIG_DFL);
      sigprocmask(SIG_UNBLOCK, &held, nullptr);
    }
  }
  return out.exitStatus;
}
