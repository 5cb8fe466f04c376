// A file system held in memory, for tests and fuzz targets that read and
// write files without touching the disk. It answers like the machine's: the
// same error texts and errno values for a missing file, a folder read as a
// file, a file in the way of a folder. Not modelled: links, permissions,
// owners and times. Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/base/file_system.h"

namespace telvar::testsupport {

class MemoryFileSystem : public base::FileSystem {
 public:
  // Starts with the folders "/" and TempDir().
  explicit MemoryFileSystem(std::string tempDir = "/tmp");

  base::Result<base::FileInfo> Stat(const std::string& path) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) override;
  base::Result<std::unique_ptr<base::Reader>> OpenForRead(const std::string& path) override;
  base::Result<std::unique_ptr<base::WritableFile>> OpenForWrite(const std::string& path, unsigned mode) override;
  base::Result<void> Rename(const std::string& from, const std::string& to) override;
  base::Result<void> Remove(const std::string& path) override;
  base::Result<void> MakeDirectories(const std::string& path, unsigned mode) override;
  base::Result<void> RemoveAll(const std::string& path) override;
  std::string TempDir() override { return tempDir_; }
  base::Result<std::string> MakeTempDirectory(const std::string& dir, const std::string& prefix) override;

  // Test set-up: writes text to path, making its folders first, and returns
  // the path.
  std::string Put(const std::string& path, std::string_view text, unsigned mode = 0644);
  // The text of a file, or "" when there is none.
  std::string Get(const std::string& path);

 private:
  // A file or folder. A file's node is shared with the streams open on it,
  // so a writer keeps writing to a file that was renamed, as on a disk.
  struct Node {
    bool isDirectory = false;
    unsigned mode = 0;
    std::string data;
  };
  using NodePtr = std::shared_ptr<Node>;
  class Writer;

  // Locked by the caller.
  base::Result<NodePtr> find(const std::string& op, const std::string& path);
  std::optional<base::Error> checkParent(const std::string& op, const std::string& path);
  base::Result<NodePtr> createFile(const std::string& op, const std::string& path, unsigned mode);
  bool hasChildren(const std::string& path) const;

  std::mutex mu_;
  std::map<std::string, NodePtr> nodes_;  // by normalized path
  const std::string tempDir_;
  unsigned tempCount_ = 0;
};

}  // namespace telvar::testsupport
