// The file-system seam: the few operations the program performs on files and
// folders. Production uses SystemFileSystem(); a test derives from
// FileSystemWrapper and overrides only the calls it wants to fail or observe.
// Errors carry errno, so IsNotExist() tells a missing file from other faults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/io.h"

namespace telvar::base {

struct FileInfo {
  bool isDirectory = false;
  bool isRegular = false;
  uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  TimePoint modified;
};

// A file open for writing. Close reports the last write error; a file
// dropped without Close is closed quietly.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Result<void> Append(std::string_view data) = 0;
  virtual Result<void> Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Follows symbolic links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates or truncates; mode applies to a file that did not exist.
  virtual Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) = 0;
  virtual Result<std::unique_ptr<Reader>> OpenForRead(const std::string& path) = 0;
  // Creates or truncates, like WriteFile.
  virtual Result<std::unique_ptr<WritableFile>> OpenForWrite(const std::string& path, unsigned mode) = 0;
  // Replaces to atomically when both are on one file system.
  virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty folder.
  virtual Result<void> Remove(const std::string& path) = 0;
  // Creates path and any missing parents; an existing folder is not an error.
  virtual Result<void> MakeDirectories(const std::string& path, unsigned mode) = 0;
  // Removes path and everything under it; a missing path is not an error.
  virtual Result<void> RemoveAll(const std::string& path) = 0;
  // $TMPDIR when set and not empty, else "/tmp"; read at each call because
  // the plugin points TMPDIR at its own folder after start-up.
  virtual std::string TempDir() = 0;
  // A new folder in dir, for its owner only, named prefix plus six random
  // characters.
  virtual Result<std::string> MakeTempDirectory(const std::string& dir, const std::string& prefix) = 0;

  bool Exists(const std::string& path) { return Stat(path).has_value(); }
};

// The machine's file system.
FileSystem& SystemFileSystem();

// Forwards every call to another file system.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  Result<FileInfo> Stat(const std::string& path) override { return target_.Stat(path); }
  Result<std::string> ReadFile(const std::string& path) override { return target_.ReadFile(path); }
  Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) override {
    return target_.WriteFile(path, data, mode);
  }
  Result<std::unique_ptr<Reader>> OpenForRead(const std::string& path) override { return target_.OpenForRead(path); }
  Result<std::unique_ptr<WritableFile>> OpenForWrite(const std::string& path, unsigned mode) override {
    return target_.OpenForWrite(path, mode);
  }
  Result<void> Rename(const std::string& from, const std::string& to) override { return target_.Rename(from, to); }
  Result<void> Remove(const std::string& path) override { return target_.Remove(path); }
  Result<void> MakeDirectories(const std::string& path, unsigned mode) override {
    return target_.MakeDirectories(path, mode);
  }
  Result<void> RemoveAll(const std::string& path) override { return target_.RemoveAll(path); }
  std::string TempDir() override { return target_.TempDir(); }
  Result<std::string> MakeTempDirectory(const std::string& dir, const std::string& prefix) override {
    return target_.MakeTempDirectory(dir, prefix);
  }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

}  // namespace telvar::base
