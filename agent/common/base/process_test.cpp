#include "agent/common/base/process.h"
#include "tests/support/emulator.h"
#include "tests/support/fake_process_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/common/base/io.h"

namespace telvar::base {
namespace {

using testsupport::FakeProcessRunner;

TEST(RealProcessRunner, CapturesTheRequestedStreams) {
  RealProcessRunner r;
  Command cmd{"/bin/sh", {"-c", "echo out; echo err >&2"}};
  cmd.capture = Capture::Combined;
  EXPECT_EQ(r.Run(cmd).output, "out\nerr\n");
  cmd.capture = Capture::Stdout;
  EXPECT_EQ(r.Run(cmd).output, "out\n");
  cmd.capture = Capture::None;
  EXPECT_EQ(r.Run(cmd).output, "");
}

// A package handed to a privileged helper comes on standard input: the
// bytes arrive whole, a link in place of the file is not followed, and a
// missing file is the caller's error, before anything runs.
TEST(RealProcessRunner, StandardInputFromAFile) {
  char dir[] = "/tmp/telvar-stdin-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/pkg", link = std::string(dir) + "/link";
  std::string bytes("pkg\0bytes\n", 10);
  ASSERT_TRUE(WriteFile(file, bytes, 0600));
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  RealProcessRunner r;
  Command cat{"/bin/cat", {}, {}, Capture::Stdout};
  cat.stdinFile = file;
  EXPECT_EQ(r.Run(cat).output, bytes);
  EXPECT_EQ(cat.Line(), "/bin/cat < " + file);
  for (const std::string& path : {link, std::string(dir) + "/missing"}) {
    cat.stdinFile = path;
    Outcome refused = r.Run(cat);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_TRUE(refused.error->message().starts_with("open " + path + ": ")) << refused.error->message();
  }
  // Without a file the child reads an empty input.
  EXPECT_EQ(r.Run({"/bin/cat", {}, {}, Capture::Stdout}).output, "");
  std::filesystem::remove_all(dir);
}

TEST(RealProcessRunner, ReportsExitStatusSignalAndLaunchFailure) {
  RealProcessRunner r;
  Outcome exit3 = r.Run({"/bin/sh", {"-c", "echo partial; exit 3"}, {}, Capture::Combined});
  ASSERT_FALSE(exit3.ok());
  EXPECT_EQ(exit3.error->message(), "exit status 3");
  EXPECT_EQ(exit3.output, "partial\n");

  Outcome killed = r.Run({"/bin/sh", {"-c", "kill -TERM $$"}});
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.error->message(), "signal: terminated");

  // qemu-user starts a process by fork and exec, never with the parent
  // waiting on the exec as vfork does: a program that cannot start shows
  // only as the child's exit status 127, after the start has succeeded.
  const bool forkSemantics = testsupport::UnderEmulator();
  Outcome missing = r.Run({"/nonexistent/tool", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message(),
            forkSemantics ? "exit status 127" : "fork/exec /nonexistent/tool: no such file or directory");

  Outcome notOnPath = r.Run({"no-such-tool-on-path", {}});
  ASSERT_FALSE(notOnPath.ok());
  EXPECT_EQ(notOnPath.error->message(),
            forkSemantics ? "exit status 127" : "exec: \"no-such-tool-on-path\": executable file not found in $PATH");
}

TEST(RealProcessRunner, AddedEnvironmentExtendsAndOverridesInherited) {
  setenv("TELVAR_TEST_INHERITED", "yes", 1);
  setenv("DEBIAN_FRONTEND", "dialog", 1);
  RealProcessRunner r;
  Command cmd{"/bin/sh",
              {"-c", "echo $TELVAR_TEST_INHERITED; env | grep ^DEBIAN_FRONTEND="},
              {"DEBIAN_FRONTEND=noninteractive"},
              Capture::Stdout};
  EXPECT_EQ(r.Run(cmd).output, "yes\nDEBIAN_FRONTEND=noninteractive\n");
  unsetenv("DEBIAN_FRONTEND");
}

TEST(RealProcessRunner, NewProcessGroupAndKill) {
  RealProcessRunner r;
  Command cmd{"/bin/sh", {"-c", "sleep 30"}};
  cmd.newProcessGroup = true;
  auto child = r.Start(cmd);
  ASSERT_TRUE(child);
  int pid = (*child)->Pid();
  if (testsupport::UnderEmulator()) {
    // qemu-user starts a process by fork and exec, and the start returns
    // before the child has made its group, as vfork's would not: wait for
    // the group the child makes.
    for (int i = 0; i < 500 && getpgid(pid) != pid; i++) usleep(10000);
  }
  EXPECT_EQ(getpgid(pid), pid);
  ASSERT_TRUE(r.Kill(-pid, SIGTERM));
  Outcome out = (*child)->Wait();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "signal: terminated");
  auto gone = r.Kill(pid, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "kill: no such process");
}

TEST(FakeProcessRunner, ScriptsByPrefixAndRecords) {
  FakeProcessRunner f;
  f.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "is-active"}, FakeProcessRunner::ExitStatus(3));
  f.OnAny([](const Command& c) { return FakeProcessRunner::Ok("handled " + c.program); });
  EXPECT_FALSE(f.Run({"/usr/bin/sudo", {"-n", "/bin/systemctl", "is-active", "x.service"}}).ok());
  EXPECT_EQ(f.Run({"rpm", {"-qa"}}).output, "handled rpm");
  EXPECT_EQ(f.Lines(), (std::vector<std::string>{"/usr/bin/sudo -n /bin/systemctl is-active x.service", "rpm -qa"}));
}

}  // namespace
}  // namespace telvar::base
