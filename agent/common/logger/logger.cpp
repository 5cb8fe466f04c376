#include "agent/common/logger/logger.h"
#include "agent/common/base/io.h"
#include "agent/common/base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <iterator>

#include "agent/common/base/clock.h"

namespace telvar::logger {
namespace {

struct State {
  base::Mutex mu;
  Sink sink TELVAR_GUARDED_BY(mu) = Sink::Stderr;
  std::shared_ptr<FileWriter> file TELVAR_GUARDED_BY(mu);
  // Every live Capture; each collects every message (captures may nest).
  std::vector<Capture*> captures TELVAR_GUARDED_BY(mu);
};

State& state() {
  static State* s = new State();  // never destroyed: detached threads may log at exit
  return *s;
}

std::atomic<bool> debugOn{false};

int originalStderr() {
  static int fd = [] {
    int d = fcntl(2, F_DUPFD_CLOEXEC, 3);
    return d >= 0 ? d : 2;
  }();
  return fd;
}

// Taken at load time, before the protocol server can redirect fd 2.
[[maybe_unused]] const int kOriginalStderrAtStart = originalStderr();

// "2006/01/02 15:04:05.000000" in local time, as base::FormatLogTimestamp
// writes it. The date and time up to the second are kept per thread, because
// converting to local time is the dearest part of a line and changes only
// once a second (time-zone changes fall on whole seconds too).
void appendTimestamp(std::string& out, base::TimePoint t) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cachedText[32];
  thread_local size_t cachedLen = 0;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t second = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  if (fraction < 0) {
    fraction += 1000000;
    second -= 1;
  }
  if (second != cachedSecond) {
    std::tm tm{};
    localtime_r(&second, &tm);
    auto r = fmt::format_to_n(cachedText, sizeof(cachedText), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedLen = std::min(r.size, sizeof(cachedText));
    cachedSecond = second;
  }
  out.append(cachedText, cachedLen);
  fmt::format_to(std::back_inserter(out), ".{:06d}", fraction);
}

}  // namespace

void SetSink(Sink sink) {
  State& s = state();
  base::MutexLock lock(s.mu);
  s.sink = sink;
}

Sink CurrentSink() {
  State& s = state();
  base::MutexLock lock(s.mu);
  return s.sink;
}

void SetFileWriter(std::shared_ptr<FileWriter> writer) {
  {
    State& s = state();
    base::MutexLock lock(s.mu);
    std::swap(s.file, writer);
  }
  // The replaced writer (now in writer) may wait for its clean-up task when
  // it goes; that must not hold up other threads' lines.
}

std::shared_ptr<FileWriter> CurrentFileWriter() {
  State& s = state();
  base::MutexLock lock(s.mu);
  return s.file;
}

void SetDebug(bool on) { debugOn.store(on); }
bool DebugEnabled() { return debugOn.load(); }

int OriginalStderrFd() { return originalStderr(); }

std::string FormatLine(const std::source_location& where, std::string_view message) {
  std::string_view file = base::BaseName(where.file_name());
  std::string line;
  line.reserve(48 + file.size() + message.size());
  appendTimestamp(line, base::SystemClock().Now());
  line += ' ';
  line += file;
  fmt::format_to(std::back_inserter(line), ":{}: ", where.line());
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Write(const std::source_location& where, std::string_view message) {
  std::string line = FormatLine(where, message);
  State& s = state();
  base::MutexLock lock(s.mu);
  for (Capture* c : s.captures) {
    base::MutexLock held(c->mu_);
    c->messages_.emplace_back(message);
  }
  switch (s.sink) {
    case Sink::Stderr:
      (void)base::WriteAll(2, line);
      break;
    case Sink::OriginalStderr:
      (void)base::WriteAll(originalStderr(), line);
      break;
    case Sink::File:
      // A failed write loses the line; logging never stops the program.
      if (s.file) (void)s.file->Write(line);
      break;
  }
}

Capture::Capture() {
  State& s = state();
  base::MutexLock lock(s.mu);
  s.captures.push_back(this);
}

Capture::~Capture() {
  State& s = state();
  base::MutexLock lock(s.mu);
  std::erase(s.captures, this);
}

std::vector<std::string> Capture::Messages() const {
  base::MutexLock lock(mu_);
  return messages_;
}

bool Capture::Contains(std::string_view text) const { return Count(text) > 0; }

int Capture::Count(std::string_view text) const {
  int n = 0;
  for (const auto& m : Messages()) {
    if (m.find(text) != std::string::npos) n++;
  }
  return n;
}

}  // namespace telvar::logger
