// The log file writer: appends to one file, moves it aside when a write would
// make it too big, and keeps the rotated files tidy in a background task
// (oldest beyond the kept count or too old removed, the rest gzip-compressed).
//
//   telvar.log                            the live file
//   telvar-2024-05-01T12-30-45.123.log.gz a rotated file (UTC time of rotation)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/mutex.h"
#include "agent/common/base/unique_fd.h"
#include "agent/common/logger/logger.h"

namespace telvar::logger {

inline constexpr int64_t kMaxLogFileSize = 5 * 1048576;
inline constexpr int kMaxRotatedFiles = 3;
inline constexpr std::chrono::hours kMaxRotatedAge{31 * 24};

struct RotationSettings {
  std::string filename;  // the live file; rotated files sit beside it
  int64_t maxSize = kMaxLogFileSize;
  int maxRotated = kMaxRotatedFiles;
  std::chrono::hours maxAge = kMaxRotatedAge;
  bool compress = true;
};

// "2024-05-01T12-30-45.123" in UTC: the time part of a rotated file's name.
std::string FormatRotationTime(base::TimePoint t);

class RotatingWriter : public FileWriter {
 public:
  // clock gives the rotation time in names and "now" for the age limit; it
  // must outlive the writer.
  RotatingWriter(RotationSettings settings, base::Clock& clock);
  // Waits for a clean-up that is already running, skips one not yet begun.
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes data whole to the live file, rotating first when data would make
  // it larger than the maximum size. Opens the file at the first write.
  base::Result<size_t> Write(std::string_view data) override;
  void Close() override;

  // Blocks until no clean-up is pending or running (tests, benchmarks).
  void WaitForCleanup();

  const RotationSettings& settings() const { return settings_; }

 private:
  class Cleaner;

  base::Result<void> openExistingOrNew(size_t writeLen) TELVAR_REQUIRES(mu_);
  base::Result<void> openNew() TELVAR_REQUIRES(mu_);
  base::Result<void> rotate() TELVAR_REQUIRES(mu_);
  std::string rotatedName(base::TimePoint t) const;

  const RotationSettings settings_;
  base::Clock& clock_;
  base::Mutex mu_;
  base::UniqueFd fd_ TELVAR_GUARDED_BY(mu_);
  int64_t size_ TELVAR_GUARDED_BY(mu_) = 0;
  std::unique_ptr<Cleaner> cleaner_;
};

}  // namespace telvar::logger
