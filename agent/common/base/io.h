// A byte stream read in chunks, for bodies that must never be held whole in
// memory (object downloads).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/base/error.h"
#include "agent/common/base/unique_fd.h"

namespace telvar::base {

// Takes the chunks of a stream in order; an error ends the streaming.
using Sink = std::function<Result<void>(std::string_view chunk)>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means end of stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Hands the rest of the stream to sink until its end, and returns the first
  // error of either side. A stream that receives into buffers of its own
  // hands those over directly rather than copying them through Read.
  virtual Result<void> WriteTo(const Sink& sink);
  // Releases the stream early; reading after Close fails.
  virtual void Close() {}
};

// A stream over an in-memory text (tests and small bodies).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A stream over a descriptor it owns. Errors read "read <what>: <system
// text>".
class FdReader : public Reader {
 public:
  FdReader(UniqueFd fd, std::string what) : fd_(std::move(fd)), what_(std::move(what)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string what_;
};

// Writes all of data to fd, retrying short writes and interrupted calls.
// Errors read "<what>: <system text>".
Result<void> WriteAll(int fd, std::string_view data, const std::string& what = "write");

// Reads the whole stream (for bodies known to be small).
Result<std::string> ReadAll(Reader& r);

// Reads a stream one line at a time with a bound on the length of a line,
// so outside input never grows a buffer without limit. Lines come without
// their line end and one carriage return before it; a last line without a
// line end comes too.
class LineReader {
 public:
  // Whether the line end counts towards the bound. When it does, a last line
  // without one may use the whole bound.
  enum class LineEnd { counted, notCounted };

  // Reads source to its end. what names the stream in errors.
  LineReader(std::unique_ptr<Reader> source, size_t maxLine, LineEnd lineEnd, std::string what = "");
  // The same over a descriptor, which it takes over and closes.
  LineReader(int fd, size_t maxLine, LineEnd lineEnd, std::string what = "");
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; nullopt at the end. Errors read "read <what>: <system
  // text>" for a failed read and "read <what>: line longer than <maxLine>
  // bytes" for a line over the bound (then TooLong() is true); "read: ..."
  // when what is empty.
  Result<std::optional<std::string>> Next();
  bool TooLong() const { return tooLong_; }

 private:
  Error tooLongError();

  std::unique_ptr<Reader> source_;
  size_t maxLine_;
  LineEnd lineEnd_;
  std::string errorPrefix_;  // "read <what>"
  std::string buf_;
  bool eof_ = false;
  bool tooLong_ = false;
};

// Reads a whole file; errors carry errno ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);
// Writes a whole file (created or truncated) with the given permission bits.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace telvar::base
