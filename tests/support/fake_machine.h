// The machine's seams for a test: fixed paths in a temporary folder, the
// fake process runner, a fake clock and a scripted random source, bundled in
// an Env. Files are real, below the temporary folder.
#pragma once

#include "agent/common/base/env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_random.h"
#include "tests/support/temp_dir.h"

namespace telvar::testsupport {

struct FakeMachine {
  TempDir dir;
  FakeProcessRunner runner;
  FakeClock clock;
  ScriptedRandom random;
  base::Env env;
  FakeMachine() {
    env.runner = &runner;
    env.clock = &clock;
    env.files = &base::SystemFileSystem();
    env.random = &random;
    env.paths.workDir = dir.File("work");
    env.paths.gpgKeyCentos7 = dir.File("keys/rpm-gpg-pub-key-centos7");
    env.paths.gpgKeyCentos8 = dir.File("keys/rpm-gpg-pub-key-centos8");
    env.paths.osRelease = dir.File("etc/os-release");
    env.paths.centosRelease = dir.File("etc/centos-release");
  }
};

}  // namespace telvar::testsupport
