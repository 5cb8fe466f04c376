// The install helper as built, run for real as root in the sandbox (whose
// stub package tools record what they were asked and take faults), with its
// package on a pipe the test holds: what a signal does at each step, what a
// run killed outright leaves and the next run clears, and a full staging
// file system. The sandbox's /var/tmp is a folder of the test's, so what a
// run left there is seen after it ended.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/io.h"
#include "agent/common/base/settings.h"
#include "agent/common/base/text.h"
#include "tests/support/child.h"
#include "tests/support/host_calls.h"
#include "tests/support/local_cloud.h"
#include "tests/support/plugin_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/temp_dir.h"
#include "tools/devcloud/sample.h"
#include "tools/host/handshake_line.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr char kHelper[] = "/usr/libexec/telvar/telvar-install-agent";
// How long a helper may take to end after a signal while it stages or checks.
constexpr auto kPromptly = 2s;

// A helper run in the sandbox, the leader of a process group of its own,
// its package coming on a pipe the test writes and closes.
class HelperRun {
 public:
  HelperRun(const std::vector<std::string>& argv, const std::string& errFile) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~HelperRun() {
    closeInput();
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      Wait(10s);
    }
  }

  pid_t pid() const { return pid_; }
  void write(const std::string& bytes) { ASSERT_TRUE(telvar::base::WriteAll(in_, bytes)); }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The wait status, or nullopt when the run outlived the bound.
  std::optional<int> Wait(std::chrono::milliseconds bound) {
    auto end = Clock::now() + bound;
    while (!status_) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() >= end) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
};

class InstallHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new telvar::testsupport::TempDir();
    telvar::devcloud::SampleOptions options;
    options.namespaceName = "ns";
    ASSERT_TRUE(telvar::devcloud::GenerateSamples(cloud_->path(), options).has_value());
  }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    if (auto why = telvar::testsupport::Sandbox::Unavailable()) GTEST_SKIP() << *why;
    if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    sandbox_.emplace(cloud_->path() + "/pki/package-signing.pub.pem");
    // A first run sets the sandbox up, so that a run below starts at once.
    auto ready = telvar::testsupport::RunChild(sandbox_->Wrap({"/bin/true"}), {}, "", 60);
    ASSERT_EQ(ready.exitStatus, 0) << ready.err;
  }

  static std::string package() {
    auto bytes =
        telvar::base::ReadFile(cloud_->path() + "/objectstorage/ns/telvar-agent-bucket/telvar-agent-8-1.0.0.rpm");
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
  }

  std::unique_ptr<HelperRun> start(const std::vector<std::string>& sandboxOptions = {}) {
    return std::make_unique<HelperRun>(sandbox_->Wrap({kHelper, "dnf", "install"}, sandboxOptions), errFile());
  }
  std::string errFile() const { return sandbox_->dir() + "/helper-output"; }
  std::string output() const {
    std::string text = telvar::base::ReadFile(errFile()).value_or("");
    fs::remove(errFile());
    return text;
  }
  std::string varTmp() const { return sandbox_->dir() + "/vartmp"; }
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(varTmp())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> stagingFolders() const {
    std::vector<std::string> names;
    for (const auto& n : left()) {
      if (n.starts_with("telvar-install-agent.")) names.push_back(n);
    }
    return names;
  }

  // Waits until pred holds, at most bound.
 public:
  static bool eventually(const std::function<bool()>& pred, std::chrono::seconds bound = 20s) {
    auto end = Clock::now() + bound;
    while (!pred()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 protected:
  bool called(const std::string& what) const { return sandbox_->Calls().find(what) != std::string::npos; }

  static telvar::testsupport::TempDir* cloud_;
  std::optional<telvar::testsupport::Sandbox> sandbox_;
};

telvar::testsupport::TempDir* InstallHelperTest::cloud_ = nullptr;

std::string interrupted(const std::string& name) {
  return "telvar-install-agent: interrupted by " + name + " before the package tool ran; nothing was installed\n";
}

TEST_F(InstallHelperTest, ASignalWhileTheCopyArrivesEndsTheRunAtOnceAndLeavesNothing) {
  for (auto [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    auto run = start();
    run->write(package().substr(0, 100));  // a part of it; the rest never comes
    ASSERT_TRUE(eventually([&] { return !stagingFolders().empty(); })) << output();
    auto t0 = Clock::now();
    ::kill(run->pid(), sig);
    auto status = run->Wait(kPromptly);
    auto took = Clock::now() - t0;
    ASSERT_TRUE(status) << "still running " << kPromptly.count() << "s after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;
    EXPECT_EQ(output(), interrupted(name));
    EXPECT_THAT(left(), IsEmpty());
    std::printf("helper | %s while staging | ended after %.2fs | left: nothing\n", name,
                std::chrono::duration<double>(took).count());
  }
  EXPECT_THAT(sandbox_->Calls(), Not(HasSubstr("dnf")));
}

TEST_F(InstallHelperTest, ASignalDuringACheckEndsTheCheckAndTheRun) {
  sandbox_->SetFault("hang-check", "1");
  auto run = start();
  run->write(package());
  run->closeInput();
  ASSERT_TRUE(eventually([&] { return called(" -Kv "); })) << output();
  ::kill(run->pid(), SIGTERM);
  auto status = run->Wait(kPromptly);
  ASSERT_TRUE(status) << "still running " << kPromptly.count() << "s after the signal";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_EQ(output(), interrupted("SIGTERM"));
  EXPECT_THAT(left(), IsEmpty());
  EXPECT_THAT(sandbox_->Calls(), Not(HasSubstr("dnf")));
}

// The caller's whole process group is signalled, as a host that stops the
// plugin does: the tool, in a group of its own, hears it once, from the
// helper, finishes its transaction on the staged copy, and only then is the
// copy removed.
TEST_F(InstallHelperTest, ASignalWhileTheToolRunsIsPassedOnAndWaitedFor) {
  sandbox_->SetFault("slow-transaction", "1");
  auto run = start();
  run->write(package());
  run->closeInput();
  ASSERT_TRUE(eventually([&] { return called("dnf --disablerepo"); })) << output();
  std::this_thread::sleep_for(500ms);
  auto t0 = Clock::now();
  ::kill(-run->pid(), SIGTERM);
  auto status = run->Wait(20s);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  EXPECT_GE(took, 1s) << "the helper did not wait for the tool";
  EXPECT_THAT(output(), HasSubstr("Installed:\n  telvar-agent-1.0.0-1.x86_64\nComplete!\n"));
  EXPECT_THAT(sandbox_->Calls(), HasSubstr("dnf transaction finished after TERM, package file present\n"));
  EXPECT_TRUE(fs::exists(sandbox_->dir() + "/state/rpm/db/telvar-agent/HEADER"));
  EXPECT_THAT(left(), IsEmpty());
  std::printf(
      "helper | process group SIGTERM while the tool runs | ended %.2fs later, after the tool | left: nothing\n",
      std::chrono::duration<double>(took).count());
}

// SIGKILL leaves the copy; the next run removes it, and only it: a live
// run's folder, another owner's folder and a link stay as they are.
TEST_F(InstallHelperTest, TheNextRunRemovesWhatAKilledRunLeftAndNothingElse) {
  auto live = start();
  live->write(package().substr(0, 100));
  ASSERT_TRUE(eventually([&] { return stagingFolders().size() == 1; }));
  const std::string liveFolder = stagingFolders()[0];
  auto killed = start();
  killed->write(package().substr(0, 100));
  ASSERT_TRUE(eventually([&] { return stagingFolders().size() == 2; }));
  std::string stale;
  for (const auto& n : stagingFolders()) {
    if (n != liveFolder) stale = n;
  }
  ::kill(killed->pid(), SIGKILL);
  ASSERT_TRUE(killed->Wait(5s));
  ASSERT_EQ(stagingFolders().size(), 2u);  // before: the killed run's copy stays
  telvar::testsupport::TempDir elsewhere;
  elsewhere.Write("keep", "a file a link points at");
  fs::create_directory_symlink(elsewhere.path(), varTmp() + "/telvar-install-agent.LINK01");
  fs::create_directory(varTmp() + "/telvar-install-agent.OTHER1");
  ASSERT_EQ(::chown((varTmp() + "/telvar-install-agent.OTHER1").c_str(), 65534, 65534), 0);

  auto next = start();
  next->write(package());
  next->closeInput();
  auto status = next->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string said = output();
  EXPECT_THAT(said, HasSubstr("telvar-install-agent: removed /var/tmp/" + stale +
                              ", left by an earlier run that did not finish\n"));
  EXPECT_THAT(said, Not(HasSubstr(liveFolder)));
  EXPECT_THAT(stagingFolders(),
              UnorderedElementsAre("telvar-install-agent.LINK01", "telvar-install-agent.OTHER1", liveFolder));
  EXPECT_TRUE(fs::exists(elsewhere.File("keep")));

  // The live run goes on to its end and removes its own.
  live->write(package().substr(100));
  live->closeInput();
  status = live->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output();
  EXPECT_THAT(stagingFolders(), ElementsAre("telvar-install-agent.LINK01", "telvar-install-agent.OTHER1"));
}

// /var/tmp on a tiny file system: one line that names it, nothing left.
TEST_F(InstallHelperTest, AFullStagingFileSystemIsNamedAndNothingIsLeft) {
  auto r = telvar::testsupport::RunChild(sandbox_->Wrap({"/bin/bash", "-c",
                                                         "head -c 200000 /dev/zero | " + std::string(kHelper) +
                                                             " dnf install; echo \"status $?\"; ls -A /var/tmp"},
                                                        {"--vartmp-size", "64k"}),
                                         {}, "", 60);
  EXPECT_EQ(r.err,
            "telvar-install-agent: no room to stage the package in /var/tmp: the file system mounted on /var/tmp is "
            "full\n");
  EXPECT_EQ(r.out, "status 1\n");
  EXPECT_THAT(sandbox_->Calls(), Not(HasSubstr("dnf")));
}

// The plugin as the host runs it, on a sandbox whose /var/tmp fills up: the
// pass fails with the helper's line, nothing is staged, and once there is
// room the next pass (the host's polls launch them) installs the agent.
TEST(StagingFileSystem, APassFailsWhileItIsFullAndTheNextSucceedsOnceThereIsRoom) {
  if (auto why = telvar::testsupport::Sandbox::Unavailable()) GTEST_SKIP() << *why;
  if (geteuid() != 0) GTEST_SKIP() << "the test fills the plugin's /var/tmp as root";
  telvar::testsupport::LocalCloud cloud;
  auto started = cloud.Start();
  ASSERT_TRUE(started) << started.error().message();
  telvar::testsupport::Sandbox sandbox(cloud.dir() + "/pki/package-signing.pub.pem");
  std::vector<std::string> env = telvar::testsupport::LocalCloudEnv(cloud.url());
  env.push_back("CORVANE_PLUGIN_COOKIE=" + telvar::base::StartupSettings().handshakeCookie);
  telvar::testsupport::PluginProcess plugin(sandbox.Wrap({TELVAR_BINARY}, {"--vartmp-size", "256k"}), env,
                                            {"PLUGIN_CLIENT_CERT", "PLUGIN_PROTOCOL_VERSIONS"});
  auto line = plugin.HandshakeLine(30);
  ASSERT_TRUE(line) << plugin.Stderr();
  auto handshake = telvar::host::ParseHandshakeLine(*line, 1);
  ASSERT_TRUE(handshake) << *line;
  const std::string root = "/proc/" + std::to_string(plugin.pid()) + "/root";
  auto channel = grpc::CreateChannel("unix:" + root + handshake->address, grpc::InsecureChannelCredentials());
  telvar::testsupport::HostCalls host(channel);

  // Everything but a few blocks taken.
  const std::string filler = root + "/var/tmp/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    ::close(fd);
  }
  const std::string full =
      "telvar-install-agent: no room to stage the package in /var/tmp: the file system mounted on /var/tmp is full";
  proto::StartResponse out;
  ASSERT_TRUE(host.Start(&out).ok());
  auto statusMessage = [&] {
    proto::StatusResponse status;
    return host.Status(&status).ok() && status.messages_size() == 1 ? status.messages(0) : std::string();
  };
  auto t0 = Clock::now();
  ASSERT_TRUE(InstallHelperTest::eventually([&] { return sandbox.Log().find(full) != std::string::npos; }, 30s))
      << sandbox.Log();
  const std::string failed = "failed to install and run Telvar agent, err: [exit status 1]";
  ASSERT_TRUE(InstallHelperTest::eventually([&] { return sandbox.Log().find(failed) != std::string::npos; }, 10s))
      << sandbox.Log();
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(root + "/var/tmp")) staged.push_back(e.path().filename().string());
  EXPECT_THAT(staged, ElementsAre("filler"));
  EXPECT_THAT(sandbox.Calls(), Not(HasSubstr("dnf --disablerepo")));
  std::printf("staging | /var/tmp full | pass failed after %.1fs with the helper's line | left: nothing\n",
              std::chrono::duration<double>(Clock::now() - t0).count());

  fs::remove(filler);
  t0 = Clock::now();
  std::string said;
  InstallHelperTest::eventually(
      [&] { return (said = statusMessage()) == "installation completed and running Telvar agent"; }, 60s);
  EXPECT_EQ(said, "installation completed and running Telvar agent") << sandbox.Log();
  staged.clear();
  for (const auto& e : fs::directory_iterator(root + "/var/tmp")) staged.push_back(e.path().filename().string());
  EXPECT_THAT(staged, IsEmpty());
  std::printf("staging | room again | next pass installed after %.1fs\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  host.Shutdown();
  EXPECT_EQ(plugin.Wait(10), 0);
}

}  // namespace
