/*
 * Appends log data to one live file, moves that file aside under a timestamped name before a write
 * would pass the size limit, and has a background thread delete and compress the moved files.
 * Write holds mu_ and opens the file lazily through openExistingOrNew; a file that is too full or
 * cannot be appended to ends in openNew, which renames it and creates a fresh one. Opening and
 * rotating both call Cleaner::Request. The Cleaner finds its work from the directory's file names
 * alone, so the names rotatedName builds must stay readable by parseRotationTime.
 */
#include "agent/common/logger/rotating_writer.h"
#include "agent/common/base/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace telvar::logger {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;
// Has to equal the length of both FormatRotationTime's output and the layout string in
// parseRotationTime.
constexpr size_t kTimeTextLen = 23;  // 2024-05-01T12-30-45.123

// "telvar.log" gives ".", "/telvar.log" gives "/" and "/a/telvar.log" gives "/a". Both "." and "/"
// are their own parent, which mkdirAll uses to end its recursion.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "telvar.log" -> {"telvar-", ".log"}: the parts around the time in rotated names.
std::pair<std::string, std::string> prefixAndExt(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The dot is searched in the bare file name, so one in a directory name does not count. Without
  // a dot, "telvar" gives {"telvar-", ""}.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name + "-", ""};
  return {name.substr(0, dot) + "-", name.substr(dot)};
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Parses the exact layout FormatRotationTime writes.
std::optional<base::TimePoint> parseRotationTime(std::string_view text) {
  // Also keeps text[i] in range in the loop below.
  if (text.size() != kTimeTextLen) return std::nullopt;
  // A 'd' stands for any digit; the other characters must match themselves.
  static constexpr std::string_view layout = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < layout.size(); i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (layout[i] == 'd' ? !digit : text[i] != layout[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // Reads the fields as UTC, the counterpart of gmtime_r in FormatRotationTime. Local time here
  // would shift the ages the clean-up works with.
  std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

// Reads errno itself, so no other system call may come between the failed call and this one.
base::Error errnoError(const std::string& what) { return base::ErrnoError(what, errno); }

// Creates missing parents first: for "/x/a/b" with only "/x" present, the recursion makes "/x/a"
// and then this call makes "/x/a/b".
base::Result<void> mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Failf("can't make directories for new logfile: {} is not a directory", dir);
  }
  std::string parent = dirOf(dir);
  if (parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  // EEXIST counts as success because someone else may create the directory between the stat and
  // this call.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return base::Fail(errnoError("can't make directories for new logfile " + dir));
  }
  return {};
}

// Writes src gzip-compressed to src + ".gz" with src's mode and owner, then
// removes src. A half-written target is removed on failure.
base::Result<void> compressFile(const std::string& src) {
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(errnoError("failed to open log file " + src));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return base::Fail(errnoError("failed to stat log file " + src));
  std::string dst = src + std::string(kCompressSuffix);
  // The umask can strip bits from the mode given here; the fchmod below puts them back.
  base::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return base::Fail(errnoError("failed to open compressed log file " + dst));
  (void)::fchmod(out.get(), st.st_mode & 07777);
  (void)::fchown(out.get(), st.st_uid, st.st_gid);
  gzFile gz = gzdopen(out.get(), "wb");
  if (gz == nullptr) {
    // A failed gzdopen leaves the descriptor with us, so it is closed here.
    out.reset();
    ::unlink(dst.c_str());
    return base::Failf("failed to start compression of {}", src);
  }
  out.release();  // gzclose closes it
  std::vector<char> buf(256 * 1024);
  std::optional<base::Error> failure;
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errnoError("failed to read log file " + src);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      failure = base::Error(fmt::format("failed to compress log file {}", src));
      break;
    }
  }
  in.reset();
  // gzclose flushes the last compressed data, so its result counts as much as the writes. An
  // earlier failure is kept as the first cause.
  if (gzclose(gz) != Z_OK && !failure) failure = base::Error(fmt::format("failed to finish compressed file {}", dst));
  if (failure) {
    ::unlink(dst.c_str());
    return base::Fail(*failure);
  }
  // Removed only once the compressed copy is complete. A stop before this point leaves both forms,
  // which runOnce counts as one file and compresses again.
  if (::unlink(src.c_str()) != 0) return base::Fail(errnoError("failed to remove log file " + src));
  return {};
}

struct RotatedFile {
  std::string name;  // file name inside the directory
  base::TimePoint time;
};

}  // namespace

std::string FormatRotationTime(base::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Before 1970 the remainder is negative: one millisecond before the epoch gives -1, corrected
  // below to 999 in the previous second, 23-59-59.999.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;  // to_time_t truncates toward zero
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// The background clean-up. Requests coalesce: one run after any number of
// requests made while it was pending. It never takes the writer's lock, so
// compression does not hold up log lines.
class RotatingWriter::Cleaner {
 public:
  Cleaner(const RotationSettings& settings, base::Clock& clock) : settings_(settings), clock_(clock) {}

  // The flag is set under the lock but the join happens without it, because loop needs mu_ to see
  // stop_ and leave.
  ~Cleaner() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    if (thread_.joinable()) thread_.join();
  }

  void Request() {
    base::MutexLock lock(mu_);
    pending_ = true;
    // The thread starts with the first request, so a writer that never opens its file has none. It
    // blocks on mu_ until this call returns, then finds pending_ set.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.NotifyAll();
  }

  // Both flags matter: a request made during a run sets pending_ while running_ is still true, and
  // the wait must cover that second run too.
  void WaitIdle() {
    base::MutexLock lock(mu_);
    while (pending_ || running_) idle_.Wait(mu_);
  }

 private:
  void loop() {
    base::MutexLock lock(mu_);
    while (true) {
      while (!pending_ && !stop_) cv_.Wait(mu_);
      // Stopping wins over a pending request, so destruction waits for at most the run in
      // progress.
      if (stop_) break;
      // Cleared before the run, not after it, so a request that arrives meanwhile sets it again
      // and gets a run of its own.
      pending_ = false;
      running_ = true;
      // Request needs mu_ and is called from Write; holding it through the disk work would stall
      // log lines.
      lock.Unlock();
      // Failures are dropped: the next rotation tries again.
      runOnce();
      lock.Lock();
      running_ = false;
      if (!pending_) idle_.NotifyAll();
    }
    pending_ = false;
    running_ = false;
    idle_.NotifyAll();
  }

  // Rotated files beside the live one, newest first.
  std::vector<RotatedFile> rotatedFiles(const std::string& dir) {
    std::vector<RotatedFile> files;
    auto [prefix, ext] = prefixAndExt(settings_.filename);
    DIR* d = ::opendir(dir.c_str());
    // The directory may not exist yet, since the first request is made before openNew creates it.
    if (d == nullptr) return files;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (e->d_type == DT_DIR || name.rfind(prefix, 0) != 0) continue;
      std::string_view rest = std::string_view(name).substr(prefix.size());
      // The suffixes come off from the right: "2024-05-01T12-30-45.123.log.gz" loses ".gz", then
      // ".log", and leaves the bare time.
      if (endsWith(rest, kCompressSuffix)) rest.remove_suffix(kCompressSuffix.size());
      if (!endsWith(rest, ext)) continue;
      rest.remove_suffix(ext.size());
      if (auto t = parseRotationTime(rest)) files.push_back({name, *t});
    }
    ::closedir(d);
    // The order follows the time in the name, not the file's modification time. On equal times
    // "x.log" sorts before "x.log.gz", so twins are neighbours.
    std::sort(files.begin(), files.end(), [](const RotatedFile& a, const RotatedFile& b) {
      return a.time != b.time ? a.time > b.time : a.name < b.name;
    });
    return files;
  }

  // Removes by count, then by age, and compresses last, so no work is spent on files about to be
  // deleted.
  void runOnce() {
    std::string dir = dirOf(settings_.filename);
    std::vector<RotatedFile> files = rotatedFiles(dir);
    std::vector<RotatedFile> kept;
    auto remove = [&](const RotatedFile& f) { ::unlink((dir + "/" + f.name).c_str()); };

    // A compressed file and its uncompressed twin (a compression that was
    // cut short) are one rotated file.
    std::set<std::string> counted;
    for (const auto& f : files) {
      std::string key =
          endsWith(f.name, kCompressSuffix) ? f.name.substr(0, f.name.size() - kCompressSuffix.size()) : f.name;
      counted.insert(key);
      // With a limit of 3 and the files A.log, A.log.gz, B, C and D, the set grows 1, 1, 2, 3, 4,
      // so only D is removed. A limit of 0 turns this check off.
      if (settings_.maxRotated > 0 && static_cast<int>(counted.size()) > settings_.maxRotated) {
        remove(f);
      } else {
        kept.push_back(f);
      }
    }

    // An age of 0 means no age limit. A file exactly at the cutoff stays.
    if (settings_.maxAge.count() > 0) {
      base::TimePoint cutoff = clock_.Now() - settings_.maxAge;
      std::erase_if(kept, [&](const RotatedFile& f) {
        if (f.time >= cutoff) return false;
        remove(f);
        return true;
      });
    }

    if (settings_.compress) {
      for (const auto& f : kept) {
        // If a .gz twin exists, compressFile truncates and rewrites it.
        if (!endsWith(f.name, kCompressSuffix)) (void)compressFile(dir + "/" + f.name);
      }
    }
  }

  const RotationSettings settings_;
  base::Clock& clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  // Separate from cv_, which wakes the cleaning thread; this one wakes WaitIdle callers.
  base::CondVar idle_;
  bool pending_ TELVAR_GUARDED_BY(mu_) = false;
  bool running_ TELVAR_GUARDED_BY(mu_) = false;
  bool stop_ TELVAR_GUARDED_BY(mu_) = false;
  std::thread thread_ TELVAR_GUARDED_BY(mu_);
};

// The cleaner is built from the member, not from the moved-from parameter, which works because
// settings_ is declared before cleaner_.
RotatingWriter::RotatingWriter(RotationSettings settings, base::Clock& clock)
    : settings_(std::move(settings)), clock_(clock), cleaner_(std::make_unique<Cleaner>(settings_, clock)) {}

RotatingWriter::~RotatingWriter() { cleaner_.reset(); }

base::Result<size_t> RotatingWriter::Write(std::string_view data) {
  base::MutexLock lock(mu_);
  auto len = static_cast<int64_t>(data.size());
  // Checked before opening, so a refused write creates no file. It also ensures that whatever
  // passes fits into an empty file after a rotation.
  if (len > settings_.maxSize) {
    return base::Failf("write length {} exceeds maximum file size {}", len, settings_.maxSize);
  }
  // Opening may already rotate; size_ is then 0 and the check below does not rotate a second time.
  if (!fd_.valid()) {
    if (auto r = openExistingOrNew(data.size()); !r) return base::Fail(r.error());
  }
  // The file may reach maxSize exactly: at 5242880, a file of 5242878 bytes takes 2 more, while 3
  // more rotate it first.
  if (size_ + len > settings_.maxSize) {
    if (auto r = rotate(); !r) return base::Fail(r.error());
  }
  auto r = base::WriteAll(fd_.get(), data);
  if (!r) {
    // Some bytes may have gone out; the size is re-read when the file is reopened.
    fd_.reset();
    return base::Fail(base::Error("failed to write log file " + settings_.filename, r.error()));
  }
  size_ += len;
  return data.size();
}

void RotatingWriter::Close() {
  base::MutexLock lock(mu_);
  fd_.reset();
}

void RotatingWriter::WaitForCleanup() { cleaner_->WaitIdle(); }

base::Result<void> RotatingWriter::openExistingOrNew(size_t writeLen) {
  // Asked for at each opening, so files left by an earlier run are tidied even if this one never
  // rotates.
  cleaner_->Request();
  struct stat st;
  if (::stat(settings_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::Fail(errnoError("error getting log file info " + settings_.filename));
  }
  // size_ is not known yet, so the size on disk decides.
  if (st.st_size + static_cast<int64_t>(writeLen) > settings_.maxSize) return rotate();
  base::UniqueFd fd(::open(settings_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) {
    // An existing file we cannot append to is moved aside like a full one.
    return openNew();
  }
  fd_ = std::move(fd);
  size_ = st.st_size;
  return {};
}

std::string RotatingWriter::rotatedName(base::TimePoint t) const {
  auto [prefix, ext] = prefixAndExt(settings_.filename);
  return dirOf(settings_.filename) + "/" + prefix + FormatRotationTime(t) + ext;
}

base::Result<void> RotatingWriter::openNew() {
  if (auto r = mkdirAll(dirOf(settings_.filename)); !r) return r;

  struct stat old;
  bool replacing = ::stat(settings_.filename.c_str(), &old) == 0;
  if (replacing) {
    // Two rotations within one millisecond must not overwrite the earlier
    // rotated file, so the later one takes the next free millisecond.
    base::TimePoint t = clock_.Now();
    std::string target = rotatedName(t);
    auto taken = [](const std::string& p) {
      struct stat st;
      // The cleaner may already have compressed the earlier file, so the .gz form counts as taken
      // too.
      return ::stat(p.c_str(), &st) == 0 || ::stat((p + std::string(kCompressSuffix)).c_str(), &st) == 0;
    };
    while (taken(target)) {
      t += std::chrono::milliseconds(1);
      target = rotatedName(t);
    }
    if (::rename(settings_.filename.c_str(), target.c_str()) != 0) {
      return base::Fail(errnoError("can't rename log file " + settings_.filename));
    }
  }

  mode_t mode = replacing ? (old.st_mode & 07777) : kFileMode;
  base::UniqueFd fd(::open(settings_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return base::Fail(errnoError("can't open new logfile " + settings_.filename));
  if (replacing) {
    // The new file takes the rotated file's mode exactly (not filtered by the
    // umask) and its owner. When the owner cannot be given away the file stays
    // ours: losing log lines would be worse.
    (void)::fchmod(fd.get(), mode);
    (void)::fchown(fd.get(), old.st_uid, old.st_gid);
  }
  fd_ = std::move(fd);
  size_ = 0;
  return {};
}

base::Result<void> RotatingWriter::rotate() {
  // Closed first, so if openNew fails the next Write finds no open file and starts again from
  // opening.
  fd_.reset();
  if (auto r = openNew(); !r) return r;
  // Comes after the rename, so the clean-up it starts can see the file just moved aside.
  cleaner_->Request();
  return {};
}

}  // namespace telvar::logger
