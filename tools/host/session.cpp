/*
 * Drives one plugin from launch to exit and turns the outcome into an exit status. The handshake
 * line yields the socket and, with mutual TLS, the certificate to trust; a single gRPC channel
 * built from them carries the plugin's calls, the controller and two background streams. Failures
 * before the channel exists return at once, while later ones are recorded in the status and still
 * go through the stop sequence. The streams must be cancelled and joined before the process is
 * waited for at the end.
 */
#include "tools/host/session.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include "agent/common/base/process.h"
#include "agent/common/base/settings.h"
#include "agent/common/base/text.h"
#include "corvane_plugin.grpc.pb.h"
#include "grpc_broker.grpc.pb.h"
#include "grpc_controller.grpc.pb.h"
#include "grpc_stdio.grpc.pb.h"
#include "tools/host/client_cert.h"
#include "tools/host/handshake_line.h"
#include "tools/host/plugin_process.h"

namespace telvar::host {
namespace {

constexpr int kAppVersion = 1;
constexpr const char* kServiceUnit = "telvar-agent.service";
constexpr const char* kTimerUnit = "telvar-agent_config_downloader.timer";

std::string grpcError(const grpc::Status& s) {
  return fmt::format("{} ({})", s.error_message(), static_cast<int>(s.error_code()));
}

// A ClientContext serves a single call and can be neither copied nor moved, hence a fresh one on
// the heap each time. The deadline is a point in time, so it starts to run here, not when the call
// is made.
std::unique_ptr<grpc::ClientContext> context(std::chrono::seconds deadline) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  return ctx;
}

// What the machine says about the agent, as the host's own look at it: the
// two units through systemctl and the installed version through rpm or dpkg.
std::string probeAgent() {
  base::RealProcessRunner runner;
  auto units =
      runner.Run(base::Command{"/bin/systemctl", {"is-active", kServiceUnit, kTimerUnit}, {}, base::Capture::Stdout});
  auto states = base::Split(base::TrimSpace(units.output), "\n");
  std::string state;
  // is-active prints one line per unit in the order asked. Anything but two lines, such as no
  // output at all, says nothing reliable. "active" with "inactive" comes out as transitional.
  if (states.size() != 2) {
    state = "unknown";
  } else if (states[0] == "active" && states[1] == "active") {
    state = "running";
  } else if (states[0] != "active" && states[1] != "active") {
    state = "stopped";
  } else {
    state = "transitional";
  }
  // The package database of the system: rpm where it is, else dpkg.
  base::Command query{"/bin/rpm", {"-q", "--queryformat", "%{VERSION}", "telvar-agent"}, {}, base::Capture::Stdout};
  if (access("/bin/rpm", X_OK) != 0) {
    query = {"/usr/bin/dpkg-query",
             {"-W", "-f", "${db:Status-Status} ${Version}", "telvar-agent"},
             {},
             base::Capture::Stdout};
  }
  auto installed = runner.Run(query);
  std::string version = base::TrimSpace(installed.output);
  // The dpkg query puts the package status before the version: "installed 1.4.0" loses its first
  // ten characters and becomes "1.4.0". Any other status, such as that of a removed package whose
  // configuration remains, gives an empty version and is reported as not installed below.
  if (query.program != "/bin/rpm") {
    version = version.starts_with("installed ") ? version.substr(10) : "";
  }
  if (!installed.ok() || version.empty()) version = "not installed";
  return fmt::format("{} ({})", state, version);
}

// The support streams the host keeps open while the plugin serves: the
// broker and the forwarded standard streams.
class SupportStreams {
 public:
  // Both threads use the contexts held in this object, so it must stay in place until they are
  // joined. Each captures its own copy of the channel pointer, which keeps the channel alive for
  // as long as the thread runs.
  SupportStreams(const std::shared_ptr<grpc::Channel>& channel, std::function<void(const std::string&)> sink) {
    stdio_ = std::thread([this, channel, sink] {
      auto stub = plugin::GRPCStdio::NewStub(channel);
      google::protobuf::Empty empty;
      auto reader = stub->StreamStdio(&stdioCtx_, empty);
      plugin::StdioData data;
      while (reader->Read(&data)) {
        // Without a sink the messages are still read and dropped, so the stream keeps flowing.
        if (!sink) continue;
        const char* channelName = data.channel() == plugin::StdioData::STDERR ? "stderr" : "stdout";
        for (const auto& line : base::Split(data.data(), "\n")) {
          if (!line.empty()) sink(fmt::format("[{}] {}", channelName, line));
        }
      }
      reader->Finish();
    });
    broker_ = std::thread([this, channel] {
      auto stub = plugin::GRPCBroker::NewStub(channel);
      auto stream = stub->StartStream(&brokerCtx_);
      plugin::ConnInfo info;
      // Incoming messages are discarded; the loop only holds the stream open until it ends or is
      // cancelled.
      while (stream->Read(&info)) {
      }
      stream->Finish();
    });
  }
  // The threads sit in blocking reads, so both calls are cancelled before joining; the other way
  // round the join could wait as long as the plugin keeps its streams open.
  ~SupportStreams() {
    stdioCtx_.TryCancel();
    brokerCtx_.TryCancel();
    stdio_.join();
    broker_.join();
  }

 private:
  grpc::ClientContext stdioCtx_, brokerCtx_;
  std::thread stdio_, broker_;
};

}  // namespace

int RunSession(const SessionOptions& o) {
  auto print = [&](const std::string& line) { o.print(line); };

  std::vector<std::string> env = {"CORVANE_PLUGIN_COOKIE=" + base::StartupSettings().handshakeCookie,
                                  "PLUGIN_PROTOCOL_VERSIONS=" + o.offeredVersions};
  ClientCertificate clientCert;
  if (o.mtls) {
    auto cert = GenerateClientCertificate();
    if (!cert) {
      print("cannot make the client certificate: " + cert.error().message());
      return 1;
    }
    clientCert = *cert;
    env.push_back("PLUGIN_CLIENT_CERT=" + clientCert.certPem);
  }

  LaunchSpec spec;
  spec.argv = o.pluginArgv;
  spec.extraEnv = env;
  spec.output = o.pluginLine;
  // From here the returned pointer owns the child: each early return below destroys it, which
  // kills a plugin that still runs and joins its reader threads.
  auto plugin = PluginProcess::Launch(std::move(spec));
  if (!plugin) {
    print("cannot launch the plugin: " + plugin.error().message());
    return 1;
  }
  auto& proc = **plugin;
  print(fmt::format("launched {} (pid {})", o.pluginArgv[0], proc.Pid()));

  auto line = proc.ReadHandshakeLine(o.handshakeTimeout);
  if (!line) {
    print("handshake failed: " + line.error().message());
    return 1;
  }
  auto hs = ParseHandshakeLine(*line, kAppVersion);
  if (!hs) {
    print("handshake failed: " + hs.error().message());
    return 1;
  }
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
  if (o.mtls) {
    // Falling back to a plain connection is not an option once mutual TLS was asked for, so a
    // missing certificate ends the run.
    if (hs->certificateDer.empty()) {
      print("handshake failed: the plugin offered no certificate for mutual TLS");
      return 1;
    }
    auto serverPem = DerToPem(hs->certificateDer);
    if (!serverPem) {
      print("handshake failed: " + serverPem.error().message());
      return 1;
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *serverPem;
    ssl.pem_private_key = clientCert.keyPem;
    ssl.pem_cert_chain = clientCert.certPem;
    creds = grpc::SslCredentials(ssl);
    // The channel's target is a socket path, which is no host name; the certificate's name is
    // checked against "localhost" instead.
    args.SetSslTargetNameOverride("localhost");
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // The certificate field is long; its size says enough on a terminal.
  std::string shown = *line;
  if (!hs->certificateDer.empty()) {
    // Keeps everything up to and including the last bar: "1|1|unix|/tmp/plugin9|grpc|YWJjZA" is
    // shown as "1|1|unix|/tmp/plugin9|grpc|<certificate, 4 bytes>".
    shown = shown.substr(0, shown.rfind('|') + 1) + fmt::format("<certificate, {} bytes>", hs->certificateDer.size());
  }
  print(fmt::format("handshake {} ({})", shown, o.mtls ? "mutual TLS" : "plain"));
  auto channel = grpc::CreateCustomChannel("unix:" + hs->address, creds, args);
  auto pluginStub = proto::plugin::NewStub(channel);
  auto controller = plugin::GRPCController::NewStub(channel);
  auto streams = std::make_unique<SupportStreams>(channel, o.pluginLine);

  int rc = 0;
  {
    proto::Empty req;
    proto::StartResponse res;
    auto ctx = context(std::chrono::seconds(30));
    auto s = pluginStub->Start(ctx.get(), req, &res);
    if (!s.ok()) {
      print("Start failed: " + grpcError(s));
      rc = 1;
    } else {
      print(fmt::format("Start -> {}", res.success() ? "success" : "failure"));
    }
  }

  bool interrupted = false;
  // A failed Start skips polling altogether. The wait comes before the call, so the first poll
  // happens one interval after Start, and an interrupt during the wait ends the loop without
  // another poll.
  for (int poll = 1; rc == 0; ++poll) {
    if (o.interrupted(o.interval)) {
      interrupted = true;
      break;
    }
    proto::Empty req;
    proto::StatusResponse res;
    auto ctx = context(std::chrono::seconds(60));
    auto s = pluginStub->Status(ctx.get(), req, &res);
    if (!s.ok()) {
      print(fmt::format("poll {:<3} Status failed: {}", poll, grpcError(s)));
      // A failed call alone does not end the run, since the plugin may answer the next one; only a
      // plugin that has exited does.
      if (proc.Exited()) {
        rc = 1;
        break;
      }
    } else {
      std::string message = fmt::format("{}", fmt::join(res.messages(), "; "));
      std::string agent = o.probeAgent ? fmt::format("  agent {:<22}", probeAgent()) : "";
      print(fmt::format("poll {:<3} plugin {:<10}{}  {}", poll, res.status(), agent, message));
    }
    // Failed polls count as well. Zero turns the limit off.
    if (o.polls > 0 && poll >= o.polls) break;
  }

  // Also reached after a failed Start, as long as the process lives. Stop gets three minutes, far
  // more than the other calls.
  if (!proc.Exited()) {
    print(interrupted ? "interrupted: stopping the plugin" : "stopping the plugin");
    proto::Empty req;
    proto::StopResponse res;
    auto ctx = context(std::chrono::seconds(180));
    auto s = pluginStub->Stop(ctx.get(), req, &res);
    if (!s.ok()) {
      print("Stop failed: " + grpcError(s));
      rc = 1;
    } else {
      print(fmt::format("Stop -> {}", res.success() ? "success" : "failure"));
      if (!res.success()) rc = 1;
    }
    if (o.probeAgent) print("agent " + probeAgent());
    // Shutdown cuts the server at once, so its reply may never come.
    plugin::Empty empty, reply;
    auto shutdownCtx = context(std::chrono::seconds(10));
    auto shut = controller->Shutdown(shutdownCtx.get(), empty, &reply);
    // The result is only shown and leaves the exit status alone; whether the plugin really ended
    // is settled by the wait below.
    print(shut.ok() ? "Shutdown sent" : "Shutdown sent (" + shut.error_message() + ")");
  }
  streams.reset();

  auto how = proc.Wait(std::chrono::seconds(20));
  // Escalates in steps: 20 seconds to end by itself, 5 after SIGTERM, 5 after SIGKILL. Needing any
  // of this counts as a failed run, even if the plugin then exits with status 0.
  if (!how) {
    print("the plugin did not end after Shutdown; terminating it");
    proc.Signal(SIGTERM);
    how = proc.Wait(std::chrono::seconds(5));
    if (!how) {
      proc.Signal(SIGKILL);
      how = proc.Wait(std::chrono::seconds(5));
    }
    rc = 1;
  }
  print("plugin ended: " + how.value_or("unknown"));
  // Compares with the exact text Wait builds, so the two must change together. Death by a signal,
  // for example "signal 15", or a nonzero exit makes the run fail even when every call succeeded.
  if (how.value_or("") != "exit status 0") rc = 1;
  return rc;
}

}  // namespace telvar::host
