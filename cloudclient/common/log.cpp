/*
 * Filters and writes the library's diagnostic lines. The first CurrentLogLevel call that finds the
 * level still at -1 runs the environment setup once, which fills the shared Channel and then
 * publishes the level. Later checks read only the atomic, while WriteLibraryLog takes the
 * channel's mutex and hands the line to the sink, or else to standard error, the open file or
 * both. WriteLibraryLog does not test the level itself, so callers have to.
 */
#include "cloudclient/common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/io.h"
#include "agent/common/base/mutex.h"
#include "agent/common/base/text.h"

namespace telvar::cloudclient {
namespace {

struct Channel {
  base::Mutex mu;
  bool toStderr TELVAR_GUARDED_BY(mu) = true;
  int fileFd TELVAR_GUARDED_BY(mu) = -1;  // kept open for the life of the process
  std::function<void(LogLevel, std::string_view)> sink TELVAR_GUARDED_BY(mu);
};

Channel& channel() {
  static Channel* c = new Channel();  // never destroyed: detached tasks may log at exit
  return *c;
}

// -1 means not configured yet; the values from 0 up are those of LogLevel.
std::atomic<int> level{-1};
std::once_flag configured;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void configureFromEnvironment() {
  const char* raw = std::getenv(kLogLevelEnv);
  LogLevel l = raw ? ParseLogLevel(raw) : LogLevel::None;
  Channel& c = channel();
  {
    base::MutexLock lock(c.mu);
    std::string mode = base::ToLower(env(kLogOutputModeEnv));
    bool fileOnly = mode == "file" || mode == "f";
    bool combine = mode == "combine" || mode == "c";
    // With the level at None no file is opened, even if a file mode is set.
    if (l != LogLevel::None && (fileOnly || combine)) {
      std::string path = env(kLogFileEnv);
      if (path.empty()) {
        auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        path = fmt::format("logging_{}.log", secs);
      }
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) {
        // An operator asked for a log file that cannot exist: say so and stop.
        std::string text = base::ErrnoError("open " + path, errno).message() + "\n";
        (void)base::WriteAll(2, text);
        // The message goes straight to descriptor 2 because c.mu is held here and WriteLibraryLog
        // would lock it again. _Exit skips static destructors and atexit handlers.
        std::_Exit(1);
      }
      c.fileFd = fd;
      // File-only mode turns standard error off; combine keeps it on.
      c.toStderr = combine;
    }
  }
  // Stored only after the channel is filled and its lock released: the write below takes the same
  // lock, and a thread that sees the new level skips call_once.
  level.store(static_cast<int>(l));
  if (l >= LogLevel::Info) {
    WriteLibraryLog(LogLevel::Info, std::source_location::current(),
                    fmt::format("logger level set to: {}", static_cast<int>(l)));
  }
}

const char* prefix(LogLevel l) {
  switch (l) {
    case LogLevel::Info:
      return "INFO ";
    case LogLevel::Debug:
      return "DEBUG ";
    case LogLevel::Verbose:
      return "VERBOSE ";
    default:
      return "";
  }
}

}  // namespace

LogLevel ParseLogLevel(std::string_view value) {
  std::string v = base::ToLower(value);
  if (v == "null") return LogLevel::None;
  if (v == "i" || v == "info") return LogLevel::Info;
  if (v == "d" || v == "debug") return LogLevel::Debug;
  if (v == "v" || v == "verbose" || v == "1") return LogLevel::Verbose;
  return LogLevel::Info;
}

LogLevel CurrentLogLevel() {
  int l = level.load(std::memory_order_relaxed);
  // Threads that arrive during the setup wait in call_once, then read the level it stored.
  if (l < 0) {
    std::call_once(configured, configureFromEnvironment);
    l = level.load();
  }
  return static_cast<LogLevel>(l);
}

void WriteLibraryLog(LogLevel l, const std::source_location& where, std::string_view message) {
  Channel& c = channel();
  base::MutexLock lock(c.mu);
  if (c.sink) {
    c.sink(l, message);
    return;
  }
  std::string line = fmt::format("{}{} {}:{}: {}", prefix(l), base::FormatLogTimestamp(base::SystemClock().Now()),
                                 base::BaseName(where.file_name()), where.line(), message);
  if (line.back() != '\n') line += '\n';
  if (c.toStderr) (void)base::WriteAll(2, line);
  if (c.fileFd >= 0) (void)base::WriteAll(c.fileFd, line);
}

void SetLogLevelForTest(LogLevel l) {
  // Uses up the once flag, so a later CurrentLogLevel cannot read the environment and overwrite
  // the test's level.
  std::call_once(configured, [] {});
  level.store(static_cast<int>(l));
}

void SetLogSinkForTest(std::function<void(LogLevel, std::string_view)> sink) {
  Channel& c = channel();
  base::MutexLock lock(c.mu);
  c.sink = std::move(sink);
}

}  // namespace telvar::cloudclient
