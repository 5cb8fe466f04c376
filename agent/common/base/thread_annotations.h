// What clang's thread-safety analysis checks (-Wthread-safety): which mutex
// guards a member, and which a function needs held or takes. Other compilers
// see nothing. The names follow clang's attributes, with our prefix so they
// meet no other library's.
#pragma once

#if defined(__clang__)
#define TELVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TELVAR_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define TELVAR_CAPABILITY(name) TELVAR_THREAD_ANNOTATION(capability(name))
// On a class: an object that holds a lock for its own lifetime.
#define TELVAR_SCOPED_CAPABILITY TELVAR_THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only with mu held.
#define TELVAR_GUARDED_BY(mu) TELVAR_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer member: what it points to is used only with mu held.
#define TELVAR_PT_GUARDED_BY(mu) TELVAR_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a lock: the order in which it is taken with others.
#define TELVAR_ACQUIRED_BEFORE(...) TELVAR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TELVAR_ACQUIRED_AFTER(...) TELVAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds these locks.
#define TELVAR_REQUIRES(...) TELVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller must not hold these locks (the function takes them).
#define TELVAR_EXCLUDES(...) TELVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: takes, or lets go of, these locks.
#define TELVAR_ACQUIRE(...) TELVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TELVAR_RELEASE(...) TELVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TELVAR_TRY_ACQUIRE(...) TELVAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: returns a reference to this lock.
#define TELVAR_RETURN_CAPABILITY(mu) TELVAR_THREAD_ANNOTATION(lock_returned(mu))
// On a function the analysis cannot follow; say why where it is used.
#define TELVAR_NO_THREAD_SAFETY_ANALYSIS TELVAR_THREAD_ANNOTATION(no_thread_safety_analysis)
