/*
 * Checks the service managers and the stop ladder against a simulated host, without systemd or
 * real signals. A test sets the host's answers in the fixture, calls a routine, and compares the
 * command lines, signals, sleeps and log messages it left behind. Commands take two paths: a timed
 * stop is started as a child object whose end the test controls, while the others are answered at
 * once by rules or by the fixture's fallback. Time is a fake clock, which a hanging stop moves to
 * its deadline itself. Log texts are matched literally, so rewording a message breaks tests.
 */
#include "plugins/telvar/service_unix.h"

#include <algorithm>
#include <csignal>
#include <deque>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace telvar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pair = std::pair<int, int>;

// The trailing space lets a test append verb and unit directly. The fixture sets neither program
// path, so these are the defaults of the environment's paths.
const std::string kCtl = "/usr/bin/sudo -n /bin/systemctl ";
// The unit names are spelled out instead of taken from the header, so a changed constant there
// makes the manager tests fail.
const std::string kService = "telvar-agent.service";
const std::string kTimer = "telvar-agent_config_downloader.timer";
// The leading slash lets the name be appended straight to a hierarchy root.
const std::string kCgroup = "/system.slice/telvar-agent.service";

base::Outcome Failed(int status, std::string output = "") {
  return testsupport::FakeProcessRunner::ExitStatus(status, std::move(output));
}

// How one timed stop command behaves.
enum class Stop { Ok, Fail, Hang };

// A systemd host in miniature: systemctl answers from runner rules, timed
// stops behave as queued, and a hanging stop ends only when its process
// group is signalled, or when systemd signals the unit's processes (its stop
// job then completes).
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    // env holds plain pointers to the fixture's members, so a copy of it still shares this clock;
    // a test that needs its own runner copies env and replaces that one pointer.
    env.clock = &clock;
    env.runner = &runner;
    env.files = &base::SystemFileSystem();  // the control groups are files in dir
    // This directory does not exist until a test writes into it, so lookups go to the unified root
    // by default.
    env.paths.cgroupV1Root = dir.File("cgroup/systemd");
    // This root ends in a slash and group names begin with one; the path tests expect a single
    // slash where they meet.
    env.paths.cgroupV2Root = dir.File("cgroup") + "/";
    runner.OnStart([this](const base::Command& cmd) { return startStop(cmd); });
    runner.OnKill([this](int pid, int sig) { return kill(pid, sig); });
    // The fallback for commands run without a deadline; a rule added with runner.On takes
    // precedence over it.
    runner.OnAny([this](const base::Command& cmd) { return otherCommand(cmd); });
  }

  // The service's control group with its process list under the unified root.
  void GroupWithProcesses(const std::string& procs) {
    // Name and file belong together: the name alone makes the unit report a group whose process
    // list cannot be found.
    controlGroup = kCgroup;
    dir.Write("cgroup" + kCgroup + "/cgroup.procs", procs);
  }

  // Returns a copy taken under the lock, since signals may be recorded from the watcher's side.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  testsupport::TempDir dir;
  testsupport::FakeClock clock;
  testsupport::FakeProcessRunner runner;
  base::Env env;
  StatusFields status;
  logger::Capture log;

  // What the host answers.
  std::string activeState = "inactive";
  std::string controlGroup;   // empty: the unit has none
  int unitKillStatus = 0;     // exit status of "systemctl kill"
  int unitSignalStatus = 0;   // exit status of "systemctl kill -s SIGTERM --kill-who=all"
  std::deque<Stop> stops;     // one per timed stop, in order; Ok when none left
  bool killPermitted = true;  // kill(2) allowed

 private:
  // The child behind one timed stop. Ok and Fail end at once with status 0 or 1; Hang runs through
  // the deadline and then waits to be signalled. It points back into the fixture and must not
  // outlive it.
  class FakeStop : public base::Child {
   public:
    FakeStop(ServiceTest* t, int pid, Stop how) : t_(t), pid_(pid), how_(how) {}
    int Pid() const override { return pid_; }
    base::Outcome Wait() override {
      if (how_ == Stop::Ok) return testsupport::FakeProcessRunner::Ok();
      if (how_ == Stop::Fail) return Failed(1);
      // Moving the clock makes the watcher's deadline pass. This has to come before the lock is
      // taken, because the signal that follows is recorded by signal(), which locks the same
      // mutex.
      t_->clock.Advance(kStopDeadline);
      std::unique_lock lock(t_->mu);
      // Bounded, so a watcher that never signals fails the test instead of hanging it.
      if (!t_->cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return t_->signalled.contains(-pid_) || t_->signalled.contains(kUnit); })) {
        // No other fake command ends with 99, so this status in a failure message points to a
        // signal that never came.
        return Failed(99);
      }
      // The child's own account of its death. The code under test has to report the deadline
      // instead, and one test checks that this text is never logged.
      return base::Outcome{"", base::Error("signal: terminated")};
    }

   private:
    ServiceTest* t_;
    int pid_;
    Stop how_;
  };

  base::Result<std::unique_ptr<base::Child>> startStop(const base::Command& cmd) {
    std::lock_guard lock(mu);
    // Without a group of its own, signalling the negated pid would not reach the stop command and
    // its children.
    EXPECT_TRUE(cmd.newProcessGroup);
    Stop how = Stop::Ok;
    if (!stops.empty()) {
      how = stops.front();
      stops.pop_front();
    }
    // Times are offsets from the fixture's creation, which gives readable entries such as "...
    // stop telvar-agent.service at +1s".
    events.push_back(fmt::format("{} at +{}", cmd.Line(), clock.Now() - start));
    // Pids count up from 4000, so each timed stop in a test has its own group id and the first one
    // is -4000.
    return std::make_unique<FakeStop>(this, nextPid++, how);
  }

  // Records a delivered signal and wakes a hanging stop. Entries stay in the set, so a signal that
  // arrives before Wait begins to wait still releases it.
  void signal(int pid) {
    {
      std::lock_guard lock(mu);
      signalled.insert(pid);
      events.push_back(fmt::format("signal {}", pid));
    }
    cv.notify_all();
  }

  base::Result<void> kill(int pid, int sig) {
    // A refused signal returns before it is recorded: it appears among runner.Kills(), which lists
    // attempts, but not in Events().
    if (!killPermitted) return base::Fail(base::Error::System("kill: operation not permitted", EPERM));
    EXPECT_EQ(sig, SIGTERM);
    signal(pid);
    return {};
  }

  // Stands for every process of the unit in the signalled set.
  static constexpr int kUnit = 0;

  // Tells commands apart by argument count as well as verb: seven arguments with "kill" is the
  // signal to the whole unit, four is the plain kill, six with "show" is a property query.
  // Whatever matches none of these succeeds.
  base::Outcome otherCommand(const base::Command& cmd) {
    const auto& a = cmd.args;
    if (a.size() == 7 && a[2] == "kill") {
      EXPECT_THAT(a, ElementsAre("-n", "/bin/systemctl", "kill", "-s", "SIGTERM", "--kill-who=all", kService));
      // A failed unit signal reaches nobody, so it must return before a hanging stop could be
      // released.
      if (unitSignalStatus != 0) return Failed(unitSignalStatus);
      signal(kUnit);
    }
    if (a.size() == 6 && a[2] == "show") {
      // Replies in systemctl's "Property=value" form. Every property but ActiveState is answered
      // with controlGroup; while that is empty the reply is a bare "name=", which the value query
      // treats as an error.
      return testsupport::FakeProcessRunner::Ok(a[4] + "=" + (a[4] == "ActiveState" ? activeState : controlGroup) +
                                                "\n");
    }
    if (a.size() == 4 && a[2] == "kill" && unitKillStatus != 0) return Failed(unitKillStatus);
    return testsupport::FakeProcessRunner::Ok();
  }

  // Members are initialised in order of declaration, so clock, declared above, already exists when
  // this reads it.
  base::TimePoint start = clock.Now();
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> signalled;
  std::vector<std::string> events;
  int nextPid = 4000;
};

// ---- the stop ladder ----

TEST_F(ServiceTest, StopEndsAtStateCheckWhenServiceIsInactive) {
  ASSERT_TRUE(runStopAgent(env, kService, kTimer));
  // The timer goes first and has no state check; after the service's stop, the state "inactive"
  // ends the ladder, so neither signal nor pause follows.
  EXPECT_THAT(runner.Lines(), ElementsAre(kCtl + "stop " + kTimer, kCtl + "stop " + kService,
                                          kCtl + "show -p ActiveState " + kService));
  EXPECT_THAT(runner.Kills(), IsEmpty());
  EXPECT_THAT(clock.Sleeps(), IsEmpty());
  EXPECT_TRUE(log.Contains("The service is in the state inactive"));
  EXPECT_TRUE(log.Contains("The service telvar-agent.service has been stopped"));
  EXPECT_TRUE(log.Contains("Command /usr/bin/sudo completed successfully"));
  EXPECT_TRUE(log.Contains("The command completed without timeout or cancel"));
  EXPECT_TRUE(log.Contains("Successfully stopped the Telvar agent"));
  // A stop that finishes early has to cancel its deadline, or the timer would later fire for a
  // process group that is gone.
  EXPECT_EQ(clock.PendingTimers(), 0);
}

TEST_F(ServiceTest, StopThatOutlivesDeadlineSignalsItsGroupAndReportsExpiry) {
  // The only timed stop hangs. The clock jumps 30 seconds, the watcher signals group -4000, and
  // Wait returns; the ladder still reports success although the stop itself failed.
  stops = {Stop::Hang};
  ASSERT_TRUE(levelToStop(env, kService));
  EXPECT_THAT(runner.Kills(), ElementsAre(Pair{-4000, SIGTERM}));
  EXPECT_TRUE(log.Contains("The command /usr/bin/sudo was inerrupted with: deadline of 30s exceeded"));
  EXPECT_TRUE(log.Contains("Killing the process group -4000"));
  EXPECT_TRUE(log.Contains("Command /usr/bin/sudo completed with error deadline of 30s exceeded"));
  EXPECT_TRUE(log.Contains("Failed to stop telvar-agent.service: deadline of 30s exceeded"));
  EXPECT_FALSE(log.Contains("signal: terminated"));
  // The state is checked next, and being inactive ends the ladder.
  EXPECT_THAT(runner.Lines(), ElementsAre(kCtl + "stop " + kService, kCtl + "show -p ActiveState " + kService));
}

TEST_F(ServiceTest, TimedCommandReportsExpiryAsTimeout) {
  stops = {Stop::Hang};
  // The command is never executed: the start handler only records its line, so any program and
  // arguments would do.
  auto r = runSystemdCommandWithTimeout(env, kStopDeadline, "/usr/bin/sudo", {"-n", "/bin/true"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(r.error().message(), "deadline of 30s exceeded");
}

TEST_F(ServiceTest, TimedCommandStartFailureIsReturnedWithoutLogging) {
  // Replaces the fixture's start handler, so no child comes into being and the error arises before
  // there is anything to watch.
  runner.OnStart([](const base::Command&) -> base::Result<std::unique_ptr<base::Child>> {
    return base::Fail(base::Error("fork/exec /usr/bin/sudo: no such file or directory"));
  });
  auto r = runSystemdCommandWithTimeout(env, kStopDeadline, "/usr/bin/sudo", {"-n"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec /usr/bin/sudo: no such file or directory");
  // Reporting a failed start is left to the caller; the timed command itself stays silent and
  // leaves no deadline pending.
  EXPECT_THAT(log.Messages(), IsEmpty());
  EXPECT_EQ(clock.PendingTimers(), 0);
}

TEST_F(ServiceTest, UnsettledStateSignalsGroupPausesAndStopsAgain) {
  // Only "inactive" settles the ladder. "failed" goes through the same steps as "deactivating",
  // though systemd no longer counts such a unit as active.
  for (std::string state : {"failed", "deactivating"}) {
    SCOPED_TRACE(state);
    activeState = state;
    GroupWithProcesses("101\n102\n");
    ASSERT_TRUE(levelToStop(env, kService));
  }
  // Both passes: the group's processes get SIGTERM, then one second later the second stop.
  const std::string stop = kCtl + "stop " + kService;
  // Clock and event list carry over between passes. The first pass starts at +0s and pauses one
  // second, so the second starts at +1s and makes its last stop at +2s.
  EXPECT_THAT(Events(), ElementsAre(stop + " at +0s", "signal 101", "signal 102", stop + " at +1s",  //
                                    stop + " at +1s", "signal 101", "signal 102", stop + " at +2s"));
  EXPECT_THAT(clock.Sleeps(), ElementsAre(std::chrono::seconds(1), std::chrono::seconds(1)));
  EXPECT_TRUE(log.Contains("The service is in the state deactivating"));
  EXPECT_TRUE(log.Contains("Checking the cgroup file " + dir.File("cgroup") + kCgroup +
                           "/cgroup.procs for processes in the group"));
  EXPECT_TRUE(log.Contains("Sending a SIGTERM to 101"));
  // No queued behaviour is left, so the second stop succeeds and the final kill is not needed.
  EXPECT_FALSE(log.Contains("Killing the service"));
}

// Lines that are not a number, and ids that are no process of the service
// (0 is the reader's own process group outside its namespace, 1 is init,
// negative ids are groups), are logged and skipped.
TEST_F(ServiceTest, LinesThatNameNoProcessOfTheServiceAreSkipped) {
  activeState = "failed";
  // Seven lines, two signals: "abc" and " 7" do not parse, as leading blanks are not trimmed; 0, 1
  // and -4000 parse but lie below 2; "+102" parses as 102.
  GroupWithProcesses("101\nabc\n 7\n0\n1\n-4000\n+102\n");
  ASSERT_TRUE(levelToStop(env, kService));
  EXPECT_THAT(runner.Kills(), ElementsAre(Pair{101, SIGTERM}, Pair{102, SIGTERM}));
  EXPECT_TRUE(log.Contains("Process ID abc is not an integer.  Continuing on: parsing \"abc\": invalid syntax"));
  EXPECT_TRUE(log.Contains("Process ID  7 is not an integer."));
  for (const char* id : {"0", "1", "-4000"}) {
    EXPECT_TRUE(log.Contains(fmt::format("Process ID {} is not a process of the service.  Continuing on", id)));
  }
}

TEST_F(ServiceTest, OverlongLineEndsProcessListReading) {
  activeState = "failed";
  // Just over the limit, so the line end comes in the same read as the excess.
  GroupWithProcesses("101\n" + std::string(64 * 1024 + 1, '1') + "\n102\n");
  // Called directly because the ladder succeeds regardless and would hide the error.
  auto r = terminateInServiceGroup(env, kService);
  ASSERT_FALSE(r);
  EXPECT_THAT(runner.Kills(), ElementsAre(Pair{101, SIGTERM}));
  EXPECT_TRUE(log.Contains("Failed to processes the PIDs file: line too long"));
}

TEST_F(ServiceTest, EmptyStateAndMissingGroupStillPauseAndStopAgain) {
  // Neither query answers: the state reads empty and no process is signalled.
  runner.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "show"}, Failed(1, "Failed to connect to bus\n"));
  ASSERT_TRUE(levelToStop(env, kService));
  EXPECT_TRUE(log.Contains(
      "WARN: Failed to get the system status for telvar-agent.service.  Continuing on under the assumption that "
      "the state is not what we want exit status 1"));
  EXPECT_TRUE(log.Contains("telvar-agent.service command failed with output Failed to connect to bus"));
  EXPECT_TRUE(log.Contains("Failed to get the control group: exit status 1"));
  EXPECT_THAT(runner.Kills(), IsEmpty());
  EXPECT_THAT(clock.Sleeps(), ElementsAre(std::chrono::seconds(1)));
  // A plain stop as the last command shows that the ladder went on to its second stop and, since
  // that succeeded, did not fall back to kill.
  EXPECT_EQ(runner.Lines().back(), kCtl + "stop " + kService);
}

TEST_F(ServiceTest, GroupWithoutProcessFileEndsTerminationRungOnly) {
  activeState = "failed";
  // Sets the name without writing a process list, so the group is known but its file cannot be
  // found.
  controlGroup = kCgroup;
  ASSERT_TRUE(levelToStop(env, kService));
  EXPECT_TRUE(log.Contains("Failed to get terminate cgroup information about the control group '" + kCgroup +
                           "' could not be found "));
  EXPECT_THAT(clock.Sleeps(), ElementsAre(std::chrono::seconds(1)));
  EXPECT_TRUE(log.Contains("Sending a second stop"));
}

TEST_F(ServiceTest, FailedSecondStopFallsBackToSystemctlKill) {
  for (bool killFails : {false, true}) {
    SCOPED_TRACE(killFails);
    // The queue covers the service's two timed stops. The timer's stop runs as an ordinary command
    // and takes nothing from it, so Ok meets the first service stop and Fail the second.
    stops = {Stop::Ok, Stop::Fail};
    activeState = "failed";
    unitKillStatus = killFails ? 5 : 0;
    // stopTelvarAgent succeeds whatever the kill does.
    ASSERT_TRUE(runStopAgent(env, kService, kTimer));
    EXPECT_EQ(runner.Lines().back(), kCtl + "kill " + kService);
  }
  // The log spans both passes: the fallback is announced twice, succeeds in one pass and fails in
  // the other, and the stop as a whole reports success both times.
  EXPECT_EQ(log.Count("Killing the service the telvar-agent.service because the stop command failed: exit status 1"),
            2);
  EXPECT_EQ(log.Count("Successfully killed the service telvar-agent.service"), 1);
  EXPECT_EQ(log.Count("The kill command failed exit status 5, continuing on hopefully"), 1);
  EXPECT_EQ(log.Count("Successfully stopped the Telvar agent"), 2);
}

TEST_F(ServiceTest, FailedTimerStopEndsStopWithoutLadder) {
  // A rule for the timer's stop alone; the service's stop would still succeed if it were reached.
  runner.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "stop", kTimer}, Failed(1));
  auto r = runStopAgent(env, kService, kTimer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  // Nothing after the timer's stop: the service is not touched, so its state is unchanged when the
  // error comes back.
  EXPECT_THAT(runner.Lines(), ElementsAre(kCtl + "stop " + kTimer));
  EXPECT_TRUE(log.Contains("Failed to stop systemd service telvar-agent_config_downloader.timer"));
  EXPECT_FALSE(log.Contains("Running the stop command with a timeout"));
}

// Processes the plugin may not signal get the signal from systemd, which
// reaches exactly the unit's processes: once for the hung stop's group, and
// once for the whole list of the group, however many ids it holds.
TEST_F(ServiceTest, RefusedKillGoesToTheUnitThroughSystemd) {
  killPermitted = false;
  // The hanging stop can end only through the unit signal here, since the direct signal to its
  // group is refused.
  stops = {Stop::Hang};
  activeState = "failed";
  GroupWithProcesses("101\n102\n");
  ASSERT_TRUE(levelToStop(env, kService));
  const std::string unitSignal = kCtl + "kill -s SIGTERM --kill-who=all " + kService;
  auto lines = runner.Lines();
  // One for the hung stop and one for the list. Process 101 triggers the second; when 102 is
  // refused as well, the unit has already been signalled.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), unitSignal), 2);
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("/usr/bin/kill")));
  // The direct signal is still tried for each target first, the group and then both processes,
  // although every attempt is refused.
  EXPECT_THAT(runner.Kills(), ElementsAre(Pair{-4000, SIGTERM}, Pair{101, SIGTERM}, Pair{102, SIGTERM}));
  EXPECT_EQ(log.Count("The signal call expectedly failed, sending the signal via sudo."), 2);
  EXPECT_TRUE(log.Contains("Sending a SIGTERM to 102"));
  EXPECT_TRUE(log.Contains("Failed to stop telvar-agent.service: deadline of 30s exceeded"));
}

TEST_F(ServiceTest, KillFailingEvenThroughSudoIsReported) {
  killPermitted = false;
  unitSignalStatus = 1;
  activeState = "failed";
  GroupWithProcesses("101\n");
  ASSERT_TRUE(levelToStop(env, kService));
  EXPECT_TRUE(log.Contains("TERM KILL ON 101 Failed: exit status 1"));
  // A group id is refused like a pid, and the fallback again addresses the whole unit, so -77
  // appears nowhere in the command.
  auto r = killSudoPid(env, -77, SIGTERM, kService);
  ASSERT_FALSE(r);
  EXPECT_EQ(runner.Lines().back(), kCtl + "kill -s SIGTERM --kill-who=all " + kService);
}

// ---- control-group paths ----

TEST_F(ServiceTest, CGroupPathPrefersSystemdHierarchy) {
  // An empty name would point at the hierarchy's root, so it is rejected with a message of its
  // own.
  EXPECT_EQ(getSystemdCGroupPath(env, "").error().message(), "the cgroup name cannot be empty");
  EXPECT_EQ(getSystemdCGroupPath(env, kCgroup).error().message(),
            "information about the control group '/system.slice/telvar-agent.service' could not be found ");

  // An empty list is enough: the lookup asks whether the file exists, not what it holds.
  dir.Write("cgroup" + kCgroup + "/cgroup.procs", "");
  EXPECT_EQ(getSystemdCGroupPath(env, kCgroup).value(), dir.File("cgroup") + kCgroup + "/cgroup.procs");

  // Once the v1 hierarchy exists it is the only root looked at.
  dir.Write("cgroup/systemd" + kCgroup + "/cgroup.procs", "");
  // The file under the unified root is still there, so this shows precedence and not merely a
  // second place to look.
  EXPECT_EQ(getSystemdCGroupPath(env, kCgroup).value(), dir.File("cgroup/systemd") + kCgroup + "/cgroup.procs");
  EXPECT_FALSE(getSystemdCGroupPath(env, "/system.slice/other.service"));
}

// ---- queries, start and the managers ----

TEST_F(ServiceTest, IsRunningTable) {
  // One combination of unit states. An empty error means a settled state, in which running is
  // compared; clears tells whether the last error must be gone afterwards.
  struct Row {
    bool service, timer;
    bool running;
    std::string error, logged;
    bool clears;
  };
  const Row rows[] = {
      {false, false, false, "", "service telvar-agent.service is not active, agent is stopped", true},
      {false, true, false, "agent systemd service telvar-agent.service is not running",
       "in transitive status, service telvar-agent.service is not active", false},
      {true, false, false, "agent systemd service telvar-agent_config_downloader.timer is not running",
       "in transitive status, service telvar-agent_config_downloader.timer is not active", false},
      {true, true, true, "", "agent systemd service is running", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logged);
    // A fresh runner for each row keeps the list of commands to that row's two queries.
    testsupport::FakeProcessRunner r;
    r.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "is-active", kService}, row.service ? base::Outcome{} : Failed(3));
    r.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "is-active", kTimer}, row.timer ? base::Outcome{} : Failed(3));
    base::Env e = env;
    e.runner = &r;
    // Sets an error beforehand so that clearing it can be seen; in the mixed states it has to
    // survive.
    status.SetLastError(base::Error("download failed"));
    logger::Capture rowLog;

    auto got = SystemdServiceManager(e, status).isRunning();
    if (row.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, row.running);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.error);
    }
    EXPECT_EQ(status.LastError().has_value(), !row.clears);
    EXPECT_THAT(rowLog.Messages(), ElementsAre(row.logged));
    // Both queries appear in every row, including those where the first result alone would rule
    // out "running".
    EXPECT_THAT(r.Lines(), ElementsAre(kCtl + "is-active " + kService, kCtl + "is-active " + kTimer));
  }
}

TEST_F(ServiceTest, ServiceValue) {
  // Either value or error is filled: an empty error selects the comparison with value.
  struct Row {
    std::string name;
    base::Outcome outcome;
    std::string value, error;
  };
  const Row rows[] = {
      {"value with line end", testsupport::FakeProcessRunner::Ok("ActiveState=inactive\n"), "inactive", ""},
      {"empty value", testsupport::FakeProcessRunner::Ok("ActiveState=\n"), "", "the key ActiveState does not exist"},
      {"no output", testsupport::FakeProcessRunner::Ok(""), "", "the key ActiveState does not exist"},
      {"only the first key removed", testsupport::FakeProcessRunner::Ok("ActiveState=ActiveState=x"), "ActiveState=x",
       ""},
      {"command fails", Failed(1, "Unit not found.\n"), "", "exit status 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::FakeProcessRunner r;
    // Naming only the program makes the rule match whatever is run through sudo.
    r.On({"/usr/bin/sudo"}, row.outcome);
    base::Env e = env;
    e.runner = &r;
    auto got = getSystemdServiceValue(e, kService, "ActiveState");
    if (row.error.empty()) {
      EXPECT_EQ(got.value(), row.value);
    } else {
      EXPECT_EQ(got.error().message(), row.error);
    }
    ASSERT_EQ(r.Calls().size(), 1u);
    EXPECT_EQ(r.Calls()[0].Line(), kCtl + "show -p ActiveState " + kService);
    EXPECT_EQ(r.Calls()[0].capture, base::Capture::Combined);
  }
  // The fixture's capture sees all rows, yet only the failing command logs; an empty value is
  // reported through the error alone.
  EXPECT_THAT(log.Messages(), ElementsAre("telvar-agent.service command failed with output Unit not found.\n"));
}

TEST_F(ServiceTest, ExistenceFollowsUnitFileQuery) {
  EXPECT_TRUE(runIsTelvarAgentExist(env, kService));
  EXPECT_TRUE(log.Contains("agent exists on host"));
  // The first query above was answered by the fallback; from here on the same command fails.
  runner.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "cat"}, Failed(1));
  EXPECT_FALSE(SystemdServiceManager(env, status).isTelvarAgentExist());
  EXPECT_TRUE(log.Contains("agent is not exist, err: exit status 1"));
  EXPECT_THAT(runner.Lines(), ElementsAre(kCtl + "cat " + kService, kCtl + "cat " + kService));
}

TEST_F(ServiceTest, StartRunsLadderThenServiceThenTimer) {
  ASSERT_TRUE(newSystemdServiceManager(env, status)->startTelvarAgent());
  // An inactive service ends the ladder at its state check; the timer is not stopped.
  EXPECT_THAT(runner.Lines(), ElementsAre(kCtl + "stop " + kService, kCtl + "show -p ActiveState " + kService,
                                          kCtl + "start " + kService, kCtl + "start " + kTimer));
  EXPECT_TRUE(log.Contains("Verifing that the agent is stopped completely before starting"));
  EXPECT_TRUE(log.Contains("Successfully start agent"));
}

TEST_F(ServiceTest, StartFailures) {
  runner.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "start", kService}, Failed(1));
  auto r = runStartAgent(env, kService, kTimer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  // The service's start is the last command, so the timer is not started after a failure.
  EXPECT_EQ(runner.Lines().back(), kCtl + "start " + kService);
  EXPECT_TRUE(log.Contains("Failed to start systemd service telvar-agent.service"));

  // This runner has none of the fixture's handlers, so the state needs a rule; "inactive" ends the
  // ladder before the starts.
  testsupport::FakeProcessRunner r2;
  r2.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "show"}, testsupport::FakeProcessRunner::Ok("ActiveState=inactive"));
  r2.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "start", kTimer}, Failed(4));
  base::Env e = env;
  e.runner = &r2;
  auto t = runStartAgent(e, kService, kTimer);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "exit status 4");
  EXPECT_TRUE(log.Contains("Failed to start systemd service telvar-agent_config_downloader.timer"));
  // The log covers both halves of the test, so neither failure may announce success.
  EXPECT_FALSE(log.Contains("Successfully start agent"));
}

TEST_F(ServiceTest, WindowsManagerPassesEmptyTimerName) {
  runner.On({"/usr/bin/sudo", "-n", "/bin/systemctl", "is-active", ""}, Failed(3));
  auto manager = newWindowsServiceManager(env, status);
  // The result converts to false because it holds an error: one active unit of two is the mixed
  // state, not a settled "stopped".
  EXPECT_FALSE(manager->isRunning());  // the service is active, the empty "timer" is not
  ASSERT_TRUE(manager->stopTelvarAgent());
  auto calls = runner.Calls();
  // Guards the indexing below, which would read past the end if fewer commands had run.
  ASSERT_GE(calls.size(), 4u);
  // Arguments are compared one by one because an empty one is easily overlooked in a joined
  // command line.
  EXPECT_THAT(calls[0].args, ElementsAre("-n", "/bin/systemctl", "is-active", "telvar-agent"));
  EXPECT_THAT(calls[1].args, ElementsAre("-n", "/bin/systemctl", "is-active", ""));
  EXPECT_THAT(calls[2].args, ElementsAre("-n", "/bin/systemctl", "stop", ""));
  EXPECT_EQ(calls[3].Line(), kCtl + "stop telvar-agent");
}

}  // namespace
}  // namespace telvar
