/*
 * Runs a plugin made by NewTelvarPlugin on the fixture's controller and checks its state, its
 * status messages and what reaches the service and installer fakes. A pass runs in the background
 * after the call that launched it has returned, so a test calls WaitIdle before it reads what the
 * pass left behind. Tests steer a pass by setting fields on the fakes first, and raise
 * startInProgress by hand where no new pass may begin. The storm test repeats the calls from many
 * threads to check that passes stay apart.
 */
#include "plugins/telvar/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/controller_fixture_test.h"

namespace telvar {
namespace {

class Plugin : public ::testing::Test, public ControllerFixture {
 protected:
  // Base classes are built before members, so the fixture's controller and status exist here. The
  // plugin keeps references to both and, as a member of the derived class, is destroyed before
  // them.
  std::unique_ptr<TelvarPlugin> plugin = NewTelvarPlugin(*controller, status);
};

TEST_F(Plugin, FreshPluginReportsNotStartedAndTheEmptyMessage) {
  service->exists = false;
  auto report = plugin->Status();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->name, "telvar");
  EXPECT_EQ(report->version, TELVAR_VERSION);
  EXPECT_EQ(report->status, "notStarted");
  // The report carries one empty string, not an empty list. The storm test relies on this too when
  // it demands exactly one message.
  EXPECT_EQ(report->messages, std::vector<std::string>{""});
  EXPECT_TRUE(installer->Calls().empty()) << "no pass without a Start";
}

TEST_F(Plugin, StartLaunchesAPassAndReportsRunning) {
  // The pass waits until Start has returned, as its 4-second pause makes it do.
  std::promise<void> started;
  // A shared future can be waited on more than once, so the gate stays open for later passes once
  // the promise is set.
  onPassStart = [gate = started.get_future().share()] { gate.wait(); };
  EXPECT_TRUE(*plugin->Start());
  // This must be read before the gate opens, because the finished pass replaces the message.
  EXPECT_EQ(status.LastStatusMessage(), "started plugin, but agent has not started yet");
  started.set_value();
  WaitIdle();
  auto report = plugin->Status();
  EXPECT_EQ(report->status, "running");
  EXPECT_EQ(report->messages, std::vector<std::string>{"installation completed and running Telvar agent"});
}

TEST_F(Plugin, StartDuringAPassIsIgnoredButStillRunning) {
  // Raising the flag by hand imitates an unfinished start. Start then launches nothing but still
  // returns true and moves the state to running.
  status.startInProgress = true;
  logger::Capture log;
  EXPECT_TRUE(*plugin->Start());
  EXPECT_TRUE(log.Contains("ignore start signal received from parent as last start signal hasn't completed"));
  EXPECT_EQ(status.LastStatusMessage(), "starting plugin");
  EXPECT_EQ(plugin->currentStateForTest(), PluginState::running);
  EXPECT_FALSE(controller->passLaunched());
}

TEST_F(Plugin, FailedPassIsTheOnlyMessageUntilItClears) {
  installer->infoError = base::Error("no document");
  // The assertion only checks that Start returned a value. The pass fails later, in the
  // background, so its error can surface only through the status message.
  ASSERT_TRUE(plugin->Start());
  WaitIdle();
  status.startInProgress = true;  // keep Status from launching another pass
  auto report = plugin->Status();
  EXPECT_EQ(report->messages, std::vector<std::string>{"failed to install and run Telvar agent, err: [no document]"});
}

TEST_F(Plugin, StatusWhileRunningRepairsThroughAnotherPass) {
  ASSERT_TRUE(plugin->Start());
  WaitIdle();
  // Counted once the first pass is over, so the difference below belongs to Status alone.
  int passes = installer->passes;
  service->running = false;  // the agent died
  (void)plugin->Status();
  WaitIdle();
  EXPECT_EQ(installer->passes, passes + 1);
  EXPECT_TRUE(service->running);
}

TEST_F(Plugin, StopSucceedsOrKeepsTheState) {
  ASSERT_TRUE(plugin->Start());
  WaitIdle();
  // A failed stop hands the service's error to the caller and leaves the state at running, so a
  // second Stop can try again.
  service->failStop = true;
  logger::Capture log;
  auto failed = plugin->Stop();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1");
  EXPECT_TRUE(log.Contains("failed to stop plugin:telvar err:exit status 1"));
  EXPECT_EQ(plugin->currentStateForTest(), PluginState::running);
  EXPECT_EQ(exitArmed, 5) << "the exit is armed all the same";

  service->failStop = false;
  EXPECT_TRUE(*plugin->Stop());
  EXPECT_EQ(plugin->currentStateForTest(), PluginState::stopped);
}

TEST_F(Plugin, StatusWhenStoppedStopsAStillRunningAgent) {
  ASSERT_TRUE(plugin->Start());
  WaitIdle();
  ASSERT_TRUE(plugin->Stop());
  // The Stop above is already counted, so one more stop can only come from Status.
  int stops = service->stops;
  service->running = true;  // something started it again
  auto report = plugin->Status();
  EXPECT_EQ(report->status, "stopped");
  EXPECT_EQ(service->stops, stops + 1);
  EXPECT_FALSE(service->running);

  // Capturing starts here to see only the second Status, which finds the agent already down.
  logger::Capture log;
  (void)plugin->Status();
  EXPECT_TRUE(log.Contains("agent is stopped, do nothing"));
}

// Host calls arrive on many threads at once, as gRPC serves them: passes
// never overlap, every report is whole and names a state the calls can set,
// and no stop is left marked as under way.
TEST_F(Plugin, StormOfStartStopAndStatusKeepsPassesApartAndReportsWhole) {
  // A pass that lasts a few milliseconds gives other threads time to call in while it runs.
  installer->passTime = std::chrono::milliseconds(3);
  const std::set<std::string> states = {"notStarted", "running", "stopped"};
  // Failure texts are left out on purpose: a pass that fails during the storm shows up as a bad
  // report.
  const std::set<std::string> messages = {"", "starting plugin", "started plugin, but agent has not started yet",
                                          "installation completed and running Telvar agent"};
  std::mutex badMu;
  std::vector<std::string> badReports;
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; t++) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        // Thread 0 stops at i = 49, 99, 149 and 199. These are odd rounds, so each Stop takes the
        // place of a Status and no Start is lost.
        if (t == 0 && i % 50 == 49) {
          (void)plugin->Stop();
        } else if ((t + i) % 2 == 0) {
          (void)plugin->Start();
        } else {
          auto report = plugin->Status();
          if (!report || !states.contains(report->status) || report->messages.size() != 1 ||
              !messages.contains(report->messages[0])) {
            // The callers share badReports, so they append under the mutex. It is read without the
            // lock only after the joins.
            std::lock_guard lock(badMu);
            std::string text = report ? report->status + ":" : "error";
            if (report) {
              for (const auto& m : report->messages) text += " [" + m + "]";
            }
            badReports.push_back(text);
          }
        }
        if (i % 25 == 0) (void)controller->Status();
      }
    });
  }
  for (auto& c : callers) c.join();
  // The last call may have left a pass running, so the counters are read only after this wait.
  WaitIdle();
  EXPECT_GT(installer->passes, 0);
  EXPECT_EQ(installer->maxInPass, 1);
  EXPECT_THAT(badReports, ::testing::IsEmpty());
  EXPECT_FALSE(status.stopInProgress);
}

TEST(PluginStateText, Names) {
  EXPECT_EQ(PluginStateText(0), "notStarted");
  EXPECT_EQ(PluginStateText(3), "exited");
  // 4 is the enum's own unknown and prints bare, while 9 lies outside the enum and keeps its
  // number in the text.
  EXPECT_EQ(PluginStateText(4), "unknown");
  EXPECT_EQ(PluginStateText(9), "unknown state: 9");
  EXPECT_EQ(AgentStateText(1), "stopped");
  EXPECT_EQ(AgentStateText(-1), "unknown state: -1");
}

}  // namespace
}  // namespace telvar
