#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"

namespace logger {
namespace {

// Appends to one file, opened at the first write and again after Close.
class AppendWriter : public FileWriter {
 public:
  explicit AppendWriter(std::string path) : path_(std::move(path)) {}
  ~AppendWriter() override { Close(); }

  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      std::string dir = path_.substr(0, path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/'));
      if (!dir.empty()) ::mkdir(dir.c_str(), 0744);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd_ < 0) return base::Fail(base::ErrnoError("open " + path_, errno));
    }
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return base::Fail(base::ErrnoError("write " + path_, errno));
    return static_cast<size_t>(n);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace

void SetupLogger(const std::string& path) {
  std::string expanded = base::ExpandEnv(path);
  LOGF("logFilepath: {}, expanded: {}", path, expanded);
  SetFileWriter(std::make_shared<AppendWriter>(expanded));
  SetSink(Sink::File);
  LOGF("logFilepath: {}, expanded: {}", path, expanded);
}

void CloseLogger() {
  if (auto w = CurrentFileWriter()) w->Close();
}

}  // namespace logger
