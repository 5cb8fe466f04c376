// Running an operation again under a retry policy. The program's calls use
// the one-attempt policy with a context that never ends, so they run inline;
// the rest of the machinery is here for clients that set one.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "agent/common/base/clock.h"
#include "agent/common/base/duration.h"
#include "agent/common/base/error.h"
#include "agent/common/base/mutex.h"
#include "cloudclient/common/context.h"
#include "cloudclient/common/http.h"
#include "cloudclient/common/log.h"

namespace telvar::cloudclient {

// What a policy looks at after each attempt.
struct OperationAttempt {
  std::shared_ptr<HTTPResponse> response;  // may be null
  std::optional<base::Error> error;
  unsigned attemptNumber = 0;
};

struct RetryPolicy {
  // 0 means no limit.
  unsigned maximumNumberAttempts = 1;
  std::function<bool(const OperationAttempt&)> shouldRetryOperation;
  std::function<base::Duration(const OperationAttempt&)> nextDuration;
};

// One attempt, never retried, no wait.
RetryPolicy NoRetryPolicy();

template <class Resp>
struct OperationResult {
  Resp response{};
  std::optional<base::Error> error;
};

namespace detail {
template <class Resp>
std::shared_ptr<HTTPResponse> rawResponseOf(const Resp& r) {
  if constexpr (requires { r.HTTPResponse(); }) {
    return r.HTTPResponse();
  } else if constexpr (std::is_convertible_v<Resp, std::shared_ptr<HTTPResponse>>) {
    return r;
  } else {
    return nullptr;
  }
}
std::string currentStack();

// Every attempt the policy asks for, on the calling thread; a crash of the
// operation becomes the result's error.
template <class Req, class Resp>
OperationResult<Resp> runAttempts(const Context& ctx, const Req& request,
                                  const std::function<OperationResult<Resp>(const Context&, const Req&)>& operation,
                                  const RetryPolicy& policy, base::Clock& clock) {
  auto crashed = [](std::string_view what) {
    OperationResult<Resp> r;
    r.error =
        base::Error(fmt::format("panicked while retrying operation. Panic was: {}\nStack: {}", what, currentStack()));
    return r;
  };
  try {
    OperationResult<Resp> last;
    for (unsigned n = 1; policy.maximumNumberAttempts == 0 || n <= policy.maximumNumberAttempts; n++) {
      SDK_DEBUGF("operation attempt #{}", n);
      last = operation(ctx, request);
      OperationAttempt attempt{rawResponseOf(last.response), last.error, n};
      if (!policy.shouldRetryOperation || !policy.shouldRetryOperation(attempt)) break;
      if (policy.maximumNumberAttempts != 0 && n == policy.maximumNumberAttempts) break;
      base::Duration d = policy.nextDuration ? policy.nextDuration(attempt) : base::Duration::zero();
      if (auto deadline = ctx.Deadline(); deadline && *deadline < clock.Now() + d) {
        last.error = base::Error("now() + computed backoff duration exceeds request deadline");
        break;
      }
      SDK_DEBUGF("waiting {} before retrying operation", d);
      clock.Sleep(d);
    }
    return last;
  } catch (const std::exception& e) {
    return crashed(e.what());
  } catch (...) {
    return crashed("unknown exception");
  }
}
}  // namespace detail

// Runs operation again while the policy asks for it. With a context that
// cannot end the attempts run on the calling thread. Otherwise they run in a
// task of their own and the caller waits for the result or for ctx to end,
// whichever is first; the task then finishes unobserved.
template <class Req, class Resp>
OperationResult<Resp> Retry(const Context& ctx, const Req& request,
                            std::function<OperationResult<Resp>(const Context&, const Req&)> operation,
                            const RetryPolicy& policy, base::Clock& clock) {
  if (!ctx.CanEnd()) return detail::runAttempts(ctx, request, operation, policy, clock);

  struct Slot {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<OperationResult<Resp>> result TELVAR_GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  std::thread([=, &clock]() {
    OperationResult<Resp> r = detail::runAttempts(ctx, request, operation, policy, clock);
    base::MutexLock lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.NotifyAll();
  }).detach();

  // The context has no signal of its own: look at it between short waits.
  base::MutexLock lock(slot->mu);
  while (!slot->result) {
    if (auto err = ctx.Err()) {
      OperationResult<Resp> r;
      r.error = *err;
      return r;
    }
    slot->cv.WaitFor(slot->mu, std::chrono::milliseconds(50));
  }
  return std::move(*slot->result);
}

}  // namespace telvar::cloudclient
