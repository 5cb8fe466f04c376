// The timed command runner against real processes: a command that outlives
// its deadline has its whole process group terminated.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/text.h"
#include "agent/common/logger/logger.h"
#include "plugins/telvar/service_unix.h"
#include "tests/support/temp_dir.h"

namespace telvar {
namespace {

// Gone, or a zombie waiting for its reaper.
bool processEnded(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls for up to three seconds.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 300; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

TEST(TimedCommand, DeadlineTerminatesWholeGroupAndReportsExpiry) {
  testsupport::TempDir dir;
  const std::string d = dir.path();
  // The grandchild notes the SIGTERM it gets; it would run for ever otherwise.
  dir.Write("grandchild.sh", "trap 'echo term > " + d +
                                 "/grandchild.term; exit 0' TERM\n"
                                 "echo $$ > " +
                                 d +
                                 "/grandchild.pid\n"
                                 "while :; do sleep 0.05; done\n");
  dir.Write("leader.sh", "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" > " + d +
                             "/leader\n"
                             "/bin/sh " +
                             d +
                             "/grandchild.sh &\n"
                             "while [ ! -s " +
                             d +
                             "/grandchild.pid ]; do sleep 0.01; done\n"
                             "wait\n");
  logger::Capture log;

  auto r = runSystemdCommandWithTimeout(base::SystemEnv(), std::chrono::milliseconds(800), "/bin/sh",
                                        {dir.File("leader.sh")});

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(r.error().message(), "deadline of 800ms exceeded");

  // The child led a group of its own, and the group was signalled by its negated id.
  auto leader = base::Split(base::TrimSpace(dir.Read("leader")), " ");
  ASSERT_EQ(leader.size(), 2u);
  EXPECT_EQ(leader[0], leader[1]);
  EXPECT_TRUE(log.Contains("Killing the process group -" + leader[0]));
  EXPECT_TRUE(log.Contains("The command /bin/sh was inerrupted with: deadline of 800ms exceeded"));
  EXPECT_TRUE(log.Contains("Command /bin/sh completed with error deadline of 800ms exceeded"));
  EXPECT_FALSE(log.Contains("Failed to kill the process"));

  const std::string grandchild = base::TrimSpace(dir.Read("grandchild.pid"));
  ASSERT_FALSE(grandchild.empty());
  // A failing run must not leave the endless grandchild behind.
  struct Reap {
    std::string pid;
    ~Reap() {
      if (!processEnded(pid)) ::kill(std::stoi(pid), SIGKILL);
    }
  } reap{grandchild};
  EXPECT_TRUE(eventually([&] { return base::TrimSpace(dir.Read("grandchild.term")) == "term"; }));
  EXPECT_TRUE(eventually([&] { return processEnded(grandchild); }));
}

TEST(TimedCommand, CommandWithinDeadlineReportsItsOwnOutcome) {
  logger::Capture log;
  auto ok = runSystemdCommandWithTimeout(base::SystemEnv(), std::chrono::seconds(5), "/bin/sh", {"-c", "exit 0"});
  EXPECT_TRUE(ok);
  auto failed = runSystemdCommandWithTimeout(base::SystemEnv(), std::chrono::seconds(5), "/bin/sh", {"-c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  EXPECT_THAT(log.Messages(), ::testing::ElementsAre("Command /bin/sh completed successfully",
                                                     "The command completed without timeout or cancel",
                                                     "Command /bin/sh completed with error exit status 3",
                                                     "The command completed without timeout or cancel"));
}

}  // namespace
}  // namespace telvar
