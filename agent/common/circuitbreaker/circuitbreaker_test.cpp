/*
 * Drives the breaker through its states with a fake clock and a scripted random source, so that
 * periods of minutes or hours pass instantly. Most cases use the default breaker of a
 * CircuitBreakers set; the CircuitBreakerOptions cases build one directly to vary its settings.
 * Requests nested inside other requests give exact overlaps on one thread, and two cases use real
 * threads to check the locking.
 */
#include "agent/common/circuitbreaker/circuitbreaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/common/logger/logger.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_random.h"

namespace telvar::circuitbreaker {
namespace {

using namespace std::chrono_literals;

base::Result<int> ok() { return 1; }
base::Result<int> fail() { return base::Fail("pass failed"); }

// The clock and random source are declared before the set because it keeps references to them; cb
// points into the set and lives as long as it does.
class DefaultBreaker : public ::testing::Test {
 protected:
  testsupport::FakeClock clock;
  testsupport::ScriptedRandom random;
  CircuitBreakers set{clock, random};
  CircuitBreaker* cb = &set.GetDefaultCircuitBreaker("updateTelvarAgent");

  // One request per letter, in order: 'o' succeeds, any other letter fails. Results are discarded
  // because a refused request is expected in some runs.
  void run(const std::string& outcomes) {
    for (char c : outcomes) (void)cb->Execute(c == 'o' ? ok : fail);
  }
};

TEST_F(DefaultBreaker, SameBreakerUnderOneName) {
  EXPECT_EQ(cb, &set.GetDefaultCircuitBreaker("updateTelvarAgent"));
  EXPECT_NE(cb, &set.GetDefaultCircuitBreaker("other"));
}

// Two failures do not satisfy "more than 2"; the third does. The predicate logs only when it
// returns true, hence one line.
TEST_F(DefaultBreaker, TripsOnThirdConsecutiveFailureAndLogsOnce) {
  logger::Capture log;
  run("ff");
  EXPECT_EQ(cb->GetState(), State::closed);
  EXPECT_EQ(log.Count("is ready to trip"), 0);
  run("f");
  EXPECT_EQ(cb->GetState(), State::open);
  EXPECT_EQ(log.Count("circuitbreaker:[updateTelvarAgent] is ready to trip"), 1);
}

// The consecutive count goes 1, 2, 0, 1, 2 and never reaches 3, while the total keeps all four
// failures.
TEST_F(DefaultBreaker, SuccessResetsConsecutiveFailures) {
  run("ffoff");
  EXPECT_EQ(cb->GetState(), State::closed);
  EXPECT_EQ(cb->GetCounts().totalFailures, 4u);
  EXPECT_EQ(cb->GetCounts().consecutiveFailures, 2u);
}

TEST_F(DefaultBreaker, OpenRefusesWithoutRunningAndNamesLastErrorAndExpiry) {
  // Taken before the failures; the fake clock is not advanced in between, so this is also the time
  // of the trip.
  base::TimePoint tripped = clock.Now();
  run("fff");
  bool ran = false;
  auto r = cb->Execute([&] {
    ran = true;
    return ok();
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(ran);
  std::smatch m;
  std::string text = r.error().message();
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(
          R"(circuitbreaker:\[updateTelvarAgent\] is open, last err:pass failed, next attempt at:(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d))")))
      << text;
  // The open period ends 30 minutes plus 0-59 seconds after the trip.
  bool inWindow = false;
  // The draw is not scripted in this fixture, so each of the 60 possible seconds is accepted.
  for (int s = 0; s < 60; s++) {
    if (m[1] == base::FormatLocalDateTime(tripped + 30min + std::chrono::seconds(s))) inWindow = true;
  }
  EXPECT_TRUE(inWindow) << m[1];
}

// Two successes in a row are needed to close. "o" has one and stays half-open, "oo" closes, "f"
// reopens at once, and "of" shows that an earlier success does not excuse a later failure.
TEST_F(DefaultBreaker, HalfOpenTrialsCloseOrReopen) {
  struct Case {
    std::string trials;
    State after;
  };
  for (const Case& c :
       {Case{"o", State::halfOpen}, Case{"oo", State::closed}, Case{"f", State::open}, Case{"of", State::open}}) {
    // Each case gets its own clock and set, because the cases end in different states.
    testsupport::FakeClock clk;
    testsupport::ScriptedRandom random;
    CircuitBreakers s(clk, random);
    CircuitBreaker* b = &s.GetDefaultCircuitBreaker("updateTelvarAgent");
    for (int i = 0; i < 3; i++) (void)b->Execute(fail);
    // Beyond the longest open period, 30 min 59 s, whatever was drawn.
    clk.Advance(31min);
    EXPECT_EQ(b->GetState(), State::halfOpen);
    for (char t : c.trials) (void)b->Execute(t == 'o' ? ok : fail);
    EXPECT_EQ(b->GetState(), c.after) << c.trials;
  }
}

// The nesting makes the overlap exact: requests is 1 when the second trial asks and 2 when the
// third call asks, so the third is refused. It works on one thread only because Execute does not
// hold the mutex while a request runs. The message shows the zero time since a half-open breaker
// has no expiry.
TEST_F(DefaultBreaker, HalfOpenAdmitsOnlyTwoRequestsAtOnce) {
  run("fff");
  clock.Advance(31min);
  std::optional<base::Result<int>> third;
  // The first trial is still running while two more arrive.
  auto r = cb->Execute([&] {
    auto second = cb->Execute([&] {
      third = cb->Execute(ok);
      return ok();
    });
    EXPECT_TRUE(second);
    return ok();
  });
  EXPECT_TRUE(r);
  ASSERT_TRUE(third.has_value());
  ASSERT_FALSE(*third);
  EXPECT_EQ(third->error().message(),
            "circuitbreaker:[updateTelvarAgent] too many requests. next attempt at:0001/01/01 00:00:00");
}

TEST_F(DefaultBreaker, CountsClearedAfterTwoHoursWhileClosed) {
  run("ff");
  // The deadline was set when the breaker was made, and one second past it is enough. The next
  // request first starts a new generation, so its failure counts as 1 and not as the third.
  clock.Advance(2h + 1s);
  run("f");
  EXPECT_EQ(cb->GetState(), State::closed);
  EXPECT_EQ(cb->GetCounts().consecutiveFailures, 1u);
}

// The outer request begins in generation 1. The inner failure is the third, opens the breaker and
// starts generation 2, so the outer failure no longer matches and is dropped. totalFailures is 0
// because the trip zeroed the counts.
TEST_F(DefaultBreaker, ResultOfAnOlderGenerationIsDropped) {
  run("ff");
  // A request begun before the trip finishes after it.
  auto r = cb->Execute([&] {
    (void)cb->Execute(fail);  // third failure trips the breaker
    return fail();
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(cb->GetState(), State::open);
  EXPECT_EQ(cb->GetCounts().totalFailures, 0u);
}

TEST_F(DefaultBreaker, ThrowingRequestCountsAsFailureAndIsPassedOn) {
  logger::Capture log;
  for (int i = 0; i < 3; i++) {
    // The lambda names its return type because it never returns, and Execute needs a Result type
    // to work with.
    EXPECT_THROW((void)cb->Execute([]() -> base::Result<int> { throw std::runtime_error("boom"); }),
                 std::runtime_error);
  }
  EXPECT_EQ(cb->GetState(), State::open);
  EXPECT_TRUE(log.Contains("fatal error boom in updateTelvarAgent Execute will panic"));
}

// Runs f on n threads released together.
void together(int n, const std::function<void()>& f) {
  // The threads spin on this flag until all of them exist, which makes their calls overlap far
  // more than starting them one by one would.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      f();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
}

TEST_F(DefaultBreaker, ConcurrentCallersTripItOnceAndShareTheTwoTrials) {
  logger::Capture log;
  // Whichever failure is recorded third trips the breaker. The remaining callers are either
  // refused or finish with an outdated generation, so the predicate is not consulted again.
  together(8, [&] { (void)cb->Execute(fail); });
  EXPECT_EQ(cb->GetState(), State::open);
  EXPECT_EQ(log.Count("circuitbreaker:[updateTelvarAgent] is ready to trip"), 1);

  // Half-open: of eight callers arriving while the trials still run, two run
  // and six are refused at once.
  clock.Advance(31min);
  // The admitted trials wait until all eight callers are accounted for. Without that, two quick
  // successes could close the breaker while others were still arriving, and more than two would
  // run.
  std::atomic<int> ran{0}, refused{0};
  std::atomic<bool> release{false};
  std::thread releaser([&] {
    while (ran + refused < 8) std::this_thread::yield();
    release = true;
  });
  together(8, [&] {
    auto r = cb->Execute([&] {
      ran++;
      while (!release) std::this_thread::yield();
      return ok();
    });
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("circuitbreaker:[updateTelvarAgent] too many requests"))
          << r.error().message();
      refused++;
    }
  });
  releaser.join();
  // Two trials succeed, which is also what closes the breaker again.
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(cb->GetState(), State::closed);
}

// The predicate never trips, the interval is zero and the breaker stays closed, so everything
// falls in one generation and no count is reset or dropped.
TEST(CircuitBreakerOptions, ConcurrentOutcomesAreEachCountedOnce) {
  testsupport::FakeClock clock;
  testsupport::ScriptedRandom random;
  auto cb = std::make_shared<CircuitBreaker>(
      Options{
          .name = "n", .maxRequests = 1, .readyToTrip = [](const Counts&) { return false; }, .jitterDisabled = true},
      clock, random);
  std::atomic<int> n{0};
  together(8, [&] {
    // The atomic counter hands out 0 to 1999 once each over 8 x 250 calls; every fourth number
    // succeeds, giving 500 successes and 1500 failures.
    for (int i = 0; i < 250; i++) (void)cb->Execute(n++ % 4 == 0 ? ok : fail);
  });
  Counts c = cb->GetCounts();
  EXPECT_EQ(c.requests, 2000u);
  EXPECT_EQ(c.totalSuccesses, 500u);
  EXPECT_EQ(c.totalFailures, 1500u);
}

TEST(DefaultBreakerJitter, OpenPeriodIsThirtyMinutesPlusTheDrawnSeconds) {
  testsupport::FakeClock clock;
  testsupport::ScriptedRandom random({59});
  CircuitBreakers set(clock, random);
  CircuitBreaker* cb = &set.GetDefaultCircuitBreaker("updateTelvarAgent");
  for (int i = 0; i < 3; i++) (void)cb->Execute(fail);
  // Exactly one draw, with bound 60, for the one trip.
  EXPECT_EQ(random.Bounds(), std::vector<int64_t>{60});
  // This lands exactly on the expiry, which still counts as open; the next second passes it.
  clock.Advance(30min + 59s);
  EXPECT_EQ(cb->GetState(), State::open);
  clock.Advance(1s);
  EXPECT_EQ(cb->GetState(), State::halfOpen);
}

// Unset or negative settings fall back to the constructor's defaults, each shown by its effect.
TEST(CircuitBreakerOptions, NormalisesSettings) {
  testsupport::FakeClock clock;
  testsupport::ScriptedRandom random;
  auto cb =
      std::make_shared<CircuitBreaker>(Options{.name = "n", .interval = -1s, .jitterDisabled = true}, clock, random);
  for (int i = 0; i < 5; i++) (void)cb->Execute(fail);
  EXPECT_EQ(cb->GetState(), State::closed);  // trips only after more than 5
  (void)cb->Execute(fail);
  EXPECT_EQ(cb->GetState(), State::open);
  clock.Advance(60s);
  EXPECT_EQ(cb->GetState(), State::open);  // 60 s open period, no jitter
  clock.Advance(1s);
  EXPECT_EQ(cb->GetState(), State::halfOpen);
  (void)cb->Execute(ok);  // maxRequests 0 became 1
  EXPECT_EQ(cb->GetState(), State::closed);
  (void)cb->Execute(ok);  // first success of the new closed generation
  clock.Advance(1000h);   // interval 0: counts never cleared
  // The trial's success was cleared when it closed the breaker, so only the later one is counted.
  EXPECT_EQ(cb->GetCounts().totalSuccesses, 1u);
}

// The 10 s timeout is replaced by 5 minutes before the failure trips the breaker, so it is still
// open after 4 minutes. The change to half-open is reported from within GetState, which is what
// notices that the period has ended.
TEST(CircuitBreakerOptions, TimeoutFromResultAndStateChanges) {
  testsupport::FakeClock clock;
  testsupport::ScriptedRandom random;
  std::vector<std::string> changes;
  auto cb = std::make_shared<CircuitBreaker>(
      Options{
          .name = "n",
          .maxRequests = 1,
          .timeout = 10s,
          .readyToTrip = [](const Counts& c) { return c.consecutiveFailures >= 1; },
          .setTimeoutOnResult = [](bool) { return base::Duration(5min); },
          .onStateChange = [&](const std::string& name, State from,
                               State to) { changes.push_back(name + ":" + StateText(from) + "->" + StateText(to)); },
          .jitterDisabled = true},
      clock, random);
  (void)cb->Execute(fail);
  clock.Advance(4min);
  EXPECT_EQ(cb->GetState(), State::open);
  clock.Advance(1min + 1s);
  EXPECT_EQ(cb->GetState(), State::halfOpen);
  EXPECT_EQ(changes, (std::vector<std::string>{"n:closed->open", "n:open->halfOpen"}));
}

TEST(StateText, Names) {
  EXPECT_EQ(StateText(State::closed), "closed");
  EXPECT_EQ(StateText(State::halfOpen), "halfOpen");
  EXPECT_EQ(StateText(State::open), "open");
  EXPECT_EQ(StateText(7), "unknown state: 7");
}

}  // namespace
}  // namespace telvar::circuitbreaker
