// The standard log: one process-wide line logger every module writes to.
//
//   LOGF("failed to install Telvar agent, err: [{}]", err);
//   DEBUGF("config option: {} using default duration {}, : {}", name, d, err);
//
// Each message becomes one line "2024/05/01 12:30:45.123456 file.cpp:42: text"
// (local time), written whole under a lock to the current sink. The time is
// always the machine's wall clock, never a seam: lines are written from
// before the process has its Env, and operators line them up with other
// logs, so a test's clock must not date them.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/mutex.h"

namespace telvar::logger {

enum class Sink {
  Stderr,          // the process's standard error (fd 2) as it is now
  File,            // the log file set up by SetupLogger
  OriginalStderr,  // the standard error the process started with, even after fd 2 is redirected
};

// Where file lines go: the rotating log file in production.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Closes the file; the next Write opens it again (appending).
  virtual void Close() = 0;
};

void SetSink(Sink sink);
Sink CurrentSink();
void SetFileWriter(std::shared_ptr<FileWriter> writer);
std::shared_ptr<FileWriter> CurrentFileWriter();

// The `debug` flag: DEBUGF writes only when it is set.
void SetDebug(bool on);
bool DebugEnabled();

// Writes one message to the standard log.
void Write(const std::source_location& where, std::string_view message);
// The line for a message, as written (tests and the protocol logger use it).
std::string FormatLine(const std::source_location& where, std::string_view message);

// A duplicate of the standard error the process started with, taken before
// anything redirects fd 2.
int OriginalStderrFd();

// Points the standard log at the rotating file for path ($NAME / ${NAME}
// expanded from the environment). The protocol logger writes to the same
// file. The entry runs the FIPS guard (ensurefips::Compliant) right after.
// clock dates and ages the rotated files; it must outlive the log.
void SetupLogger(const std::string& path, base::Clock& clock);
// Closes the log file if open; later lines reopen it.
void CloseLogger();

// Collects every message written while it lives (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Messages() const;
  // Whether some message contains text.
  bool Contains(std::string_view text) const;
  // How many messages contain text.
  int Count(std::string_view text) const;

 private:
  friend void Write(const std::source_location& where, std::string_view message);
  mutable base::Mutex mu_;  // taken after the logger's own
  std::vector<std::string> messages_ TELVAR_GUARDED_BY(mu_);
};

}  // namespace telvar::logger

#define LOGF(...) ::telvar::logger::Write(std::source_location::current(), ::fmt::format(__VA_ARGS__))
#define DEBUGF(...)                                                                         \
  do {                                                                                      \
    if (::telvar::logger::DebugEnabled())                                                   \
      ::telvar::logger::Write(std::source_location::current(), ::fmt::format(__VA_ARGS__)); \
  } while (0)
