/*
 * Turns each protocol message into one text line and hands it to the current file writer, or to
 * the original standard error while no writer is set. GetPluginLogger returns a ProtocolLogger
 * behind the PluginLogger interface, whose level helpers all end in Log. Log drops messages below
 * the threshold before formatting, builds the whole line without a lock, and holds one
 * process-wide mutex just for the output.
 */
#include "agent/common/logger/plugin_logger.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent/common/base/clock.h"
#include "agent/common/base/mutex.h"
#include "agent/common/logger/logger.h"

namespace telvar::logger {
namespace {

// Compared by the declaration order of Level, so reordering the enumerators changes what gets
// logged.
constexpr Level kThreshold = Level::Info;

// Shared by every protocol logger: its lines never interleave with each other.
base::Mutex& pluginLogMutex() {
  static auto* mu = new base::Mutex();  // never destroyed: detached threads may log at exit
  return *mu;
}

std::string_view levelTag(Level level) {
  switch (level) {
    case Level::Trace:
      return "[TRACE]";
    case Level::Debug:
      return "[DEBUG]";
    case Level::Info:
      return "[INFO ]";
    case Level::Warn:
      return "[WARN ]";
    case Level::Error:
      return "[ERROR]";
  }
  // Reached only by a value outside the enumerators.
  return "[INFO ]";
}

// "a/b/c/server.cpp" -> "c/server.cpp".
std::string_view lastTwoComponents(std::string_view path) {
  size_t last = path.rfind('/');
  // With the last slash at index 0, last - 1 below would wrap around to npos.
  if (last == std::string_view::npos || last == 0) return path;
  size_t prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

bool needsQuoting(std::string_view value) { return value.find_first_of(" \t\r\n") != std::string_view::npos; }

void writeOriginalStderr(std::string_view data) {
  int fd = OriginalStderrFd();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the data; the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class ProtocolLogger : public PluginLogger {
 public:
  explicit ProtocolLogger(std::string name) : name_(std::move(name)) {}

  void Log(Level level, std::string_view message, const KeyValues& kv, std::source_location where) override {
    if (level < kThreshold) return;
    std::string line = fmt::format("{} {} {}:{}: {}: {}", base::FormatLogTimestamp(base::SystemClock().Now()),
                                   levelTag(level), lastTwoComponents(where.file_name()), where.line(), name_, message);
    if (!kv.empty()) {
      line += ':';
      for (const auto& [key, value] : kv) {
        if (needsQuoting(value)) {
          // The debug form adds quotes and escapes, so a line break in a value becomes \n and the
          // entry stays on one line.
          line += fmt::format(" {}={:?}", key, value);
        } else {
          line += fmt::format(" {}={}", key, value);
        }
      }
    }
    line += '\n';

    base::MutexLock lock(pluginLogMutex());
    if (auto writer = CurrentFileWriter()) {
      // Like the standard log, a line the file refuses is lost.
      (void)writer->Write(line);
    } else {
      // Before logging is set up there is no file yet.
      writeOriginalStderr(line);
    }
  }

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<PluginLogger> GetPluginLogger(const std::string& name) {
  return std::make_shared<ProtocolLogger>(name);
}

}  // namespace telvar::logger
