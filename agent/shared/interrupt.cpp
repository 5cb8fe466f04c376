#include "agent/shared/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

namespace telvar::shared {
namespace {

int wakeFd = -1;

// Only async-signal-safe work here: the logging happens on the reader thread.
void onInterrupt(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd, &b, 1);
  errno = saved;
}

void logLoop(int fd, std::shared_ptr<logger::PluginLogger> log) {
  long count = 0;
  char buf[64];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      ++count;
      log->Trace("plugin received interrupt signal, ignoring", {{"count", std::to_string(count)}});
    }
  }
}

}  // namespace

void IgnoreInterrupts(std::shared_ptr<logger::PluginLogger> log) {
  static std::once_flag once;
  std::call_once(once, [&] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      // Without the pipe the count cannot be kept, but the signal must still
      // not end the process.
      ::signal(SIGINT, SIG_IGN);
      return;
    }
    // A burst of signals beyond the pipe's capacity is counted short rather
    // than blocking the handler.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    wakeFd = fds[1];
    std::thread(logLoop, fds[0], std::move(log)).detach();
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
}

}  // namespace telvar::shared
