// The fault matrix: the real executable in plugin mode on the sandbox, driven
// over its socket as the host drives it, against the local cloud, with one
// fault per row. For every row: the exact text the operator sees, that no
// package was installed or removed, that no temporary file is left, that the
// process still serves where the flow keeps serving, and that nothing waited
// past the stated bound.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/settings.h"
#include "agent/common/base/text.h"
#include "tests/support/host_calls.h"
#include "tests/support/local_cloud.h"
#include "tests/support/plugin_process.h"
#include "tests/support/sandbox.h"
#include "tools/host/handshake_line.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::IsEmpty;

// What a loaded machine may add to a stated bound.
constexpr auto kSlack = 5s;
// The lines that begin what the operator reads: a start-up that ended the
// process, and a failed pass.
const std::string kStartUpFailed = "failed to initialized agent, err: [";
const std::string kNoObjectStorageClient =
    "failed to initialize object storage client, err: [can not create client, bad configuration: failed to get "
    "security token: failed to renew security token: ";
const std::string kFailedPass = "failed to install and run Telvar agent, err: [";

// The package of the sample rollout, its fallback name and the file both go to.
const std::string kPackage = "telvar-agent-8-1.0.0.rpm";
const std::string kFallbackPackage = "telvar-agent-8-1.0.0.noaarch.rpm";
const std::string kPackageCache = "/var/lib/corvane/plugins/telvar/temp-telvar.rpm";
#if defined(__x86_64__)
const std::string kArch = "amd64";
#else
const std::string kArch = "{*}";
#endif

// The request for a package object, as transfer errors name it.
std::string packageGet(const std::string& object) {
  return "Get \"http://127.0.0.1:{*}/n/ns/b/telvar-agent-bucket/o/" + object + "\"";
}

// The lines of a package download whose copy into the cache file failed
// with why; then the fallback's lines, or the final failure after the fallback.
std::vector<std::string> copyFailed(const std::string& object, const std::string& why) {
  return {"failed to write content into cache file " + kPackageCache + ", err: [" + why + "]",
          "failed to write file " + object + " to cache " + kPackageCache + ", err: [" + why + "]"};
}
std::string fallingBack(const std::string& why) {
  return "failed to download [" + kPackage + "],attempting to fallback to noarch since it is not working with [" +
         kArch + "], err: [" + why + "]";
}
std::string bothFailed(const std::string& why) {
  return "failed to download [" + kPackage + "] and [" + kFallbackPackage + "] and write Telvar agent to temp file " +
         kPackageCache + ", err: [" + why + "]";
}

std::vector<std::string> lines(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string kCutShort = "reading body: transfer closed with {*} bytes remaining to read";
const std::string kDiskFull = "write " + kPackageCache + ": no space left on device";
const std::string kFallbackMissing = "Service error:ObjectNotFound. The object '" + kFallbackPackage +
                                     "' was not found in the bucket 'telvar-agent-bucket'. http status code: 404. Kvx "
                                     "request id: {*}";

// Whether text is pattern, where each "{*}" in pattern stands for any run of
// characters (request ids, timings).
bool Fits(const std::string& text, const std::string& pattern) {
  std::vector<std::string> parts = telvar::base::Split(pattern, "{*}");
  if (parts.size() == 1) return text == pattern;
  if (!text.starts_with(parts.front()) || !text.ends_with(parts.back())) return false;
  size_t at = parts.front().size();
  for (size_t i = 1; i + 1 < parts.size(); i++) {
    at = text.find(parts[i], at);
    if (at == std::string::npos) return false;
    at += parts[i].size();
  }
  return at + parts.back().size() <= text.size();
}

// A local port nobody listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

enum class Stage {
  startUp,  // the fault is there from the launch; start-up fails and the process ends
  pass,     // the fault meets an install-and-run pass; the process keeps serving
  stop,     // the fault meets the host's Stop; the flow ends the process after it
};

struct Row {
  std::string name;
  Stage stage;
  // What the operator sees ({*}: a part that differs per run): the log line
  // of the failed start-up, the Status message after the failed pass, or
  // the log line of the stop ladder.
  std::string seen;
  // Log lines the operator finds in this order ({*} as in seen), others between them.
  std::vector<std::string> logged = {};
  // The stated bound, from the launch (start-up) or the call (pass, stop).
  std::chrono::seconds bound;
  std::function<void(telvar::devcloud::Faults&)> cloudFault = [](telvar::devcloud::Faults&) {};
  std::vector<std::string> sandboxOptions = {};
  bool metadataRefused = false;
  // The package is also published under its fallback name, so that both
  // attempts meet the fault.
  bool fallbackPublished = false;
  int hangingStops = 0;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::vector<Row> kRows = {
    {.name = "MetadataRefusesConnections",
     .stage = Stage::startUp,
     .seen = kStartUpFailed +
             "failed to get configuration provider, err: [failed to create a new key provider for instance "
             "principal: failed to get the region name from http://127.0.0.1:{*}/kvx/v2/instance/region: Get "
             "\"http://127.0.0.1:{*}/kvx/v2/instance/region\": Failed to connect to 127.0.0.1 port {*} after {*} ms: "
             "Couldn't connect to server]]",
     .bound = 10s,
     .metadataRefused = true},
    {.name = "MetadataAnswersMalformedJson",
     .stage = Stage::startUp,
     .seen = kStartUpFailed + "[json.exception.parse_error.101] parse error at line 1, column {*}: syntax error while "
                              "parsing {*}]",
     .bound = 10s,
     .cloudFault = [](telvar::devcloud::Faults& f) { f.metadataMalformed = true; }},
    // Three requests meet the 10-second limit: the instance document (version
    // 2, then 1) for the trust anchors, then the region.
    {.name = "MetadataSlowerThanItsLimit",
     .stage = Stage::startUp,
     .seen = kStartUpFailed +
             "failed to get configuration provider, err: [failed to create a new key provider for instance "
             "principal: failed to get the region name from http://127.0.0.1:{*}/kvx/v2/instance/region: Get "
             "\"http://127.0.0.1:{*}/kvx/v2/instance/region\": Operation timed out after {*} milliseconds with 0 bytes "
             "received]]",
     .bound = 30s,
     .cloudFault = [](telvar::devcloud::Faults& f) { f.metadataDelay = 15s; }},
    {.name = "FederationMalformedToken",
     .stage = Stage::startUp,
     .seen = kStartUpFailed + kNoObjectStorageClient +
             "failed to get security token: failed to parse the token string: failed to decode the payload json: "
             "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
             "invalid literal]]",
     .bound = 10s,
     .cloudFault = [](telvar::devcloud::Faults& f) { f.federationMalformedToken = true; }},
    {.name = "Federation401",
     .stage = Stage::startUp,
     .seen = kStartUpFailed + kNoObjectStorageClient +
             "failed to setup the auth client: Service error:NotAuthenticated. The required information to complete "
             "authentication was not provided.. http status code: 401. Kvx request id: {*}]]",
     .bound = 10s,
     .cloudFault = [](telvar::devcloud::Faults& f) { f.federationStatus = 401; }},
    {.name = "Federation500",
     .stage = Stage::startUp,
     .seen = kStartUpFailed + kNoObjectStorageClient +
             "failed to setup the auth client: Service error:InternalServerError. An internal error occurred.. http "
             "status code: 500. Kvx request id: {*}]]",
     .bound = 10s,
     .cloudFault = [](telvar::devcloud::Faults& f) { f.federationStatus = 500; }},
    // A pass waits 4 seconds, then one jitter of under a second per download.
    {.name = "RolloutDocument500",
     .stage = Stage::pass,
     .seen = kFailedPass + "Service error:InternalServerError. An internal error occurred.. http status code: 500. Kvx "
                           "request id: {*}]",
     .bound = 6s,
     .cloudFault = [](telvar::devcloud::Faults& f) { f.failingObjects = {"versionInfoV2.yml"}; }},
    // Status and headers came: the copy of the body failed, not the request.
    {.name = "PackageBodyCutShort",
     .stage = Stage::pass,
     .seen = kFailedPass + packageGet(kFallbackPackage) + ": " + kCutShort + "]",
     .logged = lines({copyFailed(kPackage, packageGet(kPackage) + ": " + kCutShort),
                      {fallingBack(packageGet(kPackage) + ": " + kCutShort)},
                      copyFailed(kFallbackPackage, packageGet(kFallbackPackage) + ": " + kCutShort),
                      {bothFailed(packageGet(kFallbackPackage) + ": " + kCutShort)}}),
     .bound = 8s,
     .cloudFault =
         [](telvar::devcloud::Faults& f) {
           f.truncatedObjects = {kPackage, kFallbackPackage};
         },
     .fallbackPublished = true},
    // The 60-second limit of a request runs out while the body is copied;
    // the fallback name is not published.
    {.name = "PackageBodyOutlastsTheTimeLimit",
     .stage = Stage::pass,
     .seen = kFailedPass + kFallbackMissing + "]",
     .logged = lines({copyFailed(kPackage, packageGet(kPackage) +
                                               ": reading body: Operation timed out after {*} milliseconds with {*} "
                                               "out of {*} bytes received"),
                      {fallingBack(packageGet(kPackage) + ": reading body: Operation timed out after {*}"),
                       "Response Code: 404, kvx-request-id: {*}",
                       "failed to download file from object storage, namespace ns, bucket telvar-agent-bucket, "
                       "objectName " +
                           kFallbackPackage + ", err: [" + kFallbackMissing + "]",
                       bothFailed(kFallbackMissing)}}),
     .bound = 66s,
     .cloudFault = [](telvar::devcloud::Faults& f) { f.stalledObjects = {kPackage}; }},
    {.name = "WorkingDirectoryFull",
     .stage = Stage::pass,
     .seen = kFailedPass + kDiskFull + "]",
     .logged = lines({copyFailed(kPackage, kDiskFull),
                      {fallingBack(kDiskFull)},
                      copyFailed(kFallbackPackage, kDiskFull),
                      {bothFailed(kDiskFull)}}),
     .bound = 8s,
     .sandboxOptions = {"--workdir-size", "8k"},
     .fallbackPublished = true},
    {.name = "WorkingDirectoryReadOnly",
     .stage = Stage::pass,
     .seen = kFailedPass + "open /var/lib/corvane/plugins/telvar/temp-version-info.yml: read-only file system]",
     .bound = 6s,
     .sandboxOptions = {"--workdir-readonly"}},
    // The ladder: a stop that outlives its 30-second deadline, the 1-second
    // pause, a second stop; then Stop's own 5-second pause.
    {.name = "StopCommandNeverEnds",
     .stage = Stage::stop,
     .seen = "The command /usr/bin/sudo was inerrupted with: deadline of 30s exceeded",
     .bound = 36s,
     .hangingStops = 1},
};

class FaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (auto why = telvar::testsupport::Sandbox::Unavailable()) GTEST_SKIP() << *why;
    auto started = cloud_.Start();
    ASSERT_TRUE(started) << started.error().message();
    sandbox_.emplace(cloud_.dir() + "/pki/package-signing.pub.pem");
    if (GetParam().fallbackPublished) {
      const std::string bucket = cloud_.dir() + "/objectstorage/ns/telvar-agent-bucket/";
      std::filesystem::copy_file(bucket + "telvar-agent-8-1.0.0.rpm", bucket + "telvar-agent-8-1.0.0.noaarch.rpm");
    }
  }

  void launch(const Row& row) {
    std::vector<std::string> env = telvar::testsupport::LocalCloudEnv(cloud_.url());
    if (row.metadataRefused) env[0] = "TELVAR_IMDS_BASE_URL=http://127.0.0.1:" + std::to_string(closedPort());
    env.push_back("CORVANE_PLUGIN_COOKIE=" + telvar::base::StartupSettings().handshakeCookie);
    plugin_.emplace(sandbox_->Wrap({TELVAR_BINARY}, row.sandboxOptions), env,
                    std::vector<std::string>{"PLUGIN_CLIENT_CERT", "PLUGIN_PROTOCOL_VERSIONS"});
  }

  // The host's calls, through the plugin's mount namespace, where its socket lives.
  telvar::testsupport::HostCalls host(const std::string& handshake) {
    auto line = telvar::host::ParseHandshakeLine(handshake, 1);
    EXPECT_TRUE(line) << handshake;
    channel_ =
        grpc::CreateChannel("unix:/proc/" + std::to_string(plugin_->pid()) + "/root" + (line ? line->address : ""),
                            grpc::InsecureChannelCredentials());
    return telvar::testsupport::HostCalls(channel_);
  }

  std::string statusMessage(const telvar::testsupport::HostCalls& calls) {
    proto::StatusResponse out;
    grpc::Status s = calls.Status(&out);
    if (!s.ok()) return "<Status failed: " + s.error_message() + ">";
    return out.messages_size() == 1 ? out.messages(0) : "<" + std::to_string(out.messages_size()) + " messages>";
  }

  // Polls Status until pred holds for its message or limit passes.
  std::string pollUntil(const telvar::testsupport::HostCalls& calls, std::chrono::seconds limit,
                        const std::function<bool(const std::string&)>& pred) {
    auto end = Clock::now() + limit;
    std::string message;
    do {
      message = statusMessage(calls);
      if (pred(message)) break;
      std::this_thread::sleep_for(200ms);
    } while (Clock::now() < end);
    return message;
  }

  std::optional<std::string> firstLogMessage(const std::string& prefix) const {
    for (const std::string& m : sandbox_->LogMessages()) {
      if (m.starts_with(prefix)) return m;
    }
    return std::nullopt;
  }

  // The first of patterns that the log does not hold after the lines
  // matching the ones before it; none when all are there in order.
  std::optional<std::string> missingInOrder(const std::vector<std::string>& patterns) const {
    std::vector<std::string> messages = sandbox_->LogMessages();
    size_t at = 0;
    for (const std::string& p : patterns) {
      while (at < messages.size() && !Fits(messages[at], p)) at++;
      if (at == messages.size()) return p;
      at++;
    }
    return std::nullopt;
  }

  bool logHas(const std::string& pattern) const {
    for (const std::string& m : sandbox_->LogMessages()) {
      if (Fits(m, pattern)) return true;
    }
    return false;
  }

  std::vector<std::string> temporaryFiles(pid_t pid) const {
    std::vector<std::string> left;
    for (const std::string& n : telvar::testsupport::Sandbox::WorkFiles(pid)) {
      if (n.starts_with("temp-")) left.push_back(n);
    }
    return left;
  }

  std::string diagnostics() { return "\nlog:\n" + sandbox_->Log() + "\nstderr:\n" + plugin_->Stderr(); }

  telvar::testsupport::LocalCloud cloud_;
  std::optional<telvar::testsupport::Sandbox> sandbox_;
  std::optional<telvar::testsupport::PluginProcess> plugin_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_P(FaultMatrix, OperatorSeesTheFaultAndNothingIsLeftBehind) {
  const Row& row = GetParam();
  std::chrono::duration<double> took{};
  std::string statusSaid = "-";

  if (row.stage == Stage::startUp) {
    telvar::devcloud::Faults faults;
    row.cloudFault(faults);
    cloud_.cloud().SetFaults(faults);
    auto t0 = Clock::now();
    launch(row);
    auto line = plugin_->HandshakeLine(static_cast<int>((row.bound + kSlack).count()));
    int status = plugin_->Wait(5);
    took = Clock::now() - t0;
    EXPECT_FALSE(line) << "served although start-up failed: " << *line;
    EXPECT_EQ(status, 0) << diagnostics();
    EXPECT_TRUE(logHas(row.seen)) << diagnostics();
    EXPECT_THAT(telvar::testsupport::PackageChanges(sandbox_->Calls()), IsEmpty());
    std::vector<std::string> left;
    for (const auto& e :
         std::filesystem::directory_iterator(sandbox_->dir() + "/varlib/upper/corvane/plugins/telvar")) {
      if (e.path().filename().string().starts_with("temp-")) left.push_back(e.path().filename());
    }
    EXPECT_THAT(left, IsEmpty());
  } else {
    launch(row);
    auto line = plugin_->HandshakeLine(30);
    ASSERT_TRUE(line) << diagnostics();
    auto calls = host(*line);
    proto::StartResponse started;

    if (row.stage == Stage::stop) {
      // An installed, running agent, whose stop then hangs.
      ASSERT_TRUE(calls.Start(&started).ok());
      std::string m = pollUntil(calls, 30s, [](const std::string& s) {
        return s == "installation completed and running Telvar agent" || s.starts_with(kFailedPass);
      });
      ASSERT_EQ(m, "installation completed and running Telvar agent") << diagnostics();
      const std::string installed = sandbox_->Calls();
      sandbox_->SetFault("hang-stop", std::to_string(row.hangingStops));
      auto t0 = Clock::now();
      proto::StopResponse stopped;
      grpc::Status s = calls.Stop(&stopped, static_cast<int>((row.bound + kSlack + 10s).count()));
      took = Clock::now() - t0;
      EXPECT_TRUE(s.ok()) << s.error_message();
      EXPECT_TRUE(stopped.success());
      statusSaid = s.ok() && stopped.success() ? "Stop -> success" : "Stop failed";
      EXPECT_GE(took, 30s) << "the hanging stop was not given its deadline";
      EXPECT_TRUE(logHas(row.seen)) << diagnostics();
      // The ladder went on past the hung rung and finished.
      EXPECT_TRUE(logHas("Sending a second stop"));
      EXPECT_TRUE(logHas("Successfully stopped the Telvar agent"));
      EXPECT_THAT(telvar::testsupport::PackageChanges(sandbox_->Calls().substr(installed.size())), IsEmpty());
      EXPECT_THAT(temporaryFiles(plugin_->pid()), IsEmpty());
      // The flow ends the process 5 seconds after Stop.
      EXPECT_EQ(plugin_->Wait(15), 0) << diagnostics();
    } else {
      telvar::devcloud::Faults faults;
      row.cloudFault(faults);
      cloud_.cloud().SetFaults(faults);
      auto t0 = Clock::now();
      ASSERT_TRUE(calls.Start(&started).ok());
      // Status clears a pass's error whenever the service's two units agree
      // (here: neither exists), so the log line is what the operator reads.
      std::optional<std::string> failed;
      auto end = t0 + row.bound + kSlack + 10s;
      while (!(failed = firstLogMessage(kFailedPass)) && Clock::now() < end) std::this_thread::sleep_for(100ms);
      took = Clock::now() - t0;
      statusSaid = statusMessage(calls);
      ASSERT_TRUE(failed) << diagnostics();
      EXPECT_TRUE(Fits(*failed, row.seen)) << "the log said: " << *failed;
      auto missing = missingInOrder(row.logged);
      EXPECT_FALSE(missing) << "not in the log, or out of order: " << missing.value_or("") << diagnostics();
      EXPECT_THAT(temporaryFiles(plugin_->pid()), IsEmpty());
      EXPECT_THAT(telvar::testsupport::PackageChanges(sandbox_->Calls()), IsEmpty());
      // Still serving: the plugin answers and reports itself running.
      proto::StatusResponse out;
      ASSERT_TRUE(calls.Status(&out).ok());
      EXPECT_EQ(out.status(), "running");
      google::protobuf::Int32Value health;
      ASSERT_TRUE(telvar::testsupport::HealthCheck(channel_, "plugin", &health).ok());
      EXPECT_EQ(health.value(), 1);  // SERVING
      calls.Shutdown();
      EXPECT_EQ(plugin_->Wait(10), 0);
    }
  }

  EXPECT_LE(took, row.bound + kSlack) << "took " << took.count() << "s";
  // The closing note's table: row, what the operator saw, time taken.
  std::printf("fault-matrix | %s | %.1fs | Status: %s\n", row.name.c_str(), took.count(), statusSaid.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
