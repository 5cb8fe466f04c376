// telvar-host: runs a plugin the way the Corvane host agent does, for
// rehearsals and tests. See tools/host/session.h.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/common/base/duration.h"
#include "tools/host/session.h"

namespace {

constexpr const char* kUsage = R"(usage: telvar-host [options] [--] PLUGIN [ARGS...]
  --interval DURATION   time between Status polls (default 3s)
  --polls N             Stop after N polls (default: on Ctrl+C)
  --mtls                automatic mutual TLS (PLUGIN_CLIENT_CERT)
  --versions LIST       PLUGIN_PROTOCOL_VERSIONS to offer (default 1)
  --plugin-output FILE  the plugin's standard error and forwarded streams
                        (default: this terminal, prefixed "plugin| ")
  --no-probe            do not ask systemctl and rpm (or dpkg) about the agent
)";

// Ends the process with status 2 after the help text; with an empty problem only the help is
// shown. Since it never returns, callers need no return or else branch after it.
[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "telvar-host: " << problem << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

std::string stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Interrupts arrive on a signal thread and wake the polling loop.
struct Interrupts {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;

  // The flag, not the notification, decides the result, so an interrupt raised between two waits
  // is still seen and spurious wakeups are ignored. Nothing lowers the flag again: after the first
  // signal each further call returns true at once.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [this] { return raised; });
  }
};

}  // namespace

int main(int argc, char** argv) {
  telvar::host::SessionOptions o;
  std::string pluginOutput;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the shared index onto the value, and the loop's own increment then steps past it. With
    // "--polls 5" at index 1, the value is read at 2 and parsing resumes at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    // Skipping the separator itself leaves the index on the program, so a plugin path that begins
    // with a dash can be given.
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--interval") {
      auto d = telvar::base::ParseDuration(value());
      if (!d || d->count() <= 0) usage("--interval wants a duration such as 3s");
      o.interval = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (a == "--polls") {
      o.polls = std::atoi(value().c_str());
    } else if (a == "--mtls") {
      o.mtls = true;
    } else if (a == "--versions") {
      o.offeredVersions = value();
    } else if (a == "--plugin-output") {
      pluginOutput = value();
    } else if (a == "--no-probe") {
      o.probeAgent = false;
    } else if (a.starts_with("-")) {
      usage("unknown option " + a);
    } else {
      // The first word that is no option is the plugin; parsing stops here so that the plugin's
      // own options reach it untouched.
      break;
    }
  }
  if (i >= argc) usage("no plugin given");
  o.pluginArgv.assign(argv + i, argv + argc);

  // A background job of a script starts with SIGINT ignored; the host wants
  // it all the same, so the dispositions are reset before blocking.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A write to a closed pipe or socket then fails with an error instead of killing the host.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before any thread is started: new threads inherit the mask, and sigwait receives
  // these signals dependably only while every thread blocks them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Interrupts interrupts;
  std::thread([&interrupts, set] {
    for (;;) {
      int sig = 0;
      sigwait(&set, &sig);
      std::lock_guard lock(interrupts.mu);
      interrupts.raised = true;
      interrupts.cv.notify_all();
    }
  }).detach();

  std::mutex outMu;
  std::FILE* pluginOut = stderr;
  if (!pluginOutput.empty()) {
    pluginOut = std::fopen(pluginOutput.c_str(), "a");
    if (!pluginOut) usage("cannot open " + pluginOutput);
  }
  // The host's lines and the plugin's come from different threads and share one mutex, so lines do
  // not mix. Each is flushed at once to show up promptly in a pipe or file.
  o.print = [&outMu](const std::string& line) {
    std::lock_guard lock(outMu);
    std::fprintf(stdout, "%s  %s\n", stamp().c_str(), line.c_str());
    std::fflush(stdout);
  };
  o.pluginLine = [&outMu, pluginOut, toFile = !pluginOutput.empty()](const std::string& line) {
    std::lock_guard lock(outMu);
    std::fprintf(pluginOut, toFile ? "%s\n" : "plugin| %s\n", line.c_str());
    std::fflush(pluginOut);
  };
  o.interrupted = [&interrupts](std::chrono::milliseconds d) { return interrupts.waitFor(d); };
  int rc = telvar::host::RunSession(o);
  // _Exit does not flush stdio buffers, so this has to come first.
  std::fflush(nullptr);
  // The signal thread never ends; leave without waiting for it.
  std::_Exit(rc);
}
