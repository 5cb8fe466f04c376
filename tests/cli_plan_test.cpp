// `telvar -cli -plan` on a sandboxed rpm-family system against the local
// cloud: the decision and the action for the instance's real identity, and
// proof that nothing was written: the stubs saw only queries and every file
// of the sandbox is as it was.
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "tests/support/child.h"
#include "tests/support/local_cloud.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kSandbox = std::string(TELVAR_SOURCE_DIR) + "/tools/sandbox/telvar-sandbox";

// Every file under root with its content (links by target), except the
// stubs' call log.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (rel == "state/calls.log" || rel == "state/calls.lock") continue;
    if (e.is_symlink())
      files[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      files[rel] = telvar::base::ReadFile(e.path().string()).value_or("<unreadable>");
    else
      files[rel] = "<dir>";
  }
  return files;
}

// What differs between two snapshots, one line per path.
std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, content] : after) {
    auto it = before.find(path);
    if (it == before.end())
      out.push_back("added " + path);
    else if (it->second != content)
      out.push_back("changed " + path);
  }
  for (const auto& [path, content] : before)
    if (!after.contains(path)) out.push_back("removed " + path);
  return out;
}

// A stub call that only reads: systemctl queries (directly or through
// sudo -n) and rpm queries.
bool isQuery(const std::string& line) {
  auto words = telvar::base::Split(line, " ");
  size_t i = 0;
  if (words.size() > 2 && words[0] == "sudo" && words[1] == "-n") i = 2;
  if (i < words.size() && (words[i] == "systemctl" || words[i] == "/bin/systemctl") && i + 1 < words.size()) {
    const std::string& verb = words[i + 1];
    return verb == "cat" || verb == "show" || verb == "is-active" || verb == "status" || verb == "is-enabled";
  }
  return words.size() > 1 && words[0] == "rpm" && (words[1] == "-q" || words[1] == "-qa" || words[1] == "-qp");
}

class CliPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto probe = telvar::testsupport::RunChild({"/usr/bin/unshare", "--mount", "true"});
    if (probe.exitStatus != 0) GTEST_SKIP() << "no mount namespaces here: " << probe.err;
    auto started = cloud_.Start();
    ASSERT_TRUE(started) << started.error().message();
    // Lay the sandbox out once, stubs' own bookkeeping included, so the
    // plan's run starts from a settled tree.
    auto laid = sandbox({"/bin/bash", "-c", "rpm -qa; systemctl is-active telvar-agent.service; true"});
    ASSERT_EQ(laid.exitStatus, 0) << laid.err;
  }

  telvar::testsupport::ChildResult sandbox(const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"/bin/bash",     kSandbox,      "--dir",
                                     sandbox_.path(), "--trust-key", cloud_.dir() + "/pki/package-signing.pub.pem",
                                     "--jitter",      "30s",         "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return telvar::testsupport::RunChild(
        argv,
        {"TELVAR_IMDS_BASE_URL=" + cloud_.url(), "TELVAR_OBJECTSTORAGE_ENDPOINT=" + cloud_.url(),
         "QELM_SDK_AUTH_CLIENT_REGION_URL=" + cloud_.url(), "TELVAR_COMMERCIAL_NAMESPACE=ns"},
        "", 60);
  }

  void publish(const std::string& rollout) {
    auto text = telvar::base::ReadFile(cloud_.dir() + "/rollouts/" + rollout);
    ASSERT_TRUE(text);
    ASSERT_TRUE(
        telvar::base::WriteFile(cloud_.dir() + "/objectstorage/ns/telvar-agent-config/versionInfoV2.yml", *text, 0644));
  }

  telvar::testsupport::LocalCloud cloud_;
  telvar::testsupport::TempDir sandbox_;
};

TEST_F(CliPlanTest, ReportsTheDecisionAndActionAndWritesNothing) {
  for (const auto& [rollout, version] : {std::pair("stable.yml", "1.0.0"), std::pair("canary.yml", "1.1.0")}) {
    SCOPED_TRACE(rollout);
    publish(rollout);
    auto before = snapshot(sandbox_.path());
    (void)fs::remove(sandbox_.File("state/calls.log"));

    // The configured 30s jitter would hold a pass; the plan does not wait.
    auto plan = sandbox({TELVAR_BINARY, "-cli", "-plan"});
    EXPECT_EQ(plan.exitStatus, 3) << plan.out << plan.err;
    EXPECT_THAT(plan.out, HasSubstr(fmt::format("target     {} from telvar-agent-bucket, package telvar-agent-8-{}.rpm",
                                                version, version)));
    EXPECT_THAT(plan.out, HasSubstr("installed  package (none), service unit missing\n"));
    EXPECT_THAT(plan.out, HasSubstr("action     install\n"));

    const std::string calls = sandbox_.Read("state/calls.log");
    EXPECT_THAT(calls, HasSubstr("systemctl cat telvar-agent.service"));
    for (const auto& line : telvar::base::Split(calls, "\n")) {
      if (!line.empty()) {
        EXPECT_TRUE(isQuery(line)) << "a call that is not a query: " << line;
      }
    }
    EXPECT_EQ(changes(before, snapshot(sandbox_.path())), std::vector<std::string>{});
  }
}

}  // namespace
