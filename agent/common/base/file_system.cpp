/*
 * Carries out the file operations with POSIX calls and, for removing trees, std::filesystem,
 * turning system failures into Errors that hold the errno value. The open calls put the new
 * descriptor into a UniqueFd at once and move it into the reader or writer they return, so the
 * caller's object owns it. PosixFileSystem has no fields, and SystemFileSystem hands out one
 * instance of it for the whole process.
 */
#include "agent/common/base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace telvar::base {
namespace {

class FdWriter : public WritableFile {
 public:
  FdWriter(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<void> Append(std::string_view data) override {
    // This error carries no errno, unlike one made from a failed system call.
    if (!fd_.valid()) return Fail("write " + path_ + ": file already closed");
    return WriteAll(fd_.get(), data, "write " + path_);
  }
  Result<void> Close() override { return fd_.Close(path_); }

 private:
  UniqueFd fd_;
  std::string path_;
};

class PosixFileSystem : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
    FileInfo info;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    // Drops the file type bits and keeps the permissions with set-user-ID, set-group-ID and
    // sticky: 0100644 gives 0644.
    info.mode = st.st_mode & 07777;
    info.modified = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
  }

  // Without base:: the name would find this method, which would call itself without end.
  Result<std::string> ReadFile(const std::string& path) override { return base::ReadFile(path); }

  Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) override {
    return base::WriteFile(path, data, mode);
  }

  Result<std::unique_ptr<Reader>> OpenForRead(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Fail(ErrnoError("open " + path, errno));
    return std::unique_ptr<Reader>(std::make_unique<FdReader>(std::move(fd), path));
  }

  Result<std::unique_ptr<WritableFile>> OpenForWrite(const std::string& path, unsigned mode) override {
    // The kernel applies mode, less the umask, just when it creates the file; an existing one
    // keeps its permissions but loses its contents.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) return Fail(ErrnoError("open " + path, errno));
    return std::unique_ptr<WritableFile>(std::make_unique<FdWriter>(std::move(fd), path));
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename " + from + " " + to, errno));
    return {};
  }

  Result<void> Remove(const std::string& path) override {
    if (::remove(path.c_str()) != 0) return Fail(ErrnoError("remove " + path, errno));
    return {};
  }

  Result<void> MakeDirectories(const std::string& path, unsigned mode) override {
    // Each prefix in turn, like mkdir -p.
    for (size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
      std::string prefix = path.substr(0, cut);
      if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0) {
        if (errno != EEXIST) return Fail(ErrnoError("mkdir " + prefix, errno));
        // Something already there: the error names it when it is no folder.
        struct stat st {};
        // stat follows links, so a link to a folder passes.
        if (::stat(prefix.c_str(), &st) != 0) return Fail(ErrnoError("mkdir " + prefix, errno));
        if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir " + prefix, ENOTDIR));
      }
      if (cut == std::string::npos) break;
    }
    return {};
  }

  Result<void> RemoveAll(const std::string& path) override {
    // With an error code argument remove_all reports a failure through err instead of throwing.
    std::error_code err;
    std::filesystem::remove_all(path, err);
    if (err) return Fail(ErrnoError("remove " + path, err.value()));
    return {};
  }

  std::string TempDir() override {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
  }

  Result<std::string> MakeTempDirectory(const std::string& dir, const std::string& prefix) override {
    // mkdtemp overwrites the six X in place, so pattern holds the real name afterwards.
    std::string pattern = dir + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + pattern, errno));
    return pattern;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static FileSystem* files = new PosixFileSystem();  // used by detached tasks, never destroyed
  return *files;
}

}  // namespace telvar::base
