// A count-based circuit breaker (closed, open, half-open) with generations.
// After repeated failures it refuses requests for a while (plus a random
// 0-59 s), then lets a few trial requests through and closes again when they
// succeed. The controller runs every install-and-run pass through the breaker
// named updateTelvarAgent.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/mutex.h"
#include "agent/common/base/random.h"

namespace telvar::circuitbreaker {

enum class State { closed = 0, halfOpen = 1, open = 2 };

// "closed", "halfOpen", "open", else "unknown state: N".
std::string StateText(int state);
inline std::string StateText(State s) { return StateText(static_cast<int>(s)); }

// Counts within the current generation.
struct Counts {
  uint32_t requests = 0;
  uint32_t totalSuccesses = 0;
  uint32_t totalFailures = 0;
  uint32_t consecutiveSuccesses = 0;
  uint32_t consecutiveFailures = 0;
};

using ReadyToTrip = std::function<bool(const Counts&)>;
using OnStateChange = std::function<void(const std::string& name, State from, State to)>;
// The open period to use from now on, given whether the request just run
// succeeded.
using SetTimeoutOnResult = std::function<base::Duration(bool succeeded)>;

// How a breaker behaves; the constructor normalises the zero values.
struct Options {
  std::string name;
  // Trial requests let through while half-open; 0 means 1.
  uint32_t maxRequests = 0;
  // How often the counts are cleared while closed; zero or negative: never.
  base::Duration interval{0};
  // How long the breaker stays open; zero or negative: 60 s.
  base::Duration timeout{0};
  // Decides after a failure while closed; empty: more than 5 consecutive failures.
  ReadyToTrip readyToTrip{};
  SetTimeoutOnResult setTimeoutOnResult{};
  OnStateChange onStateChange{};
  // Without jitter the open period is exactly timeout; with it, plus 0-59 s.
  bool jitterDisabled = false;
};

class CircuitBreaker {
 public:
  CircuitBreaker(Options options, base::Clock& clock, base::Random& random);

  const std::string& Name() const { return name_; }
  // The state as of now, with the lazy transitions applied.
  State GetState();
  Counts GetCounts();

  // Runs request (any callable returning a base::Result) unless the breaker
  // refuses; the request's result and error come back unchanged. A request
  // that throws counts as a failure, is logged with the call stack, and the
  // exception is passed on.
  template <class F>
  std::invoke_result_t<F&> Execute(F&& request) {
    using R = std::invoke_result_t<F&>;
    auto generation = beforeRequest();
    if (!generation) return R(base::Fail(generation.error()));
    std::optional<R> result;
    try {
      result.emplace(request());
    } catch (...) {
      failedByThrow(*generation, std::current_exception());
    }
    afterResult(*generation, *result ? nullptr : &result->error());
    return std::move(*result);
  }

  // "circuitbreaker:[name] is open, last err:..., next attempt at:...".
  base::Error OpenError();

 private:
  std::pair<State, uint64_t> currentState(base::TimePoint now) TELVAR_REQUIRES(mu_);
  void setState(State state, base::TimePoint now) TELVAR_REQUIRES(mu_);
  void toNewGeneration(base::TimePoint now) TELVAR_REQUIRES(mu_);
  base::Result<uint64_t> beforeRequest();
  // Records the outcome of a request begun in generation (failure: null on success).
  void afterResult(uint64_t generation, const base::Error* failure);
  [[noreturn]] void failedByThrow(uint64_t generation, std::exception_ptr fault);
  void afterRequest(uint64_t generation, bool success);
  base::Error openErrorLocked() TELVAR_REQUIRES(mu_);

  const std::string name_;
  const uint32_t maxRequests_;
  const base::Duration interval_;
  const ReadyToTrip readyToTrip_;
  const OnStateChange onStateChange_;
  const SetTimeoutOnResult setTimeoutOnResult_;
  const bool jitterDisabled_;
  base::Clock& clock_;
  base::Random& random_;

  base::Mutex mu_;
  base::Duration timeout_ TELVAR_GUARDED_BY(mu_);
  State state_ TELVAR_GUARDED_BY(mu_) = State::closed;
  uint64_t generation_ TELVAR_GUARDED_BY(mu_) = 0;
  Counts counts_ TELVAR_GUARDED_BY(mu_);
  std::optional<base::TimePoint> expiry_ TELVAR_GUARDED_BY(mu_);  // none: the zero time
  std::optional<base::Error> lastErr_ TELVAR_GUARDED_BY(mu_);
};

// A named set of breakers; lookup-or-create is atomic.
class CircuitBreakers {
 public:
  CircuitBreakers(base::Clock& clock, base::Random& random) : clock_(clock), random_(random) {}
  // The breaker under name, created on first use with 2 trial requests, a
  // 2-hour counting interval, a 30-minute open period with jitter, tripping
  // on the third consecutive failure. It lives as long as the set.
  CircuitBreaker& GetDefaultCircuitBreaker(const std::string& name);

 private:
  base::Clock& clock_;
  base::Random& random_;
  base::Mutex mu_;
  std::map<std::string, std::unique_ptr<CircuitBreaker>> breakers_ TELVAR_GUARDED_BY(mu_);
};

// "2006/01/02 15:04:05" of the expiry; the zero time prints as 0001/01/01 00:00:00.
std::string FormatExpiry(const std::optional<base::TimePoint>& t);

}  // namespace telvar::circuitbreaker
