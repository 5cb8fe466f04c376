// Running an operation again under a retry policy. The program's calls use
// the one-attempt policy; the machinery is here for clients that set one.
#pragma once

#include <condition_variable>
#include <execinfo.h>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/common/base/clock.h"
#include "agent/common/base/duration.h"
#include "agent/common/base/error.h"
#include "cloudclient/common/context.h"
#include "cloudclient/common/http.h"
#include "cloudclient/common/log.h"

namespace common {

// What a policy looks at after each attempt.
struct OperationAttempt {
  std::shared_ptr<HTTPResponse> Response;  // may be null
  std::optional<base::Error> Error;
  unsigned AttemptNumber = 0;
};

struct RetryPolicy {
  // 0 means no limit.
  unsigned MaximumNumberAttempts = 1;
  std::function<bool(const OperationAttempt&)> ShouldRetryOperation;
  std::function<base::Duration(const OperationAttempt&)> NextDuration;
};

// One attempt, never retried, no wait.
RetryPolicy NoRetryPolicy();

template <class Resp>
struct OperationResult {
  Resp Response{};
  std::optional<base::Error> Error;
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
}  // namespace detail

// Runs operation in a task of its own, again while the policy asks for it;
// the caller waits for the result or for ctx to end, whichever is first.
template <class Req, class Resp>
OperationResult<Resp> Retry(const Context& ctx, const Req& request,
                            std::function<OperationResult<Resp>(const Context&, const Req&)> operation,
                            const RetryPolicy& policy, base::Clock& clock = base::SystemClock()) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<OperationResult<Resp>> result;
  };
  auto slot = std::make_shared<Slot>();
  auto deliver = [slot](OperationResult<Resp> r) {
    std::lock_guard lock(slot->mu);
    if (!slot->result) slot->result = std::move(r);
    slot->cv.notify_all();
  };
  std::thread([=, &clock]() mutable {
    try {
      OperationResult<Resp> last;
      for (unsigned n = 1; policy.MaximumNumberAttempts == 0 || n <= policy.MaximumNumberAttempts; n++) {
        SDK_DEBUGF("operation attempt #{}", n);
        last = operation(ctx, request);
        OperationAttempt attempt{detail::rawResponseOf(last.Response), last.Error, n};
        if (!policy.ShouldRetryOperation || !policy.ShouldRetryOperation(attempt)) break;
        if (policy.MaximumNumberAttempts != 0 && n == policy.MaximumNumberAttempts) break;
        base::Duration d = policy.NextDuration ? policy.NextDuration(attempt) : base::Duration::zero();
        if (auto deadline = ctx.Deadline(); deadline && *deadline < clock.Now() + d) {
          last.Error = base::Error("now() + computed backoff duration exceeds request deadline");
          break;
        }
        SDK_DEBUGF("waiting {} before retrying operation", d);
        clock.Sleep(d);
      }
      deliver(std::move(last));
    } catch (const std::exception& e) {
      OperationResult<Resp> r;
      r.Error = base::Error(fmt::format("panicked while retrying operation. Panic was: {}\nStack: {}", e.what(),
                                        detail::currentStack()));
      deliver(std::move(r));
    } catch (...) {
      OperationResult<Resp> r;
      r.Error = base::Error(fmt::format("panicked while retrying operation. Panic was: {}\nStack: {}",
                                        "unknown exception", detail::currentStack()));
      deliver(std::move(r));
    }
  }).detach();

  std::unique_lock lock(slot->mu);
  while (!slot->result) {
    if (auto err = ctx.Err()) {
      OperationResult<Resp> r;
      r.Error = *err;
      return r;
    }
    slot->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return std::move(*slot->result);
}

}  // namespace common
