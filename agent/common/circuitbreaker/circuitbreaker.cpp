/*
 * Gates requests on their recent outcomes and on elapsed time. Execute calls beforeRequest for
 * admission and a generation number, runs the request with the mutex free, then hands the outcome
 * to afterResult, or to failedByThrow if it threw. No timer is involved: a period that has run out
 * takes effect when currentState is next called. Every state change or expired counting interval
 * starts a new generation with zeroed counts, and afterRequest drops outcomes from an older one.
 */
#include "agent/common/circuitbreaker/circuitbreaker.h"

#include <execinfo.h>

#include <exception>

#include "agent/common/logger/logger.h"

namespace telvar::circuitbreaker {
namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(60);

// backtrace_symbols returns one malloc'd block holding the pointers and their texts, so a single
// free releases it all. If that allocation fails, each frame prints as "?" and free(nullptr) does
// nothing.
std::string callStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out += '\n';
    out += symbols ? symbols[i] : "?";
  }
  free(symbols);
  return out;
}

}  // namespace

// Takes an int rather than State so that a value outside the enum can still be printed; the case
// numbers must stay in step with the enum's.
std::string StateText(int state) {
  switch (state) {
    case 0:
      return "closed";
    case 1:
      return "halfOpen";
    case 2:
      return "open";
    default:
      return fmt::format("unknown state: {}", state);
  }
}

std::string FormatExpiry(const std::optional<base::TimePoint>& t) {
  if (!t) return "0001/01/01 00:00:00";
  return base::FormatLocalDateTime(*t);
}

CircuitBreaker::CircuitBreaker(Options options, base::Clock& clock, base::Random& random)
    : name_(std::move(options.name)),
      maxRequests_(options.maxRequests == 0 ? 1 : options.maxRequests),
      interval_(options.interval.count() <= 0 ? base::Duration(0) : options.interval),
      readyToTrip_(options.readyToTrip ? std::move(options.readyToTrip)
                                       : ReadyToTrip([](const Counts& c) { return c.consecutiveFailures > 5; })),
      onStateChange_(std::move(options.onStateChange)),
      setTimeoutOnResult_(std::move(options.setTimeoutOnResult)),
      jitterDisabled_(options.jitterDisabled),
      clock_(clock),
      random_(random),
      timeout_(options.timeout.count() <= 0 ? kDefaultTimeout : options.timeout) {
  // The body starts generation 1 and, if interval_ is non-zero, sets the first counting deadline.
  // The lock is taken because toNewGeneration requires mu_.
  base::MutexLock lock(mu_);
  toNewGeneration(clock_.Now());
}

// Must run after state_ has its new value, since the state decides the new expiry_: the counting
// deadline when closed, the end of the refusal period when open, none when half-open.
void CircuitBreaker::toNewGeneration(base::TimePoint now) {
  generation_++;
  counts_ = Counts{};
  switch (state_) {
    case State::closed:
      if (interval_.count() == 0) {
        expiry_.reset();
      } else {
        expiry_ = now + std::chrono::duration_cast<base::TimePoint::duration>(interval_);
      }
      break;
    case State::open: {
      base::Duration d = timeout_;
      // Drawn anew each time the breaker opens: with a 30-minute timeout_ and a draw of 59,
      // expiry_ is 30 min 59 s from now.
      if (!jitterDisabled_) d += std::chrono::seconds(random_.Uniform(60));
      expiry_ = now + std::chrono::duration_cast<base::TimePoint::duration>(d);
      break;
    }
    case State::halfOpen:
      expiry_.reset();
      break;
  }
}

void CircuitBreaker::setState(State state, base::TimePoint now) {
  if (state_ == state) return;
  State prev = state_;
  state_ = state;
  toNewGeneration(now);
  // Runs with mu_ held, so the callback must not call back into this breaker.
  if (onStateChange_) onStateChange_(name_, prev, state);
}

std::pair<State, uint64_t> CircuitBreaker::currentState(base::TimePoint now) {
  switch (state_) {
    case State::closed:
      // Strictly later than the deadline: at exactly expiry_ the old period still holds.
      if (expiry_ && *expiry_ < now) toNewGeneration(now);
      break;
    case State::open:
      if (expiry_ && *expiry_ < now) setState(State::halfOpen, now);
      break;
    default:
      break;
  }
  return {state_, generation_};
}

State CircuitBreaker::GetState() {
  base::MutexLock lock(mu_);
  return currentState(clock_.Now()).first;
}

// Does not call currentState, so counts whose interval has already run out are still returned
// until another call rolls the generation.
Counts CircuitBreaker::GetCounts() {
  base::MutexLock lock(mu_);
  return counts_;
}

base::Error CircuitBreaker::openErrorLocked() {
  return base::Error(fmt::format("circuitbreaker:[{}] is open, last err:{}, next attempt at:{}", name_,
                                 base::ErrorText(lastErr_), FormatExpiry(expiry_)));
}

base::Error CircuitBreaker::OpenError() {
  base::MutexLock lock(mu_);
  return openErrorLocked();
}

base::Result<uint64_t> CircuitBreaker::beforeRequest() {
  base::MutexLock lock(mu_);
  auto [state, generation] = currentState(clock_.Now());
  if (state == State::open) return base::Fail(openErrorLocked());
  // requests counts trials admitted in this generation, finished or not. With maxRequests_ at 2, a
  // third caller is refused until an outcome changes the state.
  if (state == State::halfOpen && counts_.requests >= maxRequests_) {
    return base::Failf("circuitbreaker:[{}] too many requests. next attempt at:{}", name_, FormatExpiry(expiry_));
  }
  counts_.requests++;
  return generation;
}

void CircuitBreaker::afterRequest(uint64_t before, bool success) {
  base::MutexLock lock(mu_);
  base::TimePoint now = clock_.Now();
  auto [state, generation] = currentState(now);
  // The breaker moved on while the request ran, so its outcome says nothing about the current
  // counts.
  if (generation != before) return;
  if (success) {
    counts_.totalSuccesses++;
    counts_.consecutiveSuccesses++;
    counts_.consecutiveFailures = 0;
    if (state == State::halfOpen && counts_.consecutiveSuccesses >= maxRequests_) setState(State::closed, now);
  } else {
    if (state == State::closed) {
      counts_.totalFailures++;
      counts_.consecutiveFailures++;
      counts_.consecutiveSuccesses = 0;
      // The predicate sees the counts including this failure; setState then zeroes them, so an
      // open breaker starts with none.
      if (readyToTrip_(counts_)) setState(State::open, now);
    } else if (state == State::halfOpen) {
      // One failed trial is enough to reopen, whatever succeeded before it, and a full new open
      // period begins.
      setState(State::open, now);
    }
  }
}

// Skips afterResult, so lastErr_ and timeout_ stay as they were.
void CircuitBreaker::failedByThrow(uint64_t generation, std::exception_ptr fault) {
  afterRequest(generation, false);
  LOGF("fatal error {} in {} Execute will panic", base::ExceptionText(fault), name_);
  LOGF("{}", callStack());
  std::rethrow_exception(fault);
}

void CircuitBreaker::afterResult(uint64_t generation, const base::Error* failure) {
  {
    base::MutexLock lock(mu_);
    if (setTimeoutOnResult_) {
      base::Duration t = setTimeoutOnResult_(failure == nullptr);
      // Set before afterRequest, so that a trip caused by this very result already uses the new
      // timeout.
      timeout_ = t.count() <= 0 ? kDefaultTimeout : t;
    }
    if (failure == nullptr) {
      lastErr_.reset();
    } else {
      lastErr_ = *failure;
    }
  }
  afterRequest(generation, failure == nullptr);
}

// The map holds pointers and nothing is erased, so a returned reference stays valid as other names
// are added. The trip predicate captures its own copy of name because it outlives this call.
CircuitBreaker& CircuitBreakers::GetDefaultCircuitBreaker(const std::string& name) {
  base::MutexLock lock(mu_);
  auto it = breakers_.find(name);
  if (it != breakers_.end()) return *it->second;
  Options options{.name = name,
                  .maxRequests = 2,
                  .interval = std::chrono::hours(2),
                  .timeout = std::chrono::minutes(30),
                  .readyToTrip = [name](const Counts& c) {
                    bool trip = c.consecutiveFailures > 2;
                    if (trip) LOGF("circuitbreaker:[{}] is ready to trip", name);
                    return trip;
                  }};
  auto& breaker = breakers_[name];
  breaker = std::make_unique<CircuitBreaker>(std::move(options), clock_, random_);
  return *breaker;
}

}  // namespace telvar::circuitbreaker
