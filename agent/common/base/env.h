// The operating-system seams handed to every module that runs commands,
// sleeps, touches files or draws random numbers, with the deployment
// settings read at start-up. The process entry builds the real one once
// (SystemEnv); a test sets each seam to a fake, or to the real one on purpose.
#pragma once

#include "agent/common/base/clock.h"
#include "agent/common/base/file_system.h"
#include "agent/common/base/paths.h"
#include "agent/common/base/process.h"
#include "agent/common/base/random.h"
#include "agent/common/base/settings.h"

namespace telvar::base {

// Ends the process saying which seam was used before it was set.
[[noreturn]] void UnsetSeam(const char* name);

// One seam of an Env: a pointer to the implementation in use, empty until it
// is set. Using an empty one ends the process loudly instead of falling
// through to the real machine.
template <typename T>
class Seam {
 public:
  explicit Seam(const char* name) : name_(name) {}
  Seam& operator=(T* impl) {
    impl_ = impl;
    return *this;
  }

  T& operator*() const {
    if (impl_ == nullptr) UnsetSeam(name_);
    return *impl_;
  }
  T* operator->() const { return &**this; }

 private:
  const char* name_;
  T* impl_ = nullptr;
};

struct Env {
  Seam<Clock> clock{"clock"};
  Seam<ProcessRunner> runner{"runner"};
  Seam<FileSystem> files{"files"};
  Seam<Random> random{"random"};
  // The paths as systems usually lay them out, and no settings.
  Paths paths;
  Settings settings;
};

// The real machine: its clock, processes, files and random source, the
// programs where this system keeps them and the settings read at start-up.
Env SystemEnv();

}  // namespace telvar::base
