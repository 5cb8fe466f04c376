// A whole instance-principal pass of the real plugin, with every log channel
// as talkative as it gets: the plugin's debug lines, the cloud library's
// verbose channel (to standard error and its file), the protocol logger
// (fixed at its informational threshold, writing into the plugin log), and
// the host's view of the plugin's streams. No line anywhere may carry a
// security token, a private key, a delegation token or a request signature.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/common/base/io.h"
#include "agent/common/base/text.h"
#include "tests/support/local_cloud.h"
#include "tests/support/plugin_process.h"
#include "tests/support/sandbox.h"

namespace {

using testing::HasSubstr;

// Text with line ends (and the escaped ones of JSON dumps) removed, so a
// secret broken over lines is still found.
std::string joined(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\n' || text[i] == '\r') continue;
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
      i++;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The Base64 body of a PEM text on one line.
std::string pemBody(const std::string& pem) {
  std::string body;
  for (const std::string& line : telvar::base::Split(pem, "\n")) {
    if (!line.starts_with("-----")) body += line;
  }
  return body;
}

struct Channel {
  std::string name;
  std::string text;
};

struct Scene {
  std::string name;
  std::vector<std::string> flags;  // the plugin's
  std::string dumped;              // a header line the library's dump must show, withheld
};

TEST(Secrets, NoLogChannelCarriesTokensKeysOrSignatures) {
  if (auto why = telvar::testsupport::Sandbox::Unavailable()) GTEST_SKIP() << *why;
  telvar::testsupport::LocalCloud cloud;
  ASSERT_TRUE(cloud.Start());
  const std::string trustKey = cloud.dir() + "/pki/package-signing.pub.pem";
  // A development run can be given a delegation token through a
  // configuration file; the library then sends it with every request.
  telvar::testsupport::TempDir files;
  const std::string delegationToken = "delegation-token-d41d8cd98f00b204e9800998ecf8427e";
  files.Write("obo-token", delegationToken);
  const std::string config = files.Write(
      "config", "[DEFAULT]\ntenancy=" + cloud.cloud().Tenancy() +
                    "\nauthentication_type=instance_principal\ndelegation_token_file=" + files.File("obo-token") +
                    "\n");

  const Scene scenes[] = {
      {"instance principal", {}, "Authorization: <redacted>"},
      {"delegation token", {"-dev", "-qelm-config", config}, "kvx-obo-token: <redacted>"},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    telvar::testsupport::Sandbox sandbox(trustKey);
    std::vector<std::string> env = telvar::testsupport::LocalCloudEnv(cloud.url());
    env.push_back("QELM_SDK_LOG_LEVEL=verbose");
    env.push_back("QELM_SDK_LOG_OUTPUT_MODE=combine");
    env.push_back("QELM_SDK_LOG_FILE=" + sandbox.dir() + "/sdk.log");
    std::vector<std::string> command = {TELVAR_HOST_BINARY,
                                        "--interval",
                                        "1s",
                                        "--polls",
                                        "8",
                                        "--plugin-output",
                                        sandbox.dir() + "/plugin-output.log",
                                        "--",
                                        TELVAR_BINARY,
                                        "-debug"};
    command.insert(command.end(), scene.flags.begin(), scene.flags.end());
    telvar::testsupport::PluginProcess host(sandbox.Wrap(command), env,
                                            {"CORVANE_PLUGIN_COOKIE", "PLUGIN_CLIENT_CERT"});
    ASSERT_EQ(host.Wait(90), 0) << host.Stdout() << host.Stderr();

    const std::string log = sandbox.Log();
    const std::string sdkLog = telvar::base::ReadFile(sandbox.dir() + "/sdk.log").value_or("");
    // The pass ran whole, and each channel was at its most verbose.
    ASSERT_THAT(log, HasSubstr("finish installing Telvar agent with version 1.0.0")) << log;
    ASSERT_THAT(sdkLog, HasSubstr("logger level set to: 3")) << sdkLog.substr(0, 2000);
    // Request bodies are dumped at the verbose level only.
    ASSERT_THAT(sdkLog, HasSubstr("Dump Request POST /v1/x509 HTTP/1.1")) << sdkLog.substr(0, 2000);
    ASSERT_THAT(sdkLog, HasSubstr("{\"certificate\":\"")) << sdkLog.substr(0, 2000);
    EXPECT_THAT(sdkLog, HasSubstr(scene.dumped));

    const std::vector<Channel> channels = {
        {"plugin log", log},
        {"library log", sdkLog},
        {"host output", host.Stdout() + host.Stderr()},
        {"plugin streams", telvar::base::ReadFile(sandbox.dir() + "/plugin-output.log").value_or("")},
    };
    std::vector<std::pair<std::string, std::string>> secrets = {{"delegation token", delegationToken}};
    const auto tokens = cloud.cloud().IssuedTokens();
    ASSERT_FALSE(tokens.empty());
    for (const std::string& token : tokens) {
      secrets.push_back({"security token", token});
      // The claims and the signature of a token each give it away.
      std::vector<std::string> parts = telvar::base::Split(token, ".");
      ASSERT_EQ(parts.size(), 3u);
      secrets.push_back({"security token claims", parts[1]});
      secrets.push_back({"security token signature", parts[2]});
    }
    const auto signatures = cloud.cloud().ReceivedSignatures();
    ASSERT_FALSE(signatures.empty());
    for (const std::string& sig : signatures) secrets.push_back({"request signature", sig});
    // Any 24 characters of the instance's private key betray it, except
    // those it shares with the certificate (the public modulus), which is
    // public and logged.
    const std::string key = pemBody(telvar::base::ReadFile(cloud.dir() + "/pki/leaf.key").value());
    const std::string certificate = pemBody(telvar::base::ReadFile(cloud.dir() + "/pki/leaf.pem").value());
    ASSERT_GT(key.size(), 1000u);
    int keyChunks = 0;
    for (size_t at = 0; at + 24 <= key.size(); at += 24) {
      if (certificate.find(key.substr(at, 24)) != std::string::npos) continue;
      secrets.push_back({"instance private key", key.substr(at, 24)});
      keyChunks++;
    }
    ASSERT_GT(keyChunks, 40);
    secrets.push_back({"private key", "PRIVATE KEY"});

    for (const Channel& c : channels) {
      const std::string flat = joined(c.text);
      for (const auto& [what, text] : secrets) {
        size_t at = flat.find(text);
        if (at == std::string::npos) continue;
        // Where it sits, with the secret itself left out of the report.
        size_t from = at > 160 ? at - 160 : 0;
        ADD_FAILURE() << c.name << " carries a " << what << ": ..." << flat.substr(from, at - from) << "<" << what
                      << ">" << flat.substr(at + text.size(), 80) << "...";
      }
    }
  }
}

}  // namespace
