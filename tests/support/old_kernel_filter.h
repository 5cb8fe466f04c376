// A system-call filter that makes this machine's kernel look like Linux 3.10
// to the calling process and everything it starts: every call added after
// 3.10 (getrandom, renameat2, memfd_create, statx, clone3, ...) fails with
// ENOSYS, or, with a listener, is handed to whoever reads the listener's
// descriptor, to be named and answered there.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace telvar::testsupport {

#if defined(__x86_64__)
inline constexpr unsigned kFilterArch = AUDIT_ARCH_X86_64;
// sched_setattr, the first call after 3.10 (3.14); every later one is above.
inline constexpr unsigned kFirstNewerCall = 314;
#elif defined(__aarch64__)
inline constexpr unsigned kFilterArch = AUDIT_ARCH_AARCH64;
inline constexpr unsigned kFirstNewerCall = 274;
#endif

// Installs the filter on the calling thread (and what it starts from now on).
// Returns 0, or the listener's descriptor when listener is set; -1 with errno
// set when the kernel refuses it.
inline int InstallOldKernelFilter(bool listener) {
  unsigned newer = listener ? SECCOMP_RET_USER_NOTIF : (SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFilterArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstNewerCall, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, newer),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  long rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, listener ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &prog);
  return static_cast<int>(rc);
}

}  // namespace telvar::testsupport
