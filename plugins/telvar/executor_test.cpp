// The command runners on real child processes.
#include "plugins/telvar/executor.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/emulator.h"
#include "tests/support/fake_process_runner.h"

namespace telvar {
namespace {

using ::testing::HasSubstr;

TEST(ExecuteCommand, CapturesBothStreamsTrimmed) {
  base::RealProcessRunner runner;
  // The combined text is "\n  out\n err \n \t\n". Trimming takes the blanks at both ends but keeps
  // the space before "err", which is inside the text.
  base::Outcome out = ExecuteCommand(runner, "sh", {"-c", "printf '\\n  out\\n'; echo ' err ' >&2; printf ' \\t\\n'"});
  EXPECT_TRUE(out.ok()) << base::ErrorText(out.error);
  EXPECT_EQ(out.output, "out\n err");
}

TEST(ExecuteCommand, NonZeroExitKeepsOutput) {
  base::RealProcessRunner runner;
  // The two streams share one capture, so "why" follows "partial" in the order written, and the
  // failure does not discard them.
  base::Outcome out = ExecuteCommand(runner, "/bin/sh", {"-c", "echo partial; echo why >&2; exit 3"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "exit status 3");
  EXPECT_EQ(out.output, "partial\nwhy");
}

TEST(ExecuteCommand, MissingProgram) {
  base::RealProcessRunner runner;
  base::Outcome out = ExecuteCommand(runner, "telvar-no-such-program", {});
  ASSERT_FALSE(out.ok());
  // Under qemu-user, which starts a process by fork and exec, a program that
  // cannot start shows only as the child's exit status 127.
  EXPECT_THAT(out.error->message(),
              HasSubstr(testsupport::UnderEmulator() ? "exit status 127" : "executable file not found"));
  EXPECT_EQ(out.output, "");
}

TEST(ExecutePipedCommands, StandardOutputOnlyThroughBash) {
  base::RealProcessRunner runner;
  // grep passes "a" and "ab" and drops "b". "hidden" goes to standard error, which is not
  // captured, and the blank last line is trimmed away.
  base::Outcome out = ExecutePipedCommands(runner, "printf 'a\\nb\\nab\\n' | grep a; echo hidden >&2; echo '  '");
  EXPECT_TRUE(out.ok()) << base::ErrorText(out.error);
  EXPECT_EQ(out.output, "a\nab");
}

TEST(ExecutePipedCommands, NonZeroExit) {
  base::RealProcessRunner runner;
  // The output is trimmed on failure too: " left " becomes "left".
  base::Outcome out = ExecutePipedCommands(runner, "echo ' left '; echo gone >&2; exit 4");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "exit status 4");
  EXPECT_EQ(out.output, "left");
}

TEST(Executor, AppendsToInheritedEnvironmentAndKeepsOutputUntrimmed) {
  ::setenv("TELVAR_EXECUTOR_INHERITED", "kept", 1);
  // The shell prints one inherited variable and one from the template, so the output shows that
  // additions extend the environment rather than replace it.
  CommandTemplate tmpl{"/bin/sh",
                       {"-c", "echo \"$TELVAR_EXECUTOR_INHERITED $DEBIAN_FRONTEND\"; echo err >&2"},
                       {"DEBIAN_FRONTEND=noninteractive"}};
  base::RealProcessRunner runner;
  base::Outcome out = Executor(tmpl).Run(runner);
  ::unsetenv("TELVAR_EXECUTOR_INHERITED");
  EXPECT_TRUE(out.ok()) << base::ErrorText(out.error);
  // The final newline stays, unlike in ExecuteCommand.
  EXPECT_EQ(out.output, "kept noninteractive\nerr\n");
}

TEST(Executor, TemplateServesEveryRun) {
  CommandTemplate tmpl{"/bin/rpm", {"-Kv", "/work/temp-telvar.rpm"}, {}};
  testsupport::FakeProcessRunner runner;
  Executor first(tmpl);
  // Changes only this executor's own copy. The second executor, made from the same template
  // afterwards, must run without the extra argument, and the template must still hold its 2
  // arguments.
  first.cmd.args.push_back("changed");
  first.Run(runner);
  Executor(tmpl).Run(runner);
  EXPECT_THAT(runner.Lines(), ::testing::ElementsAre("/bin/rpm -Kv /work/temp-telvar.rpm changed",
                                                     "/bin/rpm -Kv /work/temp-telvar.rpm"));
  EXPECT_EQ(tmpl.args.size(), 2u);
}

}  // namespace
}  // namespace telvar
