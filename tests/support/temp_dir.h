// A temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <string>

namespace telvar::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string File(const std::string& name) const;
  // Writes text to path()/name (folders created) and returns the path.
  std::string Write(const std::string& name, const std::string& text) const;
  // The text of path()/name, or "" when it cannot be read.
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace telvar::testsupport
