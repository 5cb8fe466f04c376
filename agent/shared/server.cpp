#include "agent/shared/server.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "agent/common/base/io.h"
#include "agent/common/logger/logger.h"
#include "agent/shared/interrupt.h"
#include "agent/shared/mtls.h"
#include "agent/shared/reflection_v1.h"
#include "agent/shared/socket.h"
#include "agent/shared/stdio.h"
#include "agent/shared/support_services.h"

namespace telvar::shared {
namespace {

constexpr const char* kProtocolVersionsEnv = "PLUGIN_PROTOCOL_VERSIONS";
constexpr const char* kClientCertEnv = "PLUGIN_CLIENT_CERT";
// The health service name the host checks besides the overall "".
constexpr const char* kHealthServiceName = "plugin";

// Set by the controller's handler, waited for by Serve, which then stops the
// server from its own thread.
class ShutdownRequest {
 public:
  void Raise() {
    base::MutexLock lock(mu_);
    raised_ = true;
    cv_.NotifyAll();
  }
  void Wait() {
    base::MutexLock lock(mu_);
    while (!raised_) cv_.Wait(mu_);
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool raised_ TELVAR_GUARDED_BY(mu_) = false;
};

struct Transport {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  std::string certificate;  // handshake field
};

// Plain gRPC, or mutual TLS when the host passed its certificate. Nothing
// when no server certificate can be made (logged): the process must end then.
std::optional<Transport> transport(logger::PluginLogger& log) {
  const char* clientCert = std::getenv(kClientCertEnv);
  if (clientCert == nullptr || *clientCert == '\0') return Transport{grpc::InsecureServerCredentials(), ""};

  log.Info("configuring server automatic mTLS");
  int usable = 0;
  std::string pool = TrustPool(clientCert, usable);
  // An empty pool is kept: every client certificate is then refused.
  if (usable == 0) log.Error("client cert provided but failed to parse", {{"cert", clientCert}});

  base::Result<ServerCertificate> cert = GenerateServerCertificate();
  if (!cert) {
    log.Error("failed to generate client certificate", {{"error", cert.error().message()}});
    return std::nullopt;
  }
  if (auto loaded = LoadKeyPair(*cert); !loaded) {
    log.Error("failed to parse client certificate", {{"error", loaded.error().message()}});
    return std::nullopt;
  }
  if (auto applied = ApplyTlsPolicyToGrpc(); !applied) {
    // Serving outside the policy is not an option.
    log.Error("failed to apply TLS policy", {{"error", applied.error().message()}});
    return std::nullopt;
  }
  return Transport{MutualTlsCredentials(*cert, pool), Base64NoPadding(cert->der)};
}

}  // namespace

void Serve(const ServeConfig& config) {
  logger::PluginLogger& log = *config.logger;

  if (!CookieMatches(std::getenv(config.handshake.magicCookieKey.c_str()), config.handshake.magicCookieValue)) {
    (void)base::WriteAll(2, kNotLaunchedByHostText);
    std::_Exit(1);
  }

  std::vector<std::string> complaints;
  int version = NegotiateVersion(std::getenv(kProtocolVersionsEnv), config.handshake.protocolVersion, complaints);
  for (const std::string& c : complaints) (void)base::WriteAll(2, c);

  // The host reads this stream; the log file takes over again at the next pass.
  logger::SetSink(logger::Sink::OriginalStderr);

  base::Result<SocketPath> socket = SocketPath::Reserve(config.files->TempDir());
  if (!socket) {
    log.Error("plugin init error", {{"error", socket.error().message()}});
    return;
  }

  // The failures below end the process; the socket's private directory must
  // not outlive it.
  auto fail = [&socket] {
    socket->Remove();
    std::_Exit(1);
  };

  std::optional<Transport> tls = transport(log);
  if (!tls) fail();

  base::Result<std::unique_ptr<StdioForwarder>> stdio = StdioForwarder::Create(config.logger);
  if (!stdio) {
    (void)base::WriteAll(2, fmt::format("Error preparing plugin: {}\n", stdio.error().message()));
    fail();
  }

  ShutdownRequest shutdown;
  std::unique_ptr<grpc::Service> broker = NewBrokerService();
  std::unique_ptr<grpc::Service> controller = NewControllerService([&shutdown] { shutdown.Raise(); });

  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.AddListeningPort(socket->BindTarget(), tls->credentials);
  builder.SetOption(ReflectionV1Option());
  builder.RegisterService(broker.get());
  builder.RegisterService(controller.get());
  builder.RegisterService((*stdio)->Service());
  for (const auto& [name, plugin] : config.plugins) plugin->GRPCServer(builder);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    log.Error("plugin init error", {{"error", "failed to listen on " + socket->path()}});
    return;
  }
  server->GetHealthCheckService()->SetServingStatus(kHealthServiceName, true);
  if (auto published = socket->Publish(); !published) {
    log.Error("plugin init error", {{"error", published.error().message()}});
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    return;
  }

  // Caught before the line goes out: a host may interrupt as soon as it has
  // read it.
  IgnoreInterrupts(config.logger);
  std::fflush(stdout);
  (void)base::WriteAll(1, HandshakeLine(version, "unix", socket->path(), tls->certificate));

  if (auto redirected = (*stdio)->Redirect(); !redirected)
    log.Warn("failed to redirect standard streams", {{"error", redirected.error().message()}});

  shutdown.Wait();
  // Not graceful: calls in progress are cut, and the reply to Shutdown itself
  // may not reach the host.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();

  (*stdio)->Restore();
  socket->Remove();
}

}  // namespace telvar::shared
