/*
 * Checks that wrapping an error with Failf or Errorf changes the text but keeps the cause, so
 * errno, time-out and service questions still get the inner answer. Two small helpers imitate a
 * failing read and its caller, and a table runs five errors through two layers of wrapping.
 */
#include "agent/common/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace telvar::base {
namespace {

Result<int> readConfig() { return Fail(ErrnoError("open /etc/x.yml", ENOENT)); }

Result<int> loadSettings() {
  auto r = readConfig();
  // Passing r.error() itself, not its message(), is what makes it the cause; a string argument
  // would keep the text and lose the errno.
  if (!r) return Failf("failed to load settings: {}", r.error());
  return *r;
}

// Wrapping keeps the message text as written and the kind of the innermost
// error, however deep the chain.
TEST(ErrorTest, WrappedErrorKeepsItsKind) {
  struct Case {
    const char* name;
    Error inner;
    bool notExist;
    bool timeout;
    int status;
  };
  const Case cases[] = {
      {"not exist", ErrnoError("open a", ENOENT), true, false, 0},
      {"other errno", ErrnoError("open a", EACCES), false, false, 0},
      {"time-out", Error::Timeout("deadline of 30s exceeded"), false, true, 0},
      {"service", Error::Service("refused", ServiceFailure{404, "NotFound", "no such object", "req-1"}), false, false,
       404},
      {"plain", Error("boom"), false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> once = Failf("step: {}", c.inner);
    // once.error() becomes the cause; the 3 is only formatted.
    Result<void> twice = Failf("pass failed, err: [{}], at {}", once.error(), 3);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "pass failed, err: [step: " + c.inner.message() + "], at 3");
    EXPECT_EQ(twice.error().IsNotExist(), c.notExist);
    EXPECT_EQ(twice.error().IsTimeout(), c.timeout);
    EXPECT_EQ(twice.error().service().has_value(), c.status != 0);
    // An empty optional must not be dereferenced, so the status is compared just for the service
    // row.
    if (c.status != 0) {
      EXPECT_EQ(twice.error().service()->statusCode, c.status);
    }
    ASSERT_NE(twice.error().cause(), nullptr);
    EXPECT_EQ(twice.error().cause()->message(), once.error().message());
  }
}

TEST(ErrorTest, NearestErrnoWinsAndPlainTextHasNoCause) {
  auto loaded = loadSettings();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to load settings: open /etc/x.yml: no such file or directory");
  EXPECT_EQ(loaded.error().errnum(), ENOENT);

  Error outer = Errorf("write {}: {}", "/tmp/x", ErrnoError("rename", ENOSPC));
  // The errno sits two causes down: this error wraps outer, which wraps the rename error.
  EXPECT_EQ(Error("no space", outer).errnum(), ENOSPC);

  Error text = Errorf("value {} out of range", 7);
  EXPECT_EQ(text.cause(), nullptr);
  EXPECT_EQ(text.errnum(), 0);
}

}  // namespace
}  // namespace telvar::base
