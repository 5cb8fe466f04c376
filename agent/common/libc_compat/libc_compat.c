// C library symbols that the self-contained executables reference but that
// the oldest C library they run on (2.17, with Linux 3.10 under it) lacks.
// The static C++ runtime and the libraries linked into the executable were
// compiled against this machine's newer C library; rather than ask the target
// for it, the executable carries these. Each names the version it stands in
// for and who asks for it; every executable of the portable build links all
// of them (telvar_link_libc_compat), the tests' too.
//
// Each uses the running C library's own function where it has one, found by
// name at run time, and otherwise a fallback that is correct on Linux 3.10:
// no getrandom(2) (3.17), no renameat2(2) (3.15). TELVAR_LIBC_COMPAT=fallback
// in the environment (or telvar_compat_force_fallbacks) makes every one take
// its fallback, so the fallbacks can be run on a machine that does not need
// them.
//
// All are hidden: they serve the executable's own references, which the
// linker binds to them, and never enter its dynamic symbol table. There they
// would interpose the C library's own definitions for every lookup of the
// name, the lookups below included, which would find these again.
#define _GNU_SOURCE

#include "agent/common/libc_compat/libc_compat.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define TELVAR_COMPAT __attribute__((visibility("hidden")))

// --- the switch and the look-up ----------------------------------------------

// -1 until read from the environment.
static int forcedFallbacks = -1;

void telvar_compat_force_fallbacks(int on) { __atomic_store_n(&forcedFallbacks, on ? 1 : 0, __ATOMIC_RELAXED); }

static int fallbacksForced(void) {
  int forced = __atomic_load_n(&forcedFallbacks, __ATOMIC_RELAXED);
  if (forced < 0) {
    const char* v = secure_getenv("TELVAR_LIBC_COMPAT");
    forced = v != NULL && strcmp(v, "fallback") == 0;
    __atomic_store_n(&forcedFallbacks, forced, __ATOMIC_RELAXED);
  }
  return forced;
}

// The running C library's own definition of name, or NULL where it has none
// (or the fallbacks are forced). Looked up by its default version, like any
// call the program makes: where a sanitizer's runtime is loaded ahead of the
// C library, its interceptor is what is found, and it sees what the call does.
// The answer is kept in *slot; (void*)1 marks one looked up and not found.
static void* cLibrary(void** slot, const char* name) {
  if (fallbacksForced()) return NULL;
  void* found = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    found = dlsym(RTLD_NEXT, name);
    if (found == NULL) found = (void*)1;
    __atomic_store_n(slot, found, __ATOMIC_RELEASE);
  }
  return found == (void*)1 ? NULL : found;
}

// --- 2.32: __libc_single_threaded ----------------------------------------------
// The C++ runtime (and the gRPC, yaml-cpp and test framework archives, which
// inline its reference counts) skips atomic reference counts while this says
// the process has one thread. A variable cannot stand in for the C library's
// own; never claiming one thread is always correct, only a little slower.
TELVAR_COMPAT char __libc_single_threaded = 0;

// --- 2.25: getentropy ------------------------------------------------------------
// Asked for by the C++ runtime's std::random_device, abseil's seed material and
// OpenSSL's seed source (which then never needs its own fallback, a wait on
// /dev/random that it refuses on kernels it thinks have getrandom).

int telvar_compat_urandom(void* buf, size_t n) {
  unsigned char* p = buf;
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int saved = got < 0 ? errno : EIO;
      close(fd);
      errno = saved;
      return -1;
    }
    p += got;
    n -= (size_t)got;
  }
  close(fd);
  return 0;
}

int telvar_compat_getentropy_fallback(void* buf, size_t n) {
  if (n > 256) {
    errno = EIO;
    return -1;
  }
  unsigned char* p = buf;
  size_t left = n;
  while (left > 0) {
    long got = syscall(SYS_getrandom, p, left, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) return telvar_compat_urandom(buf, n);
    if (got < 0) return -1;
    p += got;
    left -= (size_t)got;
  }
  return 0;
}

typedef int (*getentropy_fn)(void*, size_t);
static void* realGetentropy;

TELVAR_COMPAT int getentropy(void* buf, size_t n) {
  getentropy_fn own = (getentropy_fn)cLibrary(&realGetentropy, "getentropy");
  if (own != NULL) {
    int saved = errno;
    if (own(buf, n) == 0) return 0;
    // A C library of its own on a kernel without getrandom(2).
    if (errno != ENOSYS && errno != EPERM) return -1;
    errno = saved;
  }
  return telvar_compat_getentropy_fallback(buf, n);
}

// --- 2.36: arc4random --------------------------------------------------------------
// std::random_device's default source in the static C++ runtime. Never fails:
// the kernel's random source, or the process aborts, as the C library's own.

void telvar_compat_random_bytes(void* buf, size_t n) {
  unsigned char* p = buf;
  while (n > 0) {
    size_t chunk = n < 256 ? n : 256;
    if (telvar_compat_getentropy_fallback(p, chunk) != 0) abort();
    p += chunk;
    n -= chunk;
  }
}

typedef uint32_t (*arc4random_fn)(void);
static void* realArc4random;

TELVAR_COMPAT uint32_t arc4random(void) {
  arc4random_fn own = (arc4random_fn)cLibrary(&realArc4random, "arc4random");
  if (own != NULL) return own();
  uint32_t v;
  telvar_compat_random_bytes(&v, sizeof v);
  return v;
}

// --- 2.28: fcntl64 -----------------------------------------------------------------
// libcurl is compiled with 64-bit file offsets, for which the newer headers
// call fcntl64. Where off_t has 64 bits anyway, as on every system we ship
// for, it is the same function as fcntl: there is no fallback to take. Every
// argument fcntl takes fits in a pointer.
TELVAR_COMPAT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl(fd, cmd, arg);
}

// --- 2.28: renameat2 ---------------------------------------------------------------
// The plugin publishes its socket under its final name without replacing one
// that is there (RENAME_NOREPLACE).

int telvar_compat_renameat2_fallback(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                                     unsigned int flags) {
  if (flags == 0) return renameat(olddirfd, oldpath, newdirfd, newpath);
  if (flags != RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  // A link fails with EEXIST when the new name exists, which is the check
  // and the claim in one step. Files and sockets, not folders.
  if (linkat(olddirfd, oldpath, newdirfd, newpath, 0) != 0) return -1;
  if (unlinkat(olddirfd, oldpath, 0) != 0) {
    int saved = errno;
    unlinkat(newdirfd, newpath, 0);
    errno = saved;
    return -1;
  }
  return 0;
}

typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);
static void* realRenameat2;

TELVAR_COMPAT int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  if (!fallbacksForced()) {
    renameat2_fn own = (renameat2_fn)cLibrary(&realRenameat2, "renameat2");
    int saved = errno;
    int rc = own != NULL ? own(olddirfd, oldpath, newdirfd, newpath, flags)
                         : (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
    // Kernels before 3.15 have no such call; some file systems before 4.0
    // take no flags.
    if (rc == 0 || !(errno == ENOSYS || (errno == EINVAL && flags == RENAME_NOREPLACE))) return rc;
    errno = saved;
  }
  return telvar_compat_renameat2_fallback(olddirfd, oldpath, newdirfd, newpath, flags);
}

// --- 2.30: the steady-clock wait and locks -------------------------------------------
// Inlined from the C++ runtime's headers wherever our code waits on a
// condition variable or takes a timed lock with a steady-clock deadline. The
// fallbacks measure on the real-time clock, as the C library's timed calls
// do, in slices of at most a second, reading the steady clock between them:
// a step of the wall clock stretches a wait by one slice at most.

static long long nanosUntil(const struct timespec* deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
}

// The real-time deadline of the next slice of a wait for ns nanoseconds.
static struct timespec nextSlice(long long ns) {
  if (ns > 1000000000LL) ns = 1000000000LL;
  if (ns < 0) ns = 0;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  long long nsec = t.tv_nsec + ns;
  t.tv_sec += (time_t)(nsec / 1000000000LL);
  t.tv_nsec = (long)(nsec % 1000000000LL);
  return t;
}

int telvar_compat_cond_clockwait_fallback(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                          const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, abstime);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec slice = nextSlice(nanosUntil(abstime));
  int rc = pthread_cond_timedwait(cond, mutex, &slice);
  // The end of a slice before the deadline is a spurious wake-up to the
  // caller, which checks its own clock and waits again.
  if (rc == ETIMEDOUT && nanosUntil(abstime) > 0) return 0;
  return rc;
}

// A timed lock of the steady clock's deadline, slice by slice: the C++
// runtime takes a time-out as final and does not try again.
#define TELVAR_SLICED_LOCK(timedlock, lock, clock, abstime)             \
  do {                                                                  \
    if ((clock) == CLOCK_REALTIME) return timedlock((lock), (abstime)); \
    if ((clock) != CLOCK_MONOTONIC) return EINVAL;                      \
    for (;;) {                                                          \
      struct timespec slice = nextSlice(nanosUntil(abstime));           \
      int rc = timedlock((lock), &slice);                               \
      if (rc != ETIMEDOUT || nanosUntil(abstime) <= 0) return rc;       \
    }                                                                   \
  } while (0)

int telvar_compat_mutex_clocklock_fallback(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime) {
  TELVAR_SLICED_LOCK(pthread_mutex_timedlock, mutex, clock, abstime);
}

int telvar_compat_rwlock_clockrdlock_fallback(pthread_rwlock_t* rwlock, clockid_t clock,
                                              const struct timespec* abstime) {
  TELVAR_SLICED_LOCK(pthread_rwlock_timedrdlock, rwlock, clock, abstime);
}

int telvar_compat_rwlock_clockwrlock_fallback(pthread_rwlock_t* rwlock, clockid_t clock,
                                              const struct timespec* abstime) {
  TELVAR_SLICED_LOCK(pthread_rwlock_timedwrlock, rwlock, clock, abstime);
}

// ThreadSanitizer's runtime (GCC 12's) has no interceptor for the C library's
// own timed locks of a clock: it would not see the lock taken and would report
// its release. Under it they take the sliced locks, which it sees.
#if defined(__SANITIZE_THREAD__)
#define TELVAR_CLOCKLOCK_NAME(name) NULL
#else
#define TELVAR_CLOCKLOCK_NAME(name) cLibrary(&real_##name, #name)
#endif

typedef int (*clockwait_fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
typedef int (*mutex_clocklock_fn)(pthread_mutex_t*, clockid_t, const struct timespec*);
typedef int (*rwlock_clocklock_fn)(pthread_rwlock_t*, clockid_t, const struct timespec*);
static void* realClockwait;
static void *real_pthread_mutex_clocklock, *real_pthread_rwlock_clockrdlock, *real_pthread_rwlock_clockwrlock;

TELVAR_COMPAT int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                         const struct timespec* abstime) {
  clockwait_fn own = (clockwait_fn)cLibrary(&realClockwait, "pthread_cond_clockwait");
  if (own != NULL) return own(cond, mutex, clock, abstime);
  return telvar_compat_cond_clockwait_fallback(cond, mutex, clock, abstime);
}

TELVAR_COMPAT int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime) {
  mutex_clocklock_fn own = (mutex_clocklock_fn)TELVAR_CLOCKLOCK_NAME(pthread_mutex_clocklock);
  if (own != NULL) return own(mutex, clock, abstime);
  return telvar_compat_mutex_clocklock_fallback(mutex, clock, abstime);
}

TELVAR_COMPAT int pthread_rwlock_clockrdlock(pthread_rwlock_t* rwlock, clockid_t clock,
                                             const struct timespec* abstime) {
  rwlock_clocklock_fn own = (rwlock_clocklock_fn)TELVAR_CLOCKLOCK_NAME(pthread_rwlock_clockrdlock);
  if (own != NULL) return own(rwlock, clock, abstime);
  return telvar_compat_rwlock_clockrdlock_fallback(rwlock, clock, abstime);
}

TELVAR_COMPAT int pthread_rwlock_clockwrlock(pthread_rwlock_t* rwlock, clockid_t clock,
                                             const struct timespec* abstime) {
  rwlock_clocklock_fn own = (rwlock_clocklock_fn)TELVAR_CLOCKLOCK_NAME(pthread_rwlock_clockwrlock);
  if (own != NULL) return own(rwlock, clock, abstime);
  return telvar_compat_rwlock_clockwrlock_fallback(rwlock, clock, abstime);
}

// --- 2.18: __cxa_thread_atexit_impl ----------------------------------------------------
// The static C++ runtime registers the destructor of every thread_local
// object here. The fallback keeps a list per thread, run newest first when
// the thread ends (by a thread-specific key's destructor) or, for the thread
// that calls exit(), by an exit handler. Known limit: there the main thread's
// thread_local objects are destroyed in exit-handler order, not before every
// static object as the C library's own does.

struct ThreadDtor {
  void (*dtor)(void*);
  void* obj;
  struct ThreadDtor* next;
};

static __thread struct ThreadDtor* threadDtors;
static pthread_key_t threadDtorKey;
static pthread_once_t threadDtorOnce = PTHREAD_ONCE_INIT;

void telvar_compat_run_thread_dtors(void) {
  // A destructor may register another: run until none is left.
  while (threadDtors != NULL) {
    struct ThreadDtor* d = threadDtors;
    threadDtors = d->next;
    d->dtor(d->obj);
    free(d);
  }
}

static void runAtThreadEnd(void* unused) { telvar_compat_run_thread_dtors(); }

static void setUpThreadDtors(void) {
  if (pthread_key_create(&threadDtorKey, runAtThreadEnd) != 0) abort();
  atexit(telvar_compat_run_thread_dtors);
}

int telvar_compat_thread_atexit_fallback(void (*dtor)(void*), void* obj, void* dso) {
  pthread_once(&threadDtorOnce, setUpThreadDtors);
  struct ThreadDtor* d = malloc(sizeof *d);
  if (d == NULL) abort();  // as the C library's own: a destructor is never lost
  d->dtor = dtor;
  d->obj = obj;
  d->next = threadDtors;
  threadDtors = d;
  // The key's destructor runs only for a thread whose value is set.
  pthread_setspecific(threadDtorKey, (void*)1);
  return 0;
}

typedef int (*thread_atexit_fn)(void (*)(void*), void*, void*);
static void* realThreadAtexit;

TELVAR_COMPAT int __cxa_thread_atexit_impl(void (*dtor)(void*), void* obj, void* dso) {
  thread_atexit_fn own = (thread_atexit_fn)cLibrary(&realThreadAtexit, "__cxa_thread_atexit_impl");
  if (own != NULL) return own(dtor, obj, dso);
  return telvar_compat_thread_atexit_fallback(dtor, obj, dso);
}
