/*
 * Waits for SIGINT and ends the process, at once or after a delay. The signal handler only writes
 * a byte to a pipe, which wakes the read in WaitForCtrlC. The delayed exit sleeps on a detached
 * thread and then goes through ExitProcess.
 */
#include "agent/common/control/control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/common/base/clock.h"
#include "agent/common/logger/logger.h"

namespace telvar::control {
namespace {

int ctrlCPipe[2] = {-1, -1};

void onInterrupt(int) {
  // The handler may interrupt code that is about to read errno, so the value is put back
  // afterwards.
  int saved = errno;
  char b = 1;
  // A queue of one: a full pipe simply drops further signals.
  (void)!::write(ctrlCPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void WaitForCtrlC() {
  if (ctrlCPipe[0] < 0) {
    if (pipe2(ctrlCPipe, O_CLOEXEC) != 0) return;
    // Only the write end is non-blocking: the handler must never hang, while the reader has to
    // block.
    fcntl(ctrlCPipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  char b;
  while (::read(ctrlCPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

void ExitAfter(base::Duration delay, base::Clock& clock) {
  LOGF("will exit after {}", delay);
  // The delay is copied because the thread outlives this call, but the clock is only referenced.
  std::thread([delay, &clock] {
    clock.Sleep(delay);
    LOGF("exiting");
    ExitProcess(0);
  }).detach();
}

void ExitAfter5Seconds(base::Clock& clock) { ExitAfter(std::chrono::seconds(5), clock); }

void ExitProcess(int status) {
  // _Exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace telvar::control
