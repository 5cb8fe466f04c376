// Throughput of the standard log into the rotating file against raw write(2)
// of the same bytes, and how long a log call can stall while a rotated file
// is being compressed in the background.
//
//   logger_bench [lines]    (default 300000; files go under $TMPDIR or /tmp)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/common/logger/logger.h"
#include "agent/common/logger/rotating_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

const std::string kPayload(60, 'p');  // a typical line is ~100 bytes with its prefix

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/telvar-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// Wall-clock rate, and the calling thread's own CPU time per line, which the
// load of a shared machine hardly moves.
struct Rate {
  double linesPerSecond = 0;
  double cpuMicrosPerLine = 0;
};

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class F>
Rate measure(int lines, F&& body) {
  double cpu0 = threadCpuSeconds();
  auto start = Clock::now();
  body();
  auto elapsed = Clock::now() - start;
  double cpu = threadCpuSeconds() - cpu0;
  return Rate{lines / seconds(elapsed), cpu * 1e6 / lines};
}

// write(2) of the same bytes the log writes, formatted beforehand, one call
// per line.
Rate rawRate(const std::string& path, const std::vector<std::string>& lines) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  Rate r = measure(static_cast<int>(lines.size()), [&] {
    for (const auto& line : lines) {
      if (::write(fd, line.data(), line.size()) < 0) std::abort();
    }
  });
  ::close(fd);
  return r;
}

// The same lines through LOGF into the rotating file (rotations and
// background compression included).
Rate loggedRate(int lines) {
  return measure(lines, [&] {
    for (int i = 0; i < lines; i++) LOGF("benchmark line {:07d} {}", i, kPayload);
  });
}

// Formatting only, without the write: what the standard log adds before any
// byte reaches the file.
Rate formatRate(int lines) {
  size_t total = 0;
  Rate r = measure(lines, [&] {
    for (int i = 0; i < lines; i++) {
      total += telvar::logger::FormatLine(std::source_location::current(),
                                          fmt::format("benchmark line {:07d} {}", i, kPayload))
                   .size();
    }
  });
  if (total == 0) std::abort();
  return r;
}

struct StallReport {
  double rotatingCallUs = 0;      // the call that moved the file aside
  double longestOtherCallUs = 0;  // longest call while the compression ran
  double compressionMs = 0;       // how long the clean-up ran
  int callsDuringCompression = 0;
  double longestQuietCallUs = 0;  // as many calls again with no clean-up running
};

// Fills the file to just under the limit, then measures the call that rotates
// and every call made until the background clean-up has finished.
StallReport stallDuringRotation(telvar::logger::RotatingWriter& writer, const std::string& file) {
  std::string line = fmt::format("benchmark line {:07d} {}", 0, kPayload);
  size_t lineBytes = telvar::logger::FormatLine(std::source_location::current(), line).size();
  std::error_code ec;
  auto size = static_cast<int64_t>(std::filesystem::file_size(file, ec));
  // Plain lines up to the last one that still fits.
  while (size + static_cast<int64_t>(lineBytes) <= telvar::logger::kMaxLogFileSize) {
    LOGF("benchmark line {:07d} {}", 0, kPayload);
    size += static_cast<int64_t>(lineBytes);
  }
  writer.WaitForCleanup();

  StallReport report;
  auto t0 = Clock::now();
  LOGF("benchmark line {:07d} {}", 0, kPayload);  // rotates and starts the clean-up
  auto t1 = Clock::now();
  report.rotatingCallUs = micros(t1 - t0);

  std::atomic<bool> done{false};
  Clock::time_point cleanupEnd;
  std::thread waiter([&] {
    writer.WaitForCleanup();
    cleanupEnd = Clock::now();
    done = true;
  });
  Clock::duration longest{};
  // Stop short of the next rotation, so the clean-up being watched is the
  // only one.
  int64_t roomForLines = telvar::logger::kMaxLogFileSize / static_cast<int64_t>(lineBytes) - 1;
  while (!done.load() && report.callsDuringCompression < roomForLines) {
    auto a = Clock::now();
    LOGF("benchmark line {:07d} {}", 0, kPayload);
    longest = std::max(longest, Clock::now() - a);
    report.callsDuringCompression++;
  }
  waiter.join();
  report.longestOtherCallUs = micros(longest);
  report.compressionMs = std::chrono::duration<double, std::milli>(cleanupEnd - t0).count();

  // The same number of calls once the clean-up is over: what the machine's
  // scheduling alone costs.
  Clock::duration quiet{};
  for (int i = 0; i < report.callsDuringCompression; i++) {
    auto a = Clock::now();
    LOGF("benchmark line {:07d} {}", 0, kPayload);
    quiet = std::max(quiet, Clock::now() - a);
  }
  report.longestQuietCallUs = micros(quiet);
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 300000;
  std::string dir = makeTempDir();
  std::string file = dir + "/logs/telvar.log";

  telvar::logger::SetupLogger(file, telvar::base::SystemClock());
  auto writer = std::dynamic_pointer_cast<telvar::logger::RotatingWriter>(telvar::logger::CurrentFileWriter());
  if (!writer) {
    std::fprintf(stderr, "the standard log has no rotating writer\n");
    return 1;
  }

  // Alternate the two runs so both see the same machine load.
  std::vector<std::string> rawLines;
  rawLines.reserve(lines);
  for (int i = 0; i < lines; i++) {
    rawLines.push_back(telvar::logger::FormatLine(std::source_location::current(),
                                                  fmt::format("benchmark line {:07d} {}", i, kPayload)));
  }
  std::vector<Rate> raw, logged;
  for (int round = 0; round < 5; round++) {
    raw.push_back(rawRate(dir + "/raw.log", rawLines));
    std::filesystem::remove(dir + "/raw.log");
    logged.push_back(loggedRate(lines));
    writer->WaitForCleanup();
  }
  Rate format = formatRate(lines);
  auto median = [](std::vector<Rate> v, auto field) {
    std::sort(v.begin(), v.end(), [&](const Rate& a, const Rate& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  double rawRateMedian = median(raw, &Rate::linesPerSecond), logRateMedian = median(logged, &Rate::linesPerSecond);
  double rawCpu = median(raw, &Rate::cpuMicrosPerLine), logCpu = median(logged, &Rate::cpuMicrosPerLine);
  size_t lineBytes =
      telvar::logger::FormatLine(std::source_location::current(), fmt::format("benchmark line {:07d} {}", 0, kPayload))
          .size();

  std::printf("lines per run: %d of %zu bytes (%.1f MB, %.1f rotations per logged run), 5 runs each, alternating\n",
              lines, lineBytes, lines * lineBytes / 1e6,
              static_cast<double>(lines) * lineBytes / telvar::logger::kMaxLogFileSize);
  std::printf("                       median lines/s   thread CPU us/line\n");
  std::printf("raw write(2)           %14.0f   %18.2f\n", rawRateMedian, rawCpu);
  std::printf("LOGF -> rotating file  %14.0f   %18.2f\n", logRateMedian, logCpu);
  std::printf("format only            %14.0f   %18.2f\n", format.linesPerSecond, format.cpuMicrosPerLine);
  std::printf("logged/raw: %.2f by wall clock, %.2f by thread CPU\n", logRateMedian / rawRateMedian, rawCpu / logCpu);

  std::vector<StallReport> stalls;
  for (int i = 0; i < 5; i++) stalls.push_back(stallDuringRotation(*writer, file));
  for (size_t i = 0; i < stalls.size(); i++) {
    const auto& s = stalls[i];
    std::printf(
        "rotation %zu: rotating call %6.0f us; clean-up ran %6.1f ms, %6d calls meanwhile, longest %6.0f us "
        "(same calls afterwards: longest %6.0f us)\n",
        i + 1, s.rotatingCallUs, s.compressionMs, s.callsDuringCompression, s.longestOtherCallUs, s.longestQuietCallUs);
  }

  telvar::logger::SetSink(telvar::logger::Sink::Stderr);
  telvar::logger::SetFileWriter(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
