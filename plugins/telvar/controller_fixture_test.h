// A controller over the behaving fakes of its collaborators, shared by the
// controller and plugin tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "plugins/telvar/agent.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_controller_parts.h"
#include "tests/support/fake_random.h"

namespace telvar {

// A controller over the fakes, with the process effects recorded.
struct ControllerFixture {
  testsupport::FakeClock clock;
  testsupport::ScriptedRandom random;
  StatusFields status;
  testsupport::FakeService* service = new testsupport::FakeService();
  testsupport::FakeInstaller* installer = new testsupport::FakeInstaller();
  std::atomic<int> exitArmed{0};
  std::atomic<int> loggerClosed{0};
  std::atomic<int> fatalExit{-1};
  std::unique_ptr<agent> controller;
  // Runs at the start of every pass (where the pass points the log at its file).
  std::function<void()> onPassStart;

  ControllerFixture() {
    installer->service = service;
    AgentHooks hooks{
        .exitAfter = [this](base::Duration d) { exitArmed = static_cast<int>(d.count() / 1000000000); },
        .closeLogger = [this] { loggerClosed++; },
        .exitProcess = [this](int s) { fatalExit = s; },
        .logToFile =
            [this] {
              if (onPassStart) onPassStart();
            },
    };
    controller = std::make_unique<agent>(std::unique_ptr<telvarService>(service),
                                         std::unique_ptr<PackageInstaller>(installer), clock, random, status, hooks);
  }
  ~ControllerFixture() { WaitIdle(); }

  // Waits (bounded) until no launched pass is running.
  void WaitIdle() {
    for (int i = 0; i < 5000 && controller->passLaunched(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace telvar
