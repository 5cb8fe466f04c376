// The host's side of the plugin protocol for tests and benchmarks: start a
// plugin process with a socket directory of its own, read its handshake line,
// and call it over its unix socket.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/sync_stream.h>

#include "agent/common/base/settings.h"
#include "agent/common/base/text.h"
#include "agent/proto/corvane_plugin.grpc.pb.h"
#include "agent/proto/grpc_controller.grpc.pb.h"
#include "agent/proto/grpc_reflection_v1.grpc.pb.h"
#include "tests/support/host_calls.h"
#include "tests/support/plugin_process.h"
#include "tests/support/temp_dir.h"
#include "tools/host/handshake_line.h"

namespace telvar::testsupport {

using Handshake = host::HandshakeLine;

// A plugin process started the way the host starts one, with the right
// cookie and no other protocol variables unless extraEnv sets them.
class RunningPlugin {
 public:
  // Returns when the handshake line has come, standard output has ended or the default bound of 20
  // seconds has passed. Ask ok() before handshake(), Channel, Status or Shutdown, which use the
  // parsed handshake unchecked.
  explicit RunningPlugin(std::vector<std::string> extraEnv = {}, const std::string& program = PLUGIN_FIXTURE) {
    std::vector<std::string> unset = {"PLUGIN_CLIENT_CERT", "PLUGIN_PROTOCOL_VERSIONS"};
    // A variable the caller sets must not be removed as well: "PLUGIN_CLIENT_CERT=abc" takes
    // "PLUGIN_CLIENT_CERT" off the list.
    for (const std::string& kv : extraEnv) std::erase(unset, kv.substr(0, kv.find('=')));
    extraEnv.push_back("CORVANE_PLUGIN_COOKIE=" + base::StartupSettings().handshakeCookie);
    extraEnv.push_back("FIXTURE_SOCKET_DIR=" + dir_.path());
    process_ = std::make_unique<PluginProcess>(std::vector<std::string>{program}, extraEnv, unset);
    if (auto line = process_->HandshakeLine()) {
      // Kept even if it does not parse, so a test can look at what the plugin wrote.
      line_ = *line;
      // The plugin answers application protocol version 1 whatever is offered.
      if (auto h = host::ParseHandshakeLine(*line, 1)) handshake_ = *h;
    }
  }

  bool ok() const { return handshake_.has_value(); }
  const Handshake& handshake() const { return *handshake_; }
  const std::string& line() const { return line_; }
  const std::string& socketDir() const { return dir_.path(); }
  PluginProcess& process() { return *process_; }

  std::shared_ptr<grpc::Channel> Channel(
      std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials()) const {
    // gRPC connects on first use, so getting a channel does not yet show that the plugin listens.
    return grpc::CreateChannel("unix:" + handshake_->address, creds);
  }

  // Uses the default insecure credentials; for others, make the call on a Channel of your own.
  grpc::Status Status(proto::StatusResponse* out) const { return HostCalls(Channel()).Status(out); }

  void Shutdown(std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials()) const {
    HostCalls(Channel(creds)).Shutdown();
  }

 private:
  // Declared before process_, so the folder exists before the launch and goes after the process
  // object.
  TempDir dir_;
  std::unique_ptr<PluginProcess> process_;
  std::string line_;
  std::optional<Handshake> handshake_;
};

// The wrapper types stand in for the health messages, as they look the same on the wire: a string
// in field 1 out, a varint in field 1 back, so a value of 1 reads as SERVING. ctx must live as
// long as the reader.
inline std::unique_ptr<grpc::ClientReader<google::protobuf::Int32Value>> HealthWatch(
    const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* ctx, const std::string& service) {
  google::protobuf::StringValue req;
  req.set_value(service);
  return std::unique_ptr<grpc::ClientReader<google::protobuf::Int32Value>>(
      grpc::internal::ClientReaderFactory<google::protobuf::Int32Value>::Create(
          channel.get(),
          grpc::internal::RpcMethod("/grpc.health.v1.Health/Watch", grpc::internal::RpcMethod::SERVER_STREAMING), ctx,
          req));
}

// A reflection stream under either service name; both speak the same messages.
class Reflection {
 public:
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;

  Reflection(const std::shared_ptr<grpc::Channel>& channel, const std::string& service)
      : method_("/" + service + "/ServerReflectionInfo") {
    // The deadline covers the whole stream, not each question: ten seconds after construction Ask
    // gives nullopt instead of hanging.
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    stream_.reset(grpc::internal::ClientReaderWriterFactory<Request, Response>::Create(
        channel.get(), grpc::internal::RpcMethod(method_.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING), &ctx_));
  }
  ~Reflection() {
    // Tells the server that no more requests come, so that it can end the stream; Finish then
    // waits for the final status, at most until the deadline.
    stream_->WritesDone();
    (void)stream_->Finish();
  }

  std::optional<Response> Ask(const Request& req) {
    Response resp;
    // Strictly one answer read per request written; nullopt means the stream is over or broken.
    if (!stream_->Write(req) || !stream_->Read(&resp)) return std::nullopt;
    return resp;
  }

 private:
  // RpcMethod takes a bare pointer to the name, so the string is a member. The stream comes last
  // because it uses the context and has to go before it.
  std::string method_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<Request, Response>> stream_;
};

}  // namespace telvar::testsupport
