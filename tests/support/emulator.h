// Whether a test runs under qemu-user: the arm64 build's tests on the x86_64
// build machine (the build's test emulator sets TELVAR_EMULATOR). Its
// process start differs from the processor's in ways a few tests see; they
// say how where they check for it.
#pragma once

#include <cstdlib>

namespace telvar::testsupport {

inline bool UnderEmulator() { return std::getenv("TELVAR_EMULATOR") != nullptr; }

// The death test style for a test that must fork with threads about:
// "threadsafe" starts this executable afresh, which the kernel runs under
// qemu only where qemu is registered for it (binfmt_misc); "fast" forks
// without starting it, which qemu-user does, and each test runs in a
// process of its own, with no other thread yet.
inline const char* ThreadsafeDeathTestStyle() { return UnderEmulator() ? "fast" : "threadsafe"; }

}  // namespace telvar::testsupport
