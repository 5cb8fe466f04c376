// The host's side of a plugin's socket: the plugin service, the
// controller's Shutdown and the health check, each call bounded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>

#include "agent/proto/corvane_plugin.grpc.pb.h"
#include "agent/proto/grpc_controller.grpc.pb.h"

namespace telvar::testsupport {

// The host's calls on a plugin's socket, each bounded by a deadline.
class HostCalls {
 public:
  explicit HostCalls(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  grpc::Status Start(proto::StartResponse* out, int seconds = 10) const {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    return proto::plugin::NewStub(channel_)->Start(&ctx, proto::Empty(), out);
  }

  grpc::Status Stop(proto::StopResponse* out, int seconds = 10) const {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    return proto::plugin::NewStub(channel_)->Stop(&ctx, proto::Empty(), out);
  }

  grpc::Status Status(proto::StatusResponse* out) const {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return proto::plugin::NewStub(channel_)->Status(&ctx, proto::Empty(), out);
  }

  // The reply may be lost when the server stops first, so only the process's
  // end tells whether it worked.
  void Shutdown() const {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    plugin::Empty out;
    (void)plugin::GRPCController::NewStub(channel_)->Shutdown(&ctx, plugin::Empty(), &out);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// Health messages are wire-identical to the wrapper types: the request is one
// string field, the answer one enum (varint) field.
inline grpc::Status HealthCheck(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                                google::protobuf::Int32Value* answer) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  google::protobuf::StringValue req;
  req.set_value(service);
  return grpc::internal::BlockingUnaryCall(
      channel.get(), grpc::internal::RpcMethod("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC),
      &ctx, req, answer);
}

}  // namespace telvar::testsupport
