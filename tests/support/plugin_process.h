// A plugin process under test, as a host would run it: its environment set,
// its standard output read up to the handshake line, its standard error
// collected, and its end awaited with a bound.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telvar::testsupport {

class PluginProcess {
 public:
  // argv[0] is the program path. env entries "NAME=value" replace or add to
  // the inherited environment; unsetNames are removed from it.
  PluginProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::vector<std::string>& unsetNames = {});
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of standard output without its line end; nullopt when
  // standard output ends first or nothing comes within the bound.
  std::optional<std::string> HandshakeLine(int timeoutSeconds = 20);
  // The exit status; -1 when a signal ended it or it outlived the bound (it
  // is killed then).
  int Wait(int timeoutSeconds = 20);
  // True while the process has not ended.
  bool Running();

  // Everything read so far; complete once Wait has returned.
  std::string Stdout();
  std::string Stderr();

 private:
  void drain(int fd, std::string& into, bool& closed);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outClosed_ = false, errClosed_ = false;
  std::thread outReader_, errReader_;
};

}  // namespace telvar::testsupport
