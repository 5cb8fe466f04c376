/*
 * Drives Retry with small operations and checks the result, the number of calls and the waits that
 * a fake clock records, so no test sleeps through a real backoff. A background context takes the
 * inline path, while a cancellable one makes Retry start a task and watch the context beside it.
 * The operations are std::function objects of the exact type, because Retry deduces Resp from that
 * parameter.
 */
#include "cloudclient/common/retry.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/fake_clock.h"

namespace telvar::cloudclient {
namespace {

TEST(RetryTest, PolicyDecidesAttemptsAndWaits) {
  testsupport::FakeClock clock;
  RetryPolicy policy;
  policy.maximumNumberAttempts = 3;
  policy.shouldRetryOperation = [](const OperationAttempt& a) { return a.error.has_value(); };
  policy.nextDuration = [](const OperationAttempt& a) { return std::chrono::seconds(a.attemptNumber * 2); };
  int calls = 0;
  // The operation would succeed only on its tenth call, so three attempts end with an error. The
  // response carries the call number, which shows whose result came back.
  std::function<OperationResult<int>(const Context&, const std::string&)> op = [&](const Context&, const std::string&) {
    calls++;
    OperationResult<int> r{calls, std::nullopt};
    if (calls < 10) r.error = base::Error("busy");
    return r;
  };
  auto r = Retry(Context::Background(), std::string("req"), op, policy, clock);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.response, 3);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "busy");
  // The wait is twice the attempt number: 2 s after the first, 4 s after the second. The third
  // attempt reaches the limit before nextDuration is asked, so there is no 6 s entry.
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{std::chrono::seconds(2), std::chrono::seconds(4)}));

  calls = 0;
  auto once = Retry(Context::Background(), std::string("req"), op, NoRetryPolicy(), clock);
  EXPECT_EQ(calls, 1);
}

TEST(RetryTest, ContextThatCannotEndRunsTheOperationOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::function<OperationResult<std::thread::id>(const Context&, const int&)> op = [](const Context&, const int&) {
    return OperationResult<std::thread::id>{std::this_thread::get_id(), std::nullopt};
  };
  testsupport::FakeClock clock;
  EXPECT_EQ(Retry(Context::Background(), 0, op, NoRetryPolicy(), clock).response, caller);
  // One that can end is watched while the operation runs elsewhere.
  EXPECT_NE(Retry(Context::WithCancel(), 0, op, NoRetryPolicy(), clock).response, caller);
}

TEST(RetryTest, BackoffBeyondTheDeadlineEndsTheRetries) {
  testsupport::FakeClock clock;
  RetryPolicy policy;
  // Zero lifts the limit and the policy always says yes, which leaves the deadline as the only way
  // out of the loop.
  policy.maximumNumberAttempts = 0;
  policy.shouldRetryOperation = [](const OperationAttempt&) { return true; };
  policy.nextDuration = [](const OperationAttempt&) { return std::chrono::minutes(5); };
  std::function<OperationResult<int>(const Context&, const int&)> op = [](const Context&, const int&) {
    return OperationResult<int>{7, base::Error("busy")};
  };
  auto r = Retry(Context::WithDeadline(clock.Now() + std::chrono::minutes(12), clock), 0, op, policy, clock);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "now() + computed backoff duration exceeds request deadline");
  EXPECT_EQ(r.response, 7);
  // Waits of 5 minutes against a 12 minute deadline: the first two end at minutes 5 and 10, the
  // third would end at 15 and is refused before sleeping.
  EXPECT_EQ(clock.Sleeps().size(), 2u);
}

TEST(RetryTest, CancelEndsTheWaitWhileTheOperationStillRuns) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> hasStarted = started->get_future();
  // The promise and future are captured by value, since the detached task may still be using them
  // after the test has returned.
  std::function<OperationResult<int>(const Context&, const int&)> op = [released, started](const Context&, const int&) {
    started->set_value();
    released.wait();
    return OperationResult<int>{1, std::nullopt};
  };
  Context ctx = Context::WithCancel();
  std::thread canceller([&] {
    // Cancelling only after the operation has begun makes sure that Retry gives up on a running
    // one.
    hasStarted.wait();
    ctx.Cancel();
  });
  testsupport::FakeClock clock;
  auto r = Retry(ctx, 0, op, NoRetryPolicy(), clock);
  canceller.join();
  // The operation is let go only after Retry has returned, so Retry cannot have waited for it.
  release->set_value();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "context canceled");
}

TEST(RetryTest, CrashOfTheOperationIsDeliveredInlineAndInATask) {
  std::function<OperationResult<int>(const Context&, const int&)> op =
      [](const Context&, const int&) -> OperationResult<int> { throw std::runtime_error("boom"); };
  testsupport::FakeClock clock;
  for (const Context& ctx : {Context::Background(), Context::WithCancel()}) {
    auto r = Retry(ctx, 0, op, NoRetryPolicy(), clock);
    ASSERT_TRUE(r.error);
    // Only the start is compared, since the stack that follows differs from run to run.
    EXPECT_TRUE(r.error->message().starts_with("panicked while retrying operation. Panic was: boom\nStack: "))
        << r.error->message();
  }
}

}  // namespace
}  // namespace telvar::cloudclient
