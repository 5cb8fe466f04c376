#include "agent/common/libc_compat/libc_compat.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
extern char __libc_single_threaded;
uint32_t arc4random(void);
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
}

namespace {

// Exported, a definition would stand in for the C library's own wherever the
// name is looked up, the definition's own lookup of the older version
// included: pow would call itself for ever.
TEST(LibcCompatTest, DefinitionsStayInsideTheExecutable) {
  Dl_info executable{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&telvar_compat_random_bytes), &executable), 0);
  for (const char* name : {"pow", "log", "log2", "arc4random", "pthread_cond_clockwait", "__libc_single_threaded"}) {
    void* found = dlsym(RTLD_DEFAULT, name);
    Dl_info info{};
    if (found != nullptr && dladdr(found, &info) != 0) {
      EXPECT_NE(info.dli_fbase, executable.dli_fbase) << name << " is exported by the executable";
    }
  }
}

// The C++ runtime drops atomic reference counts while this reads non-zero:
// with threads about that would be a data race on every shared_ptr.
TEST(LibcCompatTest, NeverClaimsASingleThread) {
  std::thread other([] {});
  EXPECT_EQ(__libc_single_threaded, 0);
  other.join();
  EXPECT_EQ(__libc_single_threaded, 0);
}

TEST(LibcCompatTest, RandomBytesFillTheWholeBuffer) {
  // 4 KiB of zeros from a working source has probability 2^-32768.
  std::string buf(4096, '\0');
  telvar_compat_random_bytes(buf.data(), buf.size());
  EXPECT_NE(buf.find_first_not_of('\0', buf.size() - 16), std::string::npos) << "the tail was not filled";
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; i++) seen.insert(arc4random());
  EXPECT_GT(seen.size(), 60u);
}

timespec after(clockid_t clock, std::chrono::milliseconds d) {
  timespec t;
  clock_gettime(clock, &t);
  long long ns = t.tv_nsec + std::chrono::nanoseconds(d).count();
  t.tv_sec += ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  return t;
}

struct Waiter {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool ready = false;
};

using Clockwait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

// Both the definition the executable carries (the C library's own where it
// has one) and the fallback for older ones.
class ClockwaitTest : public testing::TestWithParam<Clockwait> {};

TEST_P(ClockwaitTest, TimesOutAtTheDeadlineOfEitherClock) {
  for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
    Waiter w;
    auto start = std::chrono::steady_clock::now();
    timespec deadline = after(clock, std::chrono::milliseconds(30));
    pthread_mutex_lock(&w.mu);
    int rc;
    do {
      rc = GetParam()(&w.cond, &w.mu, clock, &deadline);
    } while (rc == 0);
    pthread_mutex_unlock(&w.mu);
    EXPECT_EQ(rc, ETIMEDOUT) << "clock " << clock;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29)) << "clock " << clock;
  }
}

TEST_P(ClockwaitTest, WakesWhenSignalledAndHoldsTheMutexAgain) {
  Waiter w;
  bool waiting = false;
  std::thread signaller([&] {
    // The waiter holds the mutex from saying it waits until the wait lets
    // it go: seen here, the wait has released it.
    for (;;) {
      pthread_mutex_lock(&w.mu);
      if (waiting) break;
      pthread_mutex_unlock(&w.mu);
      std::this_thread::yield();
    }
    w.ready = true;
    pthread_cond_signal(&w.cond);
    pthread_mutex_unlock(&w.mu);
  });
  timespec deadline = after(CLOCK_MONOTONIC, std::chrono::seconds(5));
  pthread_mutex_lock(&w.mu);
  waiting = true;
  int rc = 0;
  while (!w.ready && rc == 0) rc = GetParam()(&w.cond, &w.mu, CLOCK_MONOTONIC, &deadline);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(w.ready);
  EXPECT_EQ(pthread_mutex_trylock(&w.mu), EBUSY);  // still ours
  pthread_mutex_unlock(&w.mu);
  signaller.join();
}

TEST_P(ClockwaitTest, RefusesOtherClocks) {
  Waiter w;
  timespec deadline = after(CLOCK_MONOTONIC, std::chrono::milliseconds(1));
  pthread_mutex_lock(&w.mu);
  EXPECT_EQ(GetParam()(&w.cond, &w.mu, CLOCK_PROCESS_CPUTIME_ID, &deadline), EINVAL);
  pthread_mutex_unlock(&w.mu);
}

INSTANTIATE_TEST_SUITE_P(Definitions, ClockwaitTest,
                         testing::Values(&pthread_cond_clockwait, &telvar_compat_cond_clockwait_fallback));

// The old versions the math functions are bound to give the same values and
// the same errors.
TEST(LibcCompatTest, MathThroughTheOldVersions) {
  // volatile: the compiler would otherwise work the constants out itself.
  volatile double two = 2.0, ten = 10.0, e = M_E, eight = 8.0, minusOne = -1.0, zero = 0.0;
  struct Case {
    const char* what;
    double got, want;
  };
  for (const Case& c : {
           Case{"pow(2, 0.5)", std::pow(two, 0.5), std::sqrt(2.0)},
           Case{"pow(10, -2)", std::pow(ten, -2.0), 0.01},
           Case{"log(e)", std::log(e), 1.0},
           Case{"log2(8)", std::log2(eight), 3.0},
       }) {
    EXPECT_DOUBLE_EQ(c.got, c.want) << c.what;
  }
  errno = 0;
  EXPECT_TRUE(std::isnan(std::pow(minusOne, 0.5)));
  EXPECT_EQ(errno, EDOM);
  errno = 0;
  EXPECT_TRUE(std::isinf(std::log(zero)));
  EXPECT_EQ(errno, ERANGE);
}

}  // namespace
