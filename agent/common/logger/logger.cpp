#include "agent/common/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "agent/common/base/clock.h"

namespace logger {
namespace {

struct State {
  std::mutex mu;
  Sink sink = Sink::Stderr;
  std::shared_ptr<FileWriter> file;
  std::vector<std::string>* capture = nullptr;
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

void writeFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view baseName(const char* file) {
  std::string_view f(file);
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

}  // namespace

void SetSink(Sink sink) {
  std::lock_guard lock(state().mu);
  state().sink = sink;
}

Sink CurrentSink() {
  std::lock_guard lock(state().mu);
  return state().sink;
}

void SetFileWriter(std::shared_ptr<FileWriter> writer) {
  {
    std::lock_guard lock(state().mu);
    std::swap(state().file, writer);
  }
  // The replaced writer (now in writer) may wait for its clean-up task when
  // it goes; that must not hold up other threads' lines.
}

std::shared_ptr<FileWriter> CurrentFileWriter() {
  std::lock_guard lock(state().mu);
  return state().file;
}

void SetDebug(bool on) { debugOn.store(on); }
bool DebugEnabled() { return debugOn.load(); }

int OriginalStderrFd() { return originalStderr(); }

std::string FormatLine(const std::source_location& where, std::string_view message) {
  std::string line = fmt::format("{} {}:{}: {}", base::FormatLogTimestamp(base::SystemClock().Now()),
                                 baseName(where.file_name()), where.line(), message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Write(const std::source_location& where, std::string_view message) {
  std::string line = FormatLine(where, message);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.capture) s.capture->emplace_back(message);
  switch (s.sink) {
    case Sink::Stderr:
      writeFd(2, line);
      break;
    case Sink::OriginalStderr:
      writeFd(originalStderr(), line);
      break;
    case Sink::File:
      // A failed write loses the line; logging never stops the program.
      if (s.file) (void)s.file->Write(line);
      break;
  }
}

Capture::Capture() {
  std::lock_guard lock(state().mu);
  state().capture = new std::vector<std::string>();
}

Capture::~Capture() {
  std::lock_guard lock(state().mu);
  delete state().capture;
  state().capture = nullptr;
}

std::vector<std::string> Capture::Messages() const {
  std::lock_guard lock(state().mu);
  return state().capture ? *state().capture : std::vector<std::string>{};
}

bool Capture::Contains(std::string_view text) const { return Count(text) > 0; }

int Capture::Count(std::string_view text) const {
  int n = 0;
  for (const auto& m : Messages()) {
    if (m.find(text) != std::string::npos) n++;
  }
  return n;
}

}  // namespace logger
