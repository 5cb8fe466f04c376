// C library symbols that the self-contained executables reference but that
// the oldest C library they run on (2.28) lacks or has only in an older
// version. The static C++ runtime and the libraries linked into the
// executable were compiled against this machine's newer C library; rather than
// ask the target for it, the executable carries these. Each names the version
// it stands in for; every executable of the portable build links all of them
// (telvar_link_libc_compat), the tests' too.
//
// All are hidden: they serve the executable's own references, which the
// linker binds to them, and never enter its dynamic symbol table. There they
// would interpose the C library's own definitions for every lookup of the
// name, the lookups below of the older versions included, which would find
// these again.
#define _GNU_SOURCE

#include "agent/common/libc_compat/libc_compat.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define TELVAR_COMPAT __attribute__((visibility("hidden")))

// --- 2.32: __libc_single_threaded --------------------------------------------
// The C++ runtime (and the gRPC, yaml-cpp and test framework archives, which
// inline its reference counts) skips atomic reference counts while this says
// the process has one thread. Never claiming so is always correct, only a
// little slower.
TELVAR_COMPAT char __libc_single_threaded = 0;

// --- 2.36: arc4random ------------------------------------------------------------
// std::random_device's default source in the static C++ runtime. Never fails: the kernel's random
// source through getrandom(2), else /dev/urandom, else the process aborts.
void telvar_compat_random_bytes(void* buf, size_t n) {
  unsigned char* p = buf;
  while (n > 0) {
    long got = syscall(SYS_getrandom, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    p += got;
    n -= (size_t)got;
  }
  if (n == 0) return;
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) abort();
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) abort();
    p += got;
    n -= (size_t)got;
  }
  close(fd);
}

TELVAR_COMPAT uint32_t arc4random(void) {
  uint32_t v;
  telvar_compat_random_bytes(&v, sizeof v);
  return v;
}

// --- 2.30: pthread_cond_clockwait --------------------------------------------
// What the C++ runtime's condition variables wait with when the deadline is
// on the steady clock (our own waits, inlined from its headers). Where the running C library has it, it is used;
// otherwise the deadline is carried over to the real-time clock that
// pthread_cond_timedwait measures (as the C++ runtime itself did before),
// and an early return is a spurious wake-up to the caller, which checks its
// own clock.
int telvar_compat_cond_clockwait_fallback(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                          const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, abstime);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec now, realNow, deadline;
  clock_gettime(CLOCK_MONOTONIC, &now);
  clock_gettime(CLOCK_REALTIME, &realNow);
  long long ns = (long long)(abstime->tv_sec - now.tv_sec) * 1000000000LL + (abstime->tv_nsec - now.tv_nsec);
  if (ns < 0) ns = 0;
  long long total = (long long)realNow.tv_nsec + ns % 1000000000LL;
  deadline.tv_sec = realNow.tv_sec + (time_t)(ns / 1000000000LL) + (time_t)(total / 1000000000LL);
  deadline.tv_nsec = (long)(total % 1000000000LL);
  return pthread_cond_timedwait(cond, mutex, &deadline);
}

typedef int (*clockwait_fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

static clockwait_fn realClockwait;
static pthread_once_t realClockwaitOnce = PTHREAD_ONCE_INIT;

// Looked up by its default version, like any call the program makes: where
// a sanitizer's runtime is loaded ahead of the C library, its interceptor is
// what is found, and it sees the mutex released and taken again.
static void findRealClockwait(void) { realClockwait = (clockwait_fn)dlsym(RTLD_NEXT, "pthread_cond_clockwait"); }

TELVAR_COMPAT int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                         const struct timespec* abstime) {
  pthread_once(&realClockwaitOnce, findRealClockwait);
  if (realClockwait != NULL) return realClockwait(cond, mutex, clock, abstime);
  return telvar_compat_cond_clockwait_fallback(cond, mutex, clock, abstime);
}

// --- 2.29: pow, log, log2 ------------------------------------------------------
// 2.29 gave these new versions that differ only in how errors are reported
// to programs that ask for the old SVID behaviour; the values are the same.
// The references (gRPC's, RE2's and abseil's) go to the versions every C
// library has.
#define TELVAR_OLD_MATH(name, params, args)                             \
  double telvar_compat_old_##name params;                               \
  __asm__(".symver telvar_compat_old_" #name "," #name "@GLIBC_2.2.5"); \
  TELVAR_COMPAT double name params { return telvar_compat_old_##name args; }

TELVAR_OLD_MATH(pow, (double x, double y), (x, y))
TELVAR_OLD_MATH(log, (double x), (x))
TELVAR_OLD_MATH(log2, (double x), (x))
