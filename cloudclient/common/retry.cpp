/*
 * Supplies the policy of a single attempt, and the stack text that runAttempts puts into the error
 * when an operation throws.
 */
#include "cloudclient/common/retry.h"

#include <execinfo.h>

#include <cstdlib>

namespace telvar::cloudclient {

RetryPolicy NoRetryPolicy() {
  RetryPolicy p;
  p.maximumNumberAttempts = 1;
  p.shouldRetryOperation = [](const OperationAttempt&) { return false; };
  p.nextDuration = [](const OperationAttempt&) { return base::Duration::zero(); };
  return p;
}

namespace detail {

std::string currentStack() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n; i++) {
    out += names[i];
    out += '\n';
  }
  // The strings sit in the same malloc'd block as the array, so one free releases them all.
  std::free(names);
  if (out.size() > 1024) out.resize(1024);
  return out;
}

}  // namespace detail
}  // namespace telvar::cloudclient
