/*
 * Drives the controller with a fake installer, service and clock and checks what each entry point
 * leaves behind. Failures are injected through fields of the fakes, and results are read back from
 * return values, captured log text and the recorded calls, sleeps and counters. Tests that loop
 * build a new ControllerFixture per row, so counters and breaker failures from one row cannot
 * reach the next; the others use the fixture they inherit.
 */
#include "plugins/telvar/agent.h"

#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/controller_fixture_test.h"

namespace telvar {
namespace {

using namespace std::chrono_literals;

class Controller : public ::testing::Test, public ControllerFixture {};

// The first two rows differ only in the stop flag. When package information cannot be had, an
// agent that already exists is still started (starts is 1), but not while a stop is under way
// (starts is 0). With no agent on the host there is nothing to fall back on and the pass just
// fails.
TEST_F(Controller, PassOutcomes) {
  struct Case {
    const char* name;
    bool infoFails;
    bool exists;
    bool stopping;
    bool ok;
    const char* logged;
    int starts;
  };
  for (const Case& c : {
           Case{"fails, exists, stop under way", true, true, true, false,
                "New msg:-stopping Telvar agent is ongoing. Quit running Telvar agent, err:[no document]", 0},
           Case{"fails, exists", true, true, false, false,
                "failed to install Telvar agent. Run Telvar agent anyway as it exists, err: [no document]", 1},
           Case{"fails, absent", true, false, false, false, "failed to install Telvar agent, err: [no document]", 0},
           Case{"succeeds, exists", false, true, false, true, "installation completed and running Telvar agent", 1},
       }) {
    ControllerFixture f;
    f.installer->infoError = c.infoFails ? std::optional(base::Error("no document")) : std::nullopt;
    f.service->exists = c.exists;
    f.status.stopInProgress = c.stopping;
    logger::Capture log;
    auto r = f.controller->installAndRunTelvarAgent();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_TRUE(log.Contains(c.logged)) << c.name;
    EXPECT_EQ(f.service->starts, c.starts) << c.name;
  }
}

// With the installer cut off from the service, exists stays false even though the install itself
// succeeds. The pass has to ask again after installing and return an error, not take the
// installer's success as its own.
TEST_F(Controller, InstallWithoutUnitAfterwardsIsAnError) {
  installer->service = nullptr;  // the package brings no unit
  service->exists = false;
  auto r = controller->installAndRunTelvarAgent();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to have Telvar agent service existing after successful installation");
}

// The four rows separate the decisions: a current single agent is left alone, an outdated or
// duplicated one is removed and then installed, and an absent one is installed with no uninstall
// before it. The absent case still counts one stop.
TEST_F(Controller, GuardedPassDecidesFromExistsOutdatedMultiple) {
  struct Case {
    bool exists, outdated, multiple;
    std::vector<std::string> after;  // calls after the three questions
    int stops;
  };
  // The braces take the flag passed to the install call, which fmt prints as true or false: true
  // in the rows where an agent existed before, false for the first install. The template is a
  // run-time string, hence fmt::runtime.
  const std::string install = "install pkg-bucket pkg-8-1.2.3.rpm {} pkg-8-1.2.3.noaarch.rpm 1.2.3";
  for (const Case& c : {
           Case{true, false, false, {}, 0},
           Case{true, true, false, {"uninstallConflicting", fmt::format(fmt::runtime(install), true)}, 1},
           Case{true, false, true, {"uninstallConflicting", fmt::format(fmt::runtime(install), true)}, 1},
           Case{false, false, false, {fmt::format(fmt::runtime(install), false)}, 1},
       }) {
    ControllerFixture f;
    f.service->exists = c.exists;
    f.installer->outdated = c.outdated;
    f.installer->multiple = c.multiple;
    ASSERT_TRUE(f.controller->installAndRunTelvarAgent());
    // All three questions are asked in this order in every row, even when the service is absent,
    // so the table lists only the calls that follow them.
    std::vector<std::string> want{"info", "outdated 1.2.3", "multiple"};
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(f.installer->Calls(), want);
    EXPECT_EQ(f.service->stops, c.stops);
    EXPECT_TRUE(f.service->running) << "the service is made to run after the pass";
  }
}

// The returned error is the step's own, unwrapped; only the log line says which step failed.
TEST_F(Controller, FailedStepsEndThePassWithTheirError) {
  service->exists = true;
  installer->outdated = true;
  installer->uninstallError = base::Error("rpm query failed");
  logger::Capture log;
  auto r = controller->installAndRunTelvarAgent();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rpm query failed");
  EXPECT_TRUE(log.Contains("failed to uninstall the Telvar agent, err: [rpm query failed]"));

  // Clearing the uninstall error lets the second pass get as far as the install step. Reusing the
  // controller works because two failures stay below the three that open its breaker.
  installer->uninstallError.reset();
  installer->installError = base::Error("exit status 1");
  r = controller->installAndRunTelvarAgent();
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.Contains("failed to install newest Telvar agent, err: [exit status 1]"));
}

// Start returns nothing, so its outcome is visible only through the status fields. The flag for a
// running pass must be down again after a failed pass too.
TEST_F(Controller, StartRecordsTheOutcomeForStatus) {
  installer->infoError = base::Error("download failed");
  controller->Start();
  EXPECT_EQ(status.Message(), "failed to install and run Telvar agent, err: [download failed]");
  EXPECT_FALSE(status.startInProgress);
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{4s}));

  // The second Start has to clear the recorded error as well as set the message: Message prefers
  // the error, so a leftover one would hide the success text.
  installer->infoError.reset();
  controller->Start();
  EXPECT_FALSE(status.LastError());
  EXPECT_EQ(status.Message(), "installation completed and running Telvar agent");
}

// An empty call list shows that Start leaves before the pass asks its first question.
TEST_F(Controller, StartQuitsWhenAStopIsUnderWay) {
  status.stopInProgress = true;
  logger::Capture log;
  controller->Start();
  EXPECT_TRUE(log.Contains("stopping Telvar agent is ongoing. Quit starting installing and running Telvar agent"));
  EXPECT_TRUE(installer->Calls().empty());
}

// The passes counter tells a failed pass from a refused one: it reaches 3 and stays there on the
// fourth call, which gets the breaker's error with the last failure quoted in it.
TEST_F(Controller, ThreeFailedPassesOpenTheBreaker) {
  installer->infoError = base::Error("no document");
  service->exists = false;
  for (int i = 0; i < 3; i++) (void)controller->installAndRunTelvarAgent();
  EXPECT_EQ(installer->passes, 3);
  auto r = controller->installAndRunTelvarAgent();
  EXPECT_EQ(installer->passes, 3) << "an open breaker runs no pass";
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "circuitbreaker:[updateTelvarAgent] is open, last err:no document, next attempt at:"));
  // Moving the fake clock 31 minutes takes it past the breaker's next attempt time. The
  // information error is cleared so that the trial pass can succeed.
  clock.Advance(31min);
  installer->infoError.reset();
  EXPECT_TRUE(controller->installAndRunTelvarAgent()) << "half-open admits a trial pass";
}

// The pause, the lowered flag, the armed exit and the closed log are checked outside the table
// because they hold in every row. A missing service or a failed stop must not keep the process
// from ending.
TEST_F(Controller, StopPausesArmsExitAndClosesLog) {
  struct Case {
    bool exists, failStop, ok;
    const char* logged;
  };
  for (const Case& c : {
           Case{true, false, true, "finish stopping Telvar agent by stopping agent service"},
           Case{false, false, true, "Telvar agent service is not existing. Skip stopping Telvar agent"},
           Case{true, true, false,
                "service manager is not setup correctly. Failed to stop Telvar agent, err: [exit status 1]"},
       }) {
    ControllerFixture f;
    f.service->exists = c.exists;
    f.service->failStop = c.failStop;
    logger::Capture log;
    auto r = f.controller->Stop();
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
    EXPECT_EQ(f.clock.Sleeps(), (std::vector<base::Duration>{5s}));
    EXPECT_FALSE(f.status.stopInProgress);
    EXPECT_EQ(f.exitArmed, 5);
    EXPECT_EQ(f.loggerClosed, 1);
  }
}

// A pass still under way when the plugin is stopped (the download waits
// lower stopInProgress, and a successful pass never looks at it) must not
// start the agent behind the Stop: the process ends with the agent stopped.
TEST_F(Controller, NoPassStartsTheAgentAfterStop) {
  // Both ways to a start are tried: after a successful install, and after failed package
  // information, where an existing agent would otherwise be started anyway.
  for (bool infoFails : {false, true}) {
    ControllerFixture f;
    f.installer->infoError = infoFails ? std::optional(base::Error("no document")) : std::nullopt;
    f.installer->outdated = true;
    ASSERT_TRUE(f.controller->Stop());
    // With the flag already down, it cannot be what holds the agent back in the pass below; the
    // controller must remember the Stop by itself.
    ASSERT_FALSE(f.status.stopInProgress);
    logger::Capture log;
    // The pass still reports how its installation went. Only the start is withheld.
    EXPECT_EQ(f.controller->installAndRunTelvarAgent().has_value(), !infoFails);
    EXPECT_EQ(f.service->starts, 0) << "info fails: " << infoFails;
    EXPECT_FALSE(f.service->running);
    EXPECT_TRUE(log.Contains("the plugin has been stopped. Quit running Telvar agent"));
  }
}

TEST_F(Controller, StatusMapsTheServiceState) {
  logger::Capture log;
  service->running = true;
  EXPECT_EQ(controller->Status(), AgentState::running);
  service->running = false;
  EXPECT_EQ(controller->Status(), AgentState::stopped);
  // AgentState has no value for a unit between states, so Status answers stopped and leaves the
  // detail in the log.
  service->transitional = true;
  EXPECT_EQ(controller->Status(), AgentState::stopped);
  EXPECT_TRUE(
      log.Contains("Telvar agent is in transitive status, mark status as stopped, note: [agent systemd service "
                   "telvar-agent_config_downloader.timer is not running]"));
}

TEST_F(Controller, FaultInsideThePassEndsTheProcessWithStatus2) {
  // An ordinary failure comes back as a base::Error and is recorded for Status; throwing here
  // stands for a fault that no step reports as a result.
  struct Throwing : testsupport::FakeInstaller {
    base::Result<RemoteAgentInfo> getRemoteTelvarAgentInfoV2() override { throw std::logic_error("broken invariant"); }
  };
  ControllerFixture f;
  // The exit hook records the status in f instead of ending the test process. It captures f by
  // reference, so f must be declared first and outlive this agent.
  agent throwing(std::make_unique<testsupport::FakeService>(), std::make_unique<Throwing>(), f.clock, f.random,
                 f.status,
                 AgentHooks{.exitAfter = [](base::Duration) {},
                            .closeLogger = [] {},
                            .exitProcess = [&](int s) { f.fatalExit = s; },
                            .logToFile = [] {}});
  logger::Capture log;
  throwing.Start();
  EXPECT_EQ(f.fatalExit, 2);
  EXPECT_TRUE(
      log.Contains("fatal error in starting installing and running Telvar agent, panicking: [broken invariant]"));
}

}  // namespace
}  // namespace telvar
