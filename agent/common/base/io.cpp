/*
 * Reads and writes byte streams over memory and file descriptors, and builds whole-file helpers on
 * them. Data is pulled through Reader::Read, where a count of 0 marks the end; the loops on top of
 * it use chunks of fixed size and stop at the first error. LineReader gathers such chunks in buf_
 * and cuts lines off its front.
 */
#include "agent/common/base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace telvar::base {

// pos_ never passes the size, so the subtraction can't wrap. At the end k is 0, which callers take
// as the end of the stream.
Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<void> Reader::WriteTo(const Sink& sink) {
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    // The view points into buf, which the next round overwrites, so a sink must copy what it wants
    // to keep.
    if (auto r = sink(std::string_view(buf.data(), *n)); !r) return r;
  }
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  if (!fd_.valid()) return Fail("read " + what_ + ": file already closed");
  while (true) {
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(ErrnoError("read " + what_, errno));
  }
}

LineReader::LineReader(std::unique_ptr<Reader> source, size_t maxLine, LineEnd lineEnd, std::string what)
    : source_(std::move(source)),
      maxLine_(maxLine),
      lineEnd_(lineEnd),
      errorPrefix_(what.empty() ? "read" : "read " + what) {}

LineReader::LineReader(int fd, size_t maxLine, LineEnd lineEnd, std::string what)
    : LineReader(std::make_unique<FdReader>(UniqueFd(fd), what), maxLine, lineEnd, what) {}

// buf_ stays as it is, so later calls to Next fail in the same way.
Error LineReader::tooLongError() {
  tooLong_ = true;
  return Error(fmt::format("{}: line longer than {} bytes", errorPrefix_, maxLine_));
}

Result<std::optional<std::string>> LineReader::Next() {
  auto take = [](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  // With a bound of 4, counted accepts "abc\n" (3 + 1) and notCounted accepts "abcd\n".
  const size_t endBytes = lineEnd_ == LineEnd::counted ? 1 : 0;
  while (true) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      // Checked here too, as the line end may arrive in the same read.
      if (nl + endBytes > maxLine_) return Fail(tooLongError());
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return take(std::move(line));
    }
    // Exactly maxLine_ bytes may still be a whole last line, so only more is an error. As reading
    // goes on only below this check, buf_ never exceeds maxLine_ plus one chunk.
    if (buf_.size() > maxLine_) return Fail(tooLongError());
    if (eof_) {
      if (buf_.empty()) return std::nullopt;
      // Empties buf_, so the next call returns nullopt.
      return take(std::exchange(buf_, std::string()));
    }
    char chunk[16384];
    auto n = source_->Read(chunk, sizeof(chunk));
    if (!n) {
      // A failed system call is named after this stream, whatever the
      // source calls itself.
      if (int errnum = n.error().errnum(); errnum != 0) return Fail(ErrnoError(errorPrefix_, errnum));
      return Fail(n.error());
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = r.Read(buf, sizeof(buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open " + path, errno));
  FdReader reader(std::move(fd), path);
  return ReadAll(reader);
}

Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(ErrnoError("open " + path, errno));
  if (auto w = WriteAll(fd.get(), data, "write " + path); !w) return w;
  // The result of Close counts, as some file systems report a failed write only there.
  return fd.Close(path);
}

}  // namespace telvar::base
