// A count-based circuit breaker (closed, open, half-open) with generations.
// After repeated failures it refuses requests for a while (plus a random
// 0-59 s), then lets a few trial requests through and closes again when they
// succeed. The controller runs every install-and-run pass through the breaker
// named updateTelvarAgent.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"

namespace circuitbreaker {

enum class State { closed = 0, halfOpen = 1, open = 2 };

// "closed", "halfOpen", "open", else "unknown state: N".
std::string StateText(int state);
inline std::string StateText(State s) { return StateText(static_cast<int>(s)); }

// Counts within the current generation.
struct Counts {
  uint32_t Requests = 0;
  uint32_t TotalSuccesses = 0;
  uint32_t TotalFailures = 0;
  uint32_t ConsecutiveSuccesses = 0;
  uint32_t ConsecutiveFailures = 0;
};

using ReadyToTrip = std::function<bool(const Counts&)>;
using OnStateChange = std::function<void(const std::string& name, State from, State to)>;
using SetTimeoutOnResult = std::function<base::Duration(const std::any& result)>;
using Request = std::function<base::Result<std::any>()>;

class CircuitBreaker {
 public:
  CircuitBreaker(std::string name, uint32_t maxRequests, base::Duration interval, base::Duration timeout,
                 ReadyToTrip readyToTrip, SetTimeoutOnResult setTimeoutOnResult, OnStateChange onStateChange,
                 bool jitterDisabled, base::Clock& clock);

  const std::string& Name() const { return name_; }
  // The state as of now, with the lazy transitions applied.
  State GetState();
  Counts GetCounts();

  // Runs request unless the breaker refuses; the request's result and error
  // come back unchanged. A request that throws counts as a failure, is
  // logged with the call stack, and the exception is passed on.
  base::Result<std::any> Execute(const Request& request);

  // "circuitbreaker:[name] is open, last err:..., next attempt at:...".
  base::Error OpenError();

 private:
  std::pair<State, uint64_t> currentState(base::TimePoint now);
  void setState(State state, base::TimePoint now);
  void toNewGeneration(base::TimePoint now);
  base::Result<uint64_t> beforeRequest();
  void afterRequest(uint64_t generation, bool success);
  base::Error openErrorLocked();

  const std::string name_;
  const uint32_t maxRequests_;
  const base::Duration interval_;
  const ReadyToTrip readyToTrip_;
  const OnStateChange onStateChange_;
  const SetTimeoutOnResult setTimeoutOnResult_;
  const bool jitterDisabled_;
  base::Clock& clock_;

  std::mutex mu_;
  base::Duration timeout_;
  State state_ = State::closed;
  uint64_t generation_ = 0;
  Counts counts_;
  std::optional<base::TimePoint> expiry_;  // none: the zero time
  std::optional<base::Error> lastErr_;
};

// Normalises the settings: maxRequests 0 -> 1, interval <= 0 -> 0 (never
// clear), timeout <= 0 -> 60 s, no readyToTrip -> more than 5 consecutive
// failures.
std::shared_ptr<CircuitBreaker> NewCircuitBreaker(const std::string& name, uint32_t maxRequests,
                                                  base::Duration interval, base::Duration timeout,
                                                  ReadyToTrip readyToTrip, SetTimeoutOnResult setTimeoutOnResult,
                                                  OnStateChange onStateChange, bool jitterDisabled,
                                                  base::Clock& clock = base::SystemClock());

// A named set of breakers; lookup-or-create is atomic.
class CircuitBreakers {
 public:
  explicit CircuitBreakers(base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  // The breaker under name, created on first use with 2 trial requests, a
  // 2-hour counting interval, a 30-minute open period with jitter, tripping
  // on the third consecutive failure.
  std::shared_ptr<CircuitBreaker> GetDefaultCircuitBreaker(const std::string& name);

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<CircuitBreaker>> Breakers;
};

// "2006/01/02 15:04:05" of the expiry; the zero time prints as 0001/01/01 00:00:00.
std::string FormatExpiry(const std::optional<base::TimePoint>& t);

}  // namespace circuitbreaker
