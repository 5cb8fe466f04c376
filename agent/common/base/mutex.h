// A mutex, its scoped lock and a condition variable that the thread-safety
// analysis understands (the standard library's carry no annotations). Members
// a mutex guards say so with TELVAR_GUARDED_BY.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/common/base/thread_annotations.h"

namespace telvar::base {

class TELVAR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TELVAR_ACQUIRE() { mu_.lock(); }
  void unlock() TELVAR_RELEASE() { mu_.unlock(); }
  bool try_lock() TELVAR_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from construction to destruction; Unlock and Lock let go of it
// and take it again in between.
class TELVAR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TELVAR_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TELVAR_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() TELVAR_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() TELVAR_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits are written as loops over the condition in the caller
// (while (!ready_) cv_.Wait(mu_);), where the analysis sees the lock held.
class CondVar {
 public:
  void Wait(Mutex& mu) TELVAR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once the deadline has passed.
  template <class Clock, class D>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, D>& deadline) TELVAR_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool inTime = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return inTime;
  }
  template <class R, class P>
  bool WaitFor(Mutex& mu, const std::chrono::duration<R, P>& d) TELVAR_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace telvar::base
