// The fallbacks behind the C library compatibility definitions, named so the
// tests can reach them on a machine whose C library has the real ones.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills buf with n bytes from the kernel's random source; aborts when there
// is none.
void telvar_compat_random_bytes(void* buf, size_t n);

// pthread_cond_clockwait over pthread_cond_timedwait.
int telvar_compat_cond_clockwait_fallback(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                          const struct timespec* abstime);

#ifdef __cplusplus
}
#endif
