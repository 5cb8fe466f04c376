// The fallbacks behind the C library compatibility definitions, named so the
// tests can reach them on a machine whose C library has the real ones, and
// the switch that makes every definition take its fallback.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero: every definition takes its fallback, as the environment's
// TELVAR_LIBC_COMPAT=fallback does from the start.
void telvar_compat_force_fallbacks(int on);

// n bytes of /dev/urandom; -1 with errno set when it cannot be read.
int telvar_compat_urandom(void* buf, size_t n);
// getentropy: getrandom(2), else /dev/urandom; at most 256 bytes (EIO).
int telvar_compat_getentropy_fallback(void* buf, size_t n);
// Fills buf with n bytes from the kernel's random source; aborts when there
// is none.
void telvar_compat_random_bytes(void* buf, size_t n);

// renameat2 over renameat, and link and unlink for RENAME_NOREPLACE.
int telvar_compat_renameat2_fallback(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                                     unsigned int flags);

// The steady-clock wait and locks over the real-time ones.
int telvar_compat_cond_clockwait_fallback(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                          const struct timespec* abstime);
int telvar_compat_mutex_clocklock_fallback(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime);
int telvar_compat_rwlock_clockrdlock_fallback(pthread_rwlock_t* rwlock, clockid_t clock,
                                              const struct timespec* abstime);
int telvar_compat_rwlock_clockwrlock_fallback(pthread_rwlock_t* rwlock, clockid_t clock,
                                              const struct timespec* abstime);

// thread_local destructors: registered per thread, run when it ends.
int telvar_compat_thread_atexit_fallback(void (*dtor)(void*), void* obj, void* dso);
// Runs the calling thread's registered destructors now, newest first.
void telvar_compat_run_thread_dtors(void);

#ifdef __cplusplus
}
#endif
