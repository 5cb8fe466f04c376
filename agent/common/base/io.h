// A byte stream read in chunks, for bodies that must never be held whole in
// memory (object downloads).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/common/base/error.h"

namespace base {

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

// Writes all of data to fd, retrying short writes and interrupted calls.
// Errors read "<what>: <system text>".
Result<void> WriteAll(int fd, std::string_view data, const std::string& what = "write");

// Reads the whole stream (for bodies known to be small).
Result<std::string> ReadAll(Reader& r);

// Reads a whole file; errors carry errno ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::string& path);
// Writes a whole file (created or truncated) with the given permission bits.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace base
