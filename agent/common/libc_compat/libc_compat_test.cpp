/*
 * Checks the compatibility definitions from two sides: under the C library names the executable's
 * own code calls, and as the fallback functions called directly. Tests of the parameterised
 * fixture run once with the switch off and once with it on, so the same expectations hold for both
 * paths. The switch is state of the whole process, which the fixture sets before a test and clears
 * after it. Checks that change the process for good, by a system call filter or by exiting, run in
 * a death-test child that reports through its exit status.
 */
#include "agent/common/libc_compat/libc_compat.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/emulator.h"
#include "tests/support/old_kernel_filter.h"

extern "C" {
// Declared by hand, as the headers of an older C library have none of them. C linkage keeps the
// names unmangled, so these references bind to the definitions linked into the executable.
extern char __libc_single_threaded;
uint32_t arc4random(void);
int getentropy(void*, size_t);
int fcntl64(int, int, ...);
int renameat2(int, const char*, int, const char*, unsigned int);
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_mutex_clocklock(pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockrdlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockwrlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
int __cxa_thread_atexit_impl(void (*)(void*), void*, void*);
// Its address identifies the module an object belongs to; the destructor tests pass it on as the
// third argument.
extern void* __dso_handle;
extern char** environ;
}

namespace {

// The definitions, the C library's own where this one has it, and then every
// one of them with its fallback forced: each test of a definition runs both.
class Fallbacks : public testing::TestWithParam<bool> {
 protected:
  // Passing false stores 0, not the initial -1, so from here on the environment is no longer
  // asked: the "Own" mode stays that even when TELVAR_LIBC_COMPAT=fallback is set.
  void SetUp() override { telvar_compat_force_fallbacks(GetParam()); }
  // Leaves later tests on the C library's own functions. Pointers already looked up stay in their
  // slots; forcing only bypasses them.
  void TearDown() override { telvar_compat_force_fallbacks(0); }
};

std::string ModeName(const testing::TestParamInfo<bool>& info) { return info.param ? "Forced" : "Own"; }

// Exported, a definition would stand in for the C library's own wherever the
// name is looked up, the definition's own look-up of it included: it would
// call itself for ever.
TEST(LibcCompatTest, DefinitionsStayInsideTheExecutable) {
  // The load address of the module holding a function that is certainly the executable's own; a
  // definition found at the same base below would be an exported one.
  Dl_info executable{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&telvar_compat_random_bytes), &executable), 0);
  for (const char* name : {"getentropy", "arc4random", "fcntl64", "renameat2", "pthread_cond_clockwait",
                           "pthread_mutex_clocklock", "pthread_rwlock_clockrdlock", "pthread_rwlock_clockwrlock",
                           "__cxa_thread_atexit_impl", "__libc_single_threaded"}) {
    // RTLD_DEFAULT searches the executable before the C library, so an exported definition would
    // be the one found. NULL passes too: the name is not exported and this C library lacks it.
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
  // Checked with a second thread started and again after the join, when the process may be back to
  // one thread: the value must not follow the thread count.
  std::thread other([] {});
  EXPECT_EQ(__libc_single_threaded, 0);
  other.join();
  EXPECT_EQ(__libc_single_threaded, 0);
}

// The executable keeps its own copy of environ, which the C library must write
// through its own name for it (__environ): the link stubs keep the names of
// one variable one symbol.
TEST(LibcCompatTest, TheEnvironmentSeenIsTheOneTheCLibraryWrites) {
  ASSERT_EQ(setenv("TELVAR_COMPAT_PROBE", "seen", 1), 0);
  bool seen = false;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) seen |= std::string(*e) == "TELVAR_COMPAT_PROBE=seen";
  unsetenv("TELVAR_COMPAT_PROBE");
  EXPECT_TRUE(seen);
}

// Looks only at the last 16 bytes, from offset 240 of a 256-byte buffer, so a source that stops
// short of them is noticed. The buffer must hold at least 16 bytes: with fewer the unsigned
// subtraction wraps round and the answer is false.
bool Filled(const std::string& buf) {
  // 16 zero bytes from a working source have probability 2^-128.
  return buf.find_first_not_of('\0', buf.size() - 16) != std::string::npos;
}

TEST_P(Fallbacks, RandomnessFillsTheWholeBufferAndKeepsTheLimit) {
  std::string buf(256, '\0');
  ASSERT_EQ(getentropy(buf.data(), buf.size()), 0) << strerror(errno);
  EXPECT_TRUE(Filled(buf));
  // One byte over the limit. In the "Own" mode the definition hands EIO straight back, since only
  // ENOSYS and EPERM send it to the fallback, which has the same limit.
  std::string big(257, '\0');
  errno = 0;
  EXPECT_EQ(getentropy(big.data(), big.size()), -1);
  EXPECT_EQ(errno, EIO);

  // No limit of 256 applies here: 4096 bytes are fetched as 16 chunks of 256.
  std::string bytes(4096, '\0');
  telvar_compat_random_bytes(bytes.data(), bytes.size());
  EXPECT_TRUE(Filled(bytes));
  std::string urandom(64, '\0');
  ASSERT_EQ(telvar_compat_urandom(urandom.data(), urandom.size()), 0);
  EXPECT_TRUE(Filled(urandom));
  // 64 draws make 2016 pairs, so even one repeat among 32-bit values has a chance of about 1 in 2
  // million; the bound still allows three.
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; i++) seen.insert(arc4random());
  EXPECT_GT(seen.size(), 60u);
}

TEST(LibcCompatTest, Fcntl64IsFcntl) {
  // Opened without O_CLOEXEC, so the descriptor flags start at 0 and the change made through
  // F_SETFD shows.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl64(fd, F_GETFD), 0);
  EXPECT_EQ(fcntl64(fd, F_SETFD, FD_CLOEXEC), 0);
  EXPECT_EQ(fcntl64(fd, F_GETFD), FD_CLOEXEC);
  // The result is the lowest free descriptor not below the argument, so 100 or more proves that
  // the third argument arrived.
  int dup = fcntl64(fd, F_DUPFD_CLOEXEC, 100);
  EXPECT_GE(dup, 100);
  close(dup);
  close(fd);
}

// A fresh directory for each instance. The destructor knows only the names "a" and "b"; a file of
// another name would keep rmdir from removing the directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/libc-compat-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // Unlinking a name that is not there just fails, so this serves whether or not the rename took
    // place.
    for (const char* name : {"a", "b"}) unlink(Path(name).c_str());
    rmdir(path_.c_str());
  }
  std::string Path(const char* name) const { return path_ + "/" + name; }
  void Write(const char* name, const std::string& text) const {
    FILE* f = fopen(Path(name).c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }
  // A file that does not exist reads as empty text, which CheckRename relies on for a target that
  // was never made.
  std::string Read(const char* name) const {
    std::string text;
    if (FILE* f = fopen(Path(name).c_str(), "r")) {
      for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
      fclose(f);
    }
    return text;
  }
  bool Exists(const char* name) const { return access(Path(name).c_str(), F_OK) == 0; }

 private:
  std::string path_;
};

using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);

// Both the definition (in either mode) and the fallback itself.
void CheckRename(Renameat2 rename2) {
  struct Case {
    const char* what;
    bool targetExists;
    unsigned flags;
    int wantErrno;  // 0: renamed
  };
  // Bit 20 is neither 0 nor RENAME_NOREPLACE, so the fallback answers EINVAL itself. The
  // definition takes EINVAL as a reason to fall back only for RENAME_NOREPLACE, so here it returns
  // the first answer.
  for (const Case& c : {
           Case{"plain rename onto a free name", false, 0, 0},
           Case{"plain rename replaces", true, 0, 0},
           Case{"no-replace onto a free name", false, RENAME_NOREPLACE, 0},
           Case{"no-replace refuses an existing name", true, RENAME_NOREPLACE, EEXIST},
           Case{"unknown flags", false, 1u << 20, EINVAL},
       }) {
    TempDir dir;
    dir.Write("a", "new");
    if (c.targetExists) dir.Write("b", "old");
    errno = 0;
    int rc = rename2(AT_FDCWD, dir.Path("a").c_str(), AT_FDCWD, dir.Path("b").c_str(), c.flags);
    if (c.wantErrno == 0) {
      EXPECT_EQ(rc, 0) << c.what << ": " << strerror(errno);
      // The no-replace fallback links the new name and then unlinks the old one; an "a" still
      // present would mean the second step did not happen.
      EXPECT_FALSE(dir.Exists("a")) << c.what;
      EXPECT_EQ(dir.Read("b"), "new") << c.what;
    } else {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_EQ(errno, c.wantErrno) << c.what;
      // A refused rename must leave both names as they were. In the fallback linkat fails before
      // anything is unlinked.
      EXPECT_EQ(dir.Read("a"), "new") << c.what;
      EXPECT_EQ(dir.Read("b"), c.targetExists ? "old" : "") << c.what;
    }
  }
}

TEST_P(Fallbacks, RenameKeepsEachFlagsMeaning) { CheckRename(&renameat2); }
TEST(LibcCompatTest, RenameFallbackKeepsEachFlagsMeaning) { CheckRename(&telvar_compat_renameat2_fallback); }

// On a kernel without the newer calls, the definitions still answer: the
// checks run in a child whose system calls after Linux 3.10 fail with ENOSYS.
TEST(LibcCompatTest, DefinitionsWorkWithoutTheNewerSystemCalls) {
  if (telvar::testsupport::UnderEmulator()) {
    GTEST_SKIP() << "qemu-user installs no seccomp filter for the program it runs (the filter would see its own "
                    "system calls): the older kernel cannot be played here";
  }
  // This style starts the test program anew for the child, and the filter goes in there: a seccomp
  // filter cannot be taken off again, so it must not reach the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unforced, a C library function that meets ENOSYS must pass on to the fallback; forced, the
  // fallback is entered at once. Both must end in the same answers.
  for (bool forced : {false, true}) {
    // Each step has an exit status of its own, 90 to 94, so a failure tells which one broke. The
    // getrandom probe comes before the definitions are tried: without it a filter that is not in
    // force would let them pass through the newer calls. The last two steps see RENAME_NOREPLACE
    // first refuse an existing "b" and then, with "b" gone, succeed.
    EXPECT_EXIT(
        {
          if (telvar::testsupport::InstallOldKernelFilter(false) != 0) _exit(90);
          telvar_compat_force_fallbacks(forced);
          if (syscall(SYS_getrandom, nullptr, 0, 0) != -1 || errno != ENOSYS) _exit(91);
          std::string buf(32, '\0');
          if (getentropy(buf.data(), buf.size()) != 0 || !Filled(buf)) _exit(92);
          (void)arc4random();
          TempDir dir;
          dir.Write("a", "x");
          dir.Write("b", "y");
          if (renameat2(AT_FDCWD, dir.Path("a").c_str(), AT_FDCWD, dir.Path("b").c_str(), RENAME_NOREPLACE) != -1 ||
              errno != EEXIST)
            _exit(93);
          unlink(dir.Path("b").c_str());
          if (renameat2(AT_FDCWD, dir.Path("a").c_str(), AT_FDCWD, dir.Path("b").c_str(), RENAME_NOREPLACE) != 0)
            _exit(94);
          _exit(0);
        },
        testing::ExitedWithCode(0), "")
        << (forced ? "fallbacks forced" : "the C library's own");
  }
}

// The deadline d from now on the given clock. Nanoseconds past a second are carried: 990000000
// plus 30 ms is 1020000000, so one second more and 20000000 left. Without the carry the timed
// calls would refuse the deadline with EINVAL.
timespec After(clockid_t clock, std::chrono::milliseconds d) {
  timespec t;
  clock_gettime(clock, &t);
  long long ns = t.tv_nsec + std::chrono::nanoseconds(d).count();
  t.tv_sec += ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  return t;
}

// What one wait needs; ready is read and written under mu.
struct Waiter {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool ready = false;
};

using Clockwait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

// The definition in either mode, and the fallback itself.
std::vector<Clockwait> Clockwaits() { return {&pthread_cond_clockwait, &telvar_compat_cond_clockwait_fallback}; }

TEST_P(Fallbacks, ClockwaitTimesOutAtTheDeadlineOfEitherClock) {
  for (Clockwait wait : Clockwaits()) {
    // The fallback treats the two differently: a real-time deadline goes straight to
    // pthread_cond_timedwait, a steady one is cut into slices.
    for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
      Waiter w;
      auto start = std::chrono::steady_clock::now();
      timespec deadline = After(clock, std::chrono::milliseconds(30));
      pthread_mutex_lock(&w.mu);
      int rc;
      // Nobody signals, so a return of 0 is a spurious wake-up or the end of a slice, and the wait
      // is taken up again with the same absolute deadline.
      do {
        rc = wait(&w.cond, &w.mu, clock, &deadline);
      } while (rc == 0);
      pthread_mutex_unlock(&w.mu);
      EXPECT_EQ(rc, ETIMEDOUT) << "clock " << clock;
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29)) << "clock " << clock;
    }
  }
}

TEST_P(Fallbacks, ClockwaitWakesWhenSignalledAndHoldsTheMutexAgain) {
  for (Clockwait wait : Clockwaits()) {
    Waiter w;
    bool waiting = false;
    std::thread signaller([&] {
      // The waiter holds the mutex from saying it waits until the wait lets
      // it go: seen here, the wait has released it.
      for (;;) {
        pthread_mutex_lock(&w.mu);
        // Leaves the loop with the mutex held; ready is set and the signal sent under it, and the
        // unlock after them releases it.
        if (waiting) break;
        pthread_mutex_unlock(&w.mu);
        std::this_thread::yield();
      }
      w.ready = true;
      pthread_cond_signal(&w.cond);
      pthread_mutex_unlock(&w.mu);
    });
    // Five seconds bound the test: a lost signal ends in a failed expectation and not in a hang.
    timespec deadline = After(CLOCK_MONOTONIC, std::chrono::seconds(5));
    pthread_mutex_lock(&w.mu);
    waiting = true;
    int rc = 0;
    while (!w.ready && rc == 0) rc = wait(&w.cond, &w.mu, CLOCK_MONOTONIC, &deadline);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(w.ready);
    // A default mutex answers EBUSY even to the thread that holds it, so this shows that the wait
    // came back with it locked.
    EXPECT_EQ(pthread_mutex_trylock(&w.mu), EBUSY);  // still ours
    pthread_mutex_unlock(&w.mu);
    signaller.join();
  }
}

// A steady-clock deadline further off than one slice of the fallback.
TEST(LibcCompatTest, ClockwaitFallbackWaitsOutALongDeadlineSliceBySlice) {
  Waiter w;
  auto start = std::chrono::steady_clock::now();
  // 1200 ms make a slice of 1000 ms, whose end is returned as 0, and one of about 200 ms, which
  // ends in ETIMEDOUT: two returns in all.
  timespec deadline = After(CLOCK_MONOTONIC, std::chrono::milliseconds(1200));
  pthread_mutex_lock(&w.mu);
  int rc;
  int wakeUps = 0;
  do {
    rc = telvar_compat_cond_clockwait_fallback(&w.cond, &w.mu, CLOCK_MONOTONIC, &deadline);
    wakeUps++;
  } while (rc == 0);
  pthread_mutex_unlock(&w.mu);
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1199));
  EXPECT_EQ(wakeUps, 2);
}

// Timed locks: held by another thread past the deadline, then released in
// time for a second try.
template <typename Lock>
void CheckTimedLock(Lock lock, const char* what) {
  for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> held = false, release = false;
    std::thread holder([&] {
      pthread_mutex_lock(&mu);
      held = true;
      while (!release) std::this_thread::yield();
      pthread_mutex_unlock(&mu);
    });
    while (!held) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    timespec deadline = After(clock, std::chrono::milliseconds(30));
    EXPECT_EQ(lock(&mu, clock, &deadline), ETIMEDOUT) << what << " clock " << clock;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29)) << what;
    // The holder may still have the mutex when the next call begins, so that call may have to wait
    // before it gets the lock.
    release = true;
    deadline = After(clock, std::chrono::seconds(5));
    EXPECT_EQ(lock(&mu, clock, &deadline), 0) << what;
    pthread_mutex_unlock(&mu);
    holder.join();
    // A clock that is neither of the two is refused although the mutex is free, and the lock is
    // not taken.
    EXPECT_EQ(lock(&mu, CLOCK_PROCESS_CPUTIME_ID, &deadline), EINVAL) << what;
  }
}

TEST_P(Fallbacks, MutexClocklockWaitsForTheDeadline) {
  // Under ThreadSanitizer the definition takes the sliced lock in both modes.
  CheckTimedLock(&pthread_mutex_clocklock, "definition");
  CheckTimedLock(&telvar_compat_mutex_clocklock_fallback, "fallback");
}

TEST_P(Fallbacks, RwlockClocklocksWaitForTheWriter) {
  using RwLock = int (*)(pthread_rwlock_t*, clockid_t, const struct timespec*);
  for (auto [what, rd, wr] : {
           std::tuple<const char*, RwLock, RwLock>{"definition", &pthread_rwlock_clockrdlock,
                                                   &pthread_rwlock_clockwrlock},
           {"fallback", &telvar_compat_rwlock_clockrdlock_fallback, &telvar_compat_rwlock_clockwrlock_fallback},
       }) {
    pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
    // A write lock keeps out readers and writers alike, so both timed calls must run out. They are
    // made from another thread because the owner's own attempt may be answered with EDEADLK at
    // once.
    ASSERT_EQ(pthread_rwlock_wrlock(&rw), 0);
    std::thread other([&] {
      timespec deadline = After(CLOCK_MONOTONIC, std::chrono::milliseconds(30));
      EXPECT_EQ(rd(&rw, CLOCK_MONOTONIC, &deadline), ETIMEDOUT) << what;
      // The first deadline has passed by now; the second call needs one of its own to wait for.
      deadline = After(CLOCK_MONOTONIC, std::chrono::milliseconds(30));
      EXPECT_EQ(wr(&rw, CLOCK_MONOTONIC, &deadline), ETIMEDOUT) << what;
    });
    other.join();
    pthread_rwlock_unlock(&rw);
    timespec deadline = After(CLOCK_MONOTONIC, std::chrono::seconds(5));
    EXPECT_EQ(rd(&rw, CLOCK_MONOTONIC, &deadline), 0) << what;
    // Released before the write lock is asked for, which would otherwise wait for this very
    // reader.
    pthread_rwlock_unlock(&rw);
    EXPECT_EQ(wr(&rw, CLOCK_MONOTONIC, &deadline), 0) << what;
    pthread_rwlock_unlock(&rw);
  }
}

// thread_local destructors: newest first when the thread ends, one that
// registers another included, and each thread only its own.
std::vector<std::string> gDestroyed;
// Destructors append under this lock. The tests compare the list only after joining the thread, so
// they read it without.
pthread_mutex_t gDestroyedMu = PTHREAD_MUTEX_INITIALIZER;

// Runs while its thread is ending; the text it is given must live until then, which string
// literals do.
void Record(void* name) {
  pthread_mutex_lock(&gDestroyedMu);
  gDestroyed.push_back(static_cast<const char*>(name));
  pthread_mutex_unlock(&gDestroyedMu);
}

// Records before it registers, so "outer" precedes "late". The runner takes an entry off the list
// before calling it, so the new one is found on the next turn of its loop.
void RecordAndRegister(void* name) {
  Record(name);
  telvar_compat_thread_atexit_fallback(&Record, const_cast<char*>("late"), nullptr);
}

TEST_P(Fallbacks, ThreadDestructorsRunNewestFirstWhenTheThreadEnds) {
  using Register = int (*)(void (*)(void*), void*, void*);
  for (Register reg : {Register{&__cxa_thread_atexit_impl}, Register{&telvar_compat_thread_atexit_fallback}}) {
    gDestroyed.clear();
    std::thread([reg] {
      // The object's own module, as the C++ runtime passes it.
      reg(&Record, const_cast<char*>("first"), &__dso_handle);
      reg(&Record, const_cast<char*>("second"), &__dso_handle);
    }).join();
    // The list grows at its head, so "second", registered last, is destroyed first.
    EXPECT_EQ(gDestroyed, (std::vector<std::string>{"second", "first"}));
  }
  gDestroyed.clear();
  std::thread([] {
    // Only the fallback is used here, as RecordAndRegister adds to the fallback's list. It does
    // not read the module argument, so nullptr will do.
    telvar_compat_thread_atexit_fallback(&RecordAndRegister, const_cast<char*>("outer"), nullptr);
  }).join();
  EXPECT_EQ(gDestroyed, (std::vector<std::string>{"outer", "late"}));
}

// The thread that calls exit() runs its own at exit.
TEST(LibcCompatTest, ThreadDestructorsOfTheExitingThreadRunAtExit) {
  GTEST_FLAG_SET(death_test_style, telvar::testsupport::ThreadsafeDeathTestStyle());
  // exit() does not run the destructors of thread-specific keys; the exit handler has to run the
  // list. The registered destructor ends the process with 7, so that status in place of 0 proves
  // it ran during exit.
  EXPECT_EXIT(
      {
        telvar_compat_thread_atexit_fallback([](void*) { _exit(7); }, nullptr, nullptr);
        exit(0);
      },
      testing::ExitedWithCode(7), "");
}

// Bool() gives false and then true, which ModeName turns into the endings "Own" and "Forced" of
// the test names.
INSTANTIATE_TEST_SUITE_P(Modes, Fallbacks, testing::Bool(), ModeName);

}  // namespace
