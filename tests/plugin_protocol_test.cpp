// The plugin protocol as the host sees it: a real plugin process (the fixture
// runs plugin mode with a scripted plugin object), its handshake line, and a
// real gRPC client on its unix socket.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include "agent/common/base/settings.h"
#include "agent/proto/corvane_plugin.grpc.pb.h"
#include "agent/proto/grpc_broker.grpc.pb.h"
#include "agent/proto/grpc_controller.grpc.pb.h"
#include "agent/proto/grpc_reflection_v1.grpc.pb.h"
#include "agent/proto/grpc_stdio.grpc.pb.h"
#include "tests/support/plugin_process.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"

namespace {

using telvar::testsupport::Handshake;
using telvar::testsupport::RunningPlugin;
using testing::HasSubstr;
using testing::Not;

// Matched as the very end of stderr, so the line breaks count too, and anything printed after this
// text makes the cookie test fail.
constexpr const char* kNotLaunchedByHost =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// Builds the NAME=value entry from the same startup settings the agent code defines, so the tests
// follow the cookie if its value changes.
std::string cookie() { return "CORVANE_PLUGIN_COOKIE=" + telvar::base::StartupSettings().handshakeCookie; }

// Names come back in readdir order, which is unspecified, and hidden files are included. A
// directory that cannot be opened yields an empty list, just like an empty one, so an emptiness
// check alone does not prove that the directory exists.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Repeats the ten digits up to n characters: 12 gives "012345678901". Because the digit depends on
// the position, a lost or swapped piece of output usually shows as a mismatch and not only as a
// wrong length.
std::string fixturePattern(size_t n) {
  std::string s(n, '0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

// The cookie is compared exactly: absent, different, and correct but for one trailing space must
// all end in the same explanation and exit status 1. Stdout has to stay empty because a host would
// read a handshake line from it.
TEST(PluginProtocol, WithoutTheCookieItExplainsAndExitsOne) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  for (const Case& c : {Case{"missing", {}}, Case{"wrong", {"CORVANE_PLUGIN_COOKIE=not-the-cookie"}},
                        Case{"trailing space", {cookie() + " "}}}) {
    SCOPED_TRACE(c.name);
    telvar::testsupport::TempDir dir;
    std::vector<std::string> env = c.env;
    env.push_back("FIXTURE_SOCKET_DIR=" + dir.path());
    telvar::testsupport::PluginProcess p(
        {PLUGIN_FIXTURE}, env,
        c.env.empty() ? std::vector<std::string>{"CORVANE_PLUGIN_COOKIE"} : std::vector<std::string>{});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_THAT(p.Stderr(), testing::EndsWith(kNotLaunchedByHost));
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("plugin init error")));
    // The refusal has to come before any socket is created, so the directory handed to the process
    // is still empty.
    EXPECT_TRUE(dirEntries(dir.path()).empty());
  }
}

// Offered versions are parsed but do not change the answer. With "3,x,1" the entry "x" draws a
// complaint, "2" is valid yet still gets version 1, and "1, 2" is split at the comma without
// trimming, so the complaint quotes " 2" with its space. A bad entry never stops the plugin from
// serving.
TEST(PluginProtocol, AnswersVersionOneWhateverTheHostOffers) {
  struct Case {
    std::string offered;
    std::string complaint;  // empty: none expected
  };
  for (const Case& c : {Case{"3,x,1", "server sent invalid plugin version \"x\""}, Case{"2", ""},
                        Case{"1, 2", "server sent invalid plugin version \" 2\""}}) {
    SCOPED_TRACE(c.offered);
    RunningPlugin plugin({"PLUGIN_PROTOCOL_VERSIONS=" + c.offered});
    ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
    // The closing bar leaves a sixth, empty field after "grpc"; it is part of the expected line.
    EXPECT_EQ(plugin.line(), "1|1|unix|" + plugin.handshake().address + "|grpc|");
    if (c.complaint.empty()) {
      EXPECT_THAT(plugin.process().Stderr(), Not(HasSubstr("invalid plugin version")));
    } else {
      EXPECT_THAT(plugin.process().Stderr(), HasSubstr(c.complaint));
    }
    // Shutdown must come before Wait, since the process goes on serving until it is told to stop.
    plugin.Shutdown();
    EXPECT_EQ(plugin.process().Wait(), 0);
  }
}

TEST(PluginProtocol, SocketIsPrivateWhileServingAndGoneAfterShutdown) {
  RunningPlugin plugin;
  ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
  const std::string& path = plugin.handshake().address;
  EXPECT_EQ(path.substr(0, path.rfind('/')), plugin.socketDir());
  EXPECT_TRUE(path.substr(path.rfind('/') + 1).starts_with("plugin")) << path;

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so this demands
  // full access for owner and group, none for others, and no special bits.
  EXPECT_EQ(st.st_mode & 07777, 0770);
  EXPECT_EQ(dirEntries(plugin.socketDir()), std::vector<std::string>{path.substr(path.rfind('/') + 1)});

  // Open streams do not hold the server up: Shutdown cuts them.
  auto channel = plugin.Channel();
  // Declared before the streams that use them, because a ClientContext must outlive its call and
  // locals are destroyed in reverse order. Neither has a deadline, so only the server's shutdown
  // ends these streams.
  grpc::ClientContext brokerCtx, stdioCtx;
  auto broker = plugin::GRPCBroker::NewStub(channel)->StartStream(&brokerCtx);
  plugin::ConnInfo info;
  info.set_service_id(7);
  info.set_network("unix");
  info.set_address("/nowhere");
  EXPECT_TRUE(broker->Write(info));
  auto stdio = plugin::GRPCStdio::NewStub(channel)->StreamStdio(&stdioCtx, google::protobuf::Empty());
  proto::StatusResponse status;
  // A finished unary call shows the server still answers others while both streams are open,
  // before the shutdown is tried.
  ASSERT_TRUE(plugin.Status(&status).ok());

  plugin.Shutdown();
  EXPECT_EQ(plugin.process().Wait(5), 0);
  plugin::ConnInfo ignored;
  EXPECT_FALSE(broker->Read(&ignored));  // nothing was ever sent back
  EXPECT_NE(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(dirEntries(plugin.socketDir()).empty());
  EXPECT_EQ(plugin.process().Stdout(), plugin.line() + "\n");
  EXPECT_THAT(plugin.process().Stderr(), HasSubstr("Run as plugin\n"));
  EXPECT_THAT(plugin.process().Stderr(), HasSubstr("Run as plugin Serve completed\n"));
}

TEST(PluginProtocol, HealthIsServingForPluginAndOverall) {
  RunningPlugin plugin;
  ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
  auto channel = plugin.Channel();
  // SERVING in the gRPC health protocol. The status enum is field 1 and encoded as a varint, the
  // same wire form as Int32Value's value, so a wrapper message can hold the answer without the
  // health proto.
  constexpr int kServing = 1;
  // In the health protocol the empty service name asks about the server as a whole.
  for (const char* service : {"", "plugin"}) {
    SCOPED_TRACE(service);
    google::protobuf::Int32Value answer;
    grpc::Status s = telvar::testsupport::HealthCheck(channel, service, &answer);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(answer.value(), kServing);
  }
  google::protobuf::Int32Value answer;
  // An unregistered name fails the call itself; it is not reported as a service that is not
  // serving.
  EXPECT_EQ(telvar::testsupport::HealthCheck(channel, "telvar", &answer).error_code(), grpc::StatusCode::NOT_FOUND);

  grpc::ClientContext ctx;
  // Watch stays open after its first message, so the deadline keeps a silent server from blocking
  // the Read forever.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto watch = telvar::testsupport::HealthWatch(channel, &ctx, "plugin");
  ASSERT_TRUE(watch->Read(&answer));
  EXPECT_EQ(answer.value(), kServing);
  ctx.TryCancel();
  plugin.Shutdown();
  EXPECT_EQ(plugin.process().Wait(), 0);
}

TEST(PluginProtocol, ReflectionListsEveryServiceUnderBothNames) {
  RunningPlugin plugin;
  ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
  auto channel = plugin.Channel();
  // Compared as a whole set, so order does not matter, but registering or dropping a service means
  // updating this list.
  const std::set<std::string> all = {"proto.plugin",
                                     "plugin.GRPCBroker",
                                     "plugin.GRPCController",
                                     "plugin.GRPCStdio",
                                     "grpc.health.v1.Health",
                                     "grpc.reflection.v1.ServerReflection",
                                     "grpc.reflection.v1alpha.ServerReflection"};
  for (const char* service : {"grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection"}) {
    SCOPED_TRACE(service);
    telvar::testsupport::Reflection reflection(channel, service);

    // The v1 message types are used for the v1alpha service as well, as the two versions share one
    // wire format.
    grpc::reflection::v1::ServerReflectionRequest req;
    req.set_list_services("");
    auto resp = reflection.Ask(req);
    ASSERT_TRUE(resp.has_value());
    std::set<std::string> listed;
    for (const auto& s : resp->list_services_response().service()) listed.insert(s.name());
    EXPECT_EQ(listed, all);

    // The request kinds form a oneof, so setting this field clears list_services and the same
    // request object can be reused.
    req.set_file_containing_symbol("proto.plugin");
    resp = reflection.Ask(req);
    ASSERT_TRUE(resp.has_value());
    // The reply may also carry files that the first one depends on, hence at least one and not
    // exactly one.
    ASSERT_GE(resp->file_descriptor_response().file_descriptor_proto_size(), 1);
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(resp->file_descriptor_response().file_descriptor_proto(0)));
    EXPECT_EQ(file.package(), "proto");
    ASSERT_EQ(file.service_size(), 1);
    EXPECT_EQ(file.service(0).name(), "plugin");

    req.set_file_containing_symbol("no.such.Symbol");
    resp = reflection.Ask(req);
    ASSERT_TRUE(resp.has_value());
    // A failed lookup is answered inside the response message, so Ask still returns a value and
    // the stream is not ended by it.
    EXPECT_EQ(resp->error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  }
  plugin.Shutdown();
  EXPECT_EQ(plugin.process().Wait(), 0);
}

TEST(PluginProtocol, PluginCallsReachTheImplementation) {
  RunningPlugin plugin({"FIXTURE_START_BYTES=0"});
  ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
  auto stub = proto::plugin::NewStub(plugin.Channel());

  proto::StatusResponse status;
  ASSERT_TRUE(plugin.Status(&status).ok());
  EXPECT_EQ(status.name(), "fixture");
  EXPECT_EQ(status.version(), "0.0.1");
  EXPECT_EQ(status.status(), "running");
  EXPECT_THAT(status.messages(), testing::ElementsAre("first message", "second message"));

  // Start and Stop each get their own context because a ClientContext cannot be reused for a
  // second call.
  grpc::ClientContext startCtx;
  proto::StartResponse started;
  ASSERT_TRUE(stub->Start(&startCtx, proto::Empty(), &started).ok());
  EXPECT_TRUE(started.success());

  grpc::ClientContext stopCtx;
  proto::StopResponse stopped;
  ASSERT_TRUE(stub->Stop(&stopCtx, proto::Empty(), &stopped).ok());
  EXPECT_TRUE(stopped.success());
  plugin.Shutdown();
  EXPECT_EQ(plugin.process().Wait(), 0);
}

// An error from the implementation becomes a failed RPC with status UNKNOWN, not a StopResponse
// with success false. The text must arrive unchanged, brackets included, and the plugin must still
// shut down normally afterwards.
TEST(PluginProtocol, FailingStopAnswersUnknownWithItsText) {
  const std::string text = "failed to stop Telvar agent, err: [unit did not stop]";
  RunningPlugin plugin({"FIXTURE_STOP_ERROR=" + text});
  ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
  grpc::ClientContext ctx;
  proto::StopResponse stopped;
  grpc::Status s = proto::plugin::NewStub(plugin.Channel())->Stop(&ctx, proto::Empty(), &stopped);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), text);
  plugin.Shutdown();
  EXPECT_EQ(plugin.process().Wait(), 0);
}

TEST(PluginProtocol, InterruptDoesNotEndServing) {
  RunningPlugin plugin;
  ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
  // A zero result only says that the signal was sent. Pending signals of the same kind can merge,
  // so the plugin may notice fewer than three.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(plugin.process().pid(), SIGINT), 0);
  // Delivery is asynchronous; give it a moment before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(plugin.process().Running());
  proto::StatusResponse status;
  EXPECT_TRUE(plugin.Status(&status).ok());
  plugin.Shutdown();
  EXPECT_EQ(plugin.process().Wait(), 0);
  // Counted at trace level, below the protocol logger's threshold.
  EXPECT_THAT(plugin.process().Stderr(), Not(HasSubstr("interrupt")));
}

TEST(PluginProtocol, FailuresBeforeTheHandshakeLineLeaveNothingBehind) {
  struct Case {
    const char* name;
    bool missingDir;
    std::vector<std::string> wrapper;  // runs the fixture
    int exitStatus;
    const char* said;
  };
  // Seven descriptors leave room for the socket's name but not for both
  // standard-stream pipes.
  const Case cases[] = {
      {"no socket directory", true, {}, 0, "plugin init error"},
      {"no descriptors for the pipes", false, {"/usr/bin/prlimit", "--nofile=7"}, 1, "Error preparing plugin: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing wrapper is recorded as a failure, not a skip, and the loop goes on to the
    // remaining cases.
    if (!c.wrapper.empty() && access(c.wrapper[0].c_str(), X_OK) != 0) {
      ADD_FAILURE() << c.wrapper[0] << " is missing";
      continue;
    }
    telvar::testsupport::TempDir dir;
    // The wrapper goes in front of the fixture. prlimit replaces itself with the command it runs,
    // so the exit status seen below is the fixture's own; with an empty wrapper the fixture starts
    // directly.
    std::vector<std::string> argv = c.wrapper;
    argv.push_back(PLUGIN_FIXTURE);
    telvar::testsupport::PluginProcess p(
        argv, {cookie(), "FIXTURE_SOCKET_DIR=" + (c.missingDir ? dir.File("missing") : dir.path())},
        {"PLUGIN_CLIENT_CERT", "PLUGIN_PROTOCOL_VERSIONS"});
    EXPECT_EQ(p.HandshakeLine(), std::nullopt);
    EXPECT_EQ(p.Wait(), c.exitStatus);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_THAT(p.Stderr(), HasSubstr(c.said));
    // Failing to create the socket still ends as a completed Serve with status 0, whereas failing
    // to prepare the pipes exits with 1.
    if (c.exitStatus == 0) {
      EXPECT_THAT(p.Stderr(), HasSubstr("Run as plugin Serve completed"));
    }
    // In the first case the absent directory would lie inside this one, so the check also shows
    // that the plugin did not create it.
    EXPECT_TRUE(dirEntries(dir.path()).empty());
  }
}

TEST(PluginProtocol, OutputAfterTheHandshakeArrivesThroughStreamStdio) {
  constexpr size_t kBytes = 5000;
  RunningPlugin plugin({"FIXTURE_START_BYTES=" + std::to_string(kBytes)});
  ASSERT_TRUE(plugin.ok()) << plugin.process().Stderr();
  auto channel = plugin.Channel();
  grpc::ClientContext ctx;
  // If some output were lost, the Read below would wait for more; the deadline turns that into a
  // failed Read and then a mismatch.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stdio = plugin::GRPCStdio::NewStub(channel)->StreamStdio(&ctx, google::protobuf::Empty());

  grpc::ClientContext startCtx;
  proto::StartResponse started;
  ASSERT_TRUE(proto::plugin::NewStub(channel)->Start(&startCtx, proto::Empty(), &started).ok());

  std::string out, err;
  plugin::StdioData chunk;
  // The size test comes first so that no further Read is made once everything has arrived, as the
  // stream stays open and would block. Stdout and stderr chunks can interleave, so each is
  // gathered separately. At no more than 1024 bytes a chunk, 5000 bytes take at least five.
  while ((out.size() < kBytes || err.empty()) && stdio->Read(&chunk)) {
    EXPECT_GT(chunk.data().size(), 0u);
    EXPECT_LE(chunk.data().size(), 1024u);
    if (chunk.channel() == plugin::StdioData::STDOUT) {
      out += chunk.data();
    } else if (chunk.channel() == plugin::StdioData::STDERR) {
      err += chunk.data();
    } else {
      ADD_FAILURE() << "channel " << chunk.channel();
    }
  }
  EXPECT_EQ(out, fixturePattern(kBytes));
  EXPECT_EQ(err, "fixture error output\n");
  ctx.TryCancel();

  plugin.Shutdown();
  EXPECT_EQ(plugin.process().Wait(), 0);
  // None of it went to the streams the process was started with.
  EXPECT_EQ(plugin.process().Stdout(), plugin.line() + "\n");
  EXPECT_THAT(plugin.process().Stderr(), Not(HasSubstr("fixture error output")));
}

}  // namespace
