// The gRPC side of a plugin: CorvaneGRPCPlugin puts a CorvanePlugin on the
// server as the "proto.plugin" service.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <grpcpp/server_builder.h>

#include "agent/proto/corvane_plugin.grpc.pb.h"
#include "agent/shared/interface.h"

namespace telvar::shared {

// An entry of the plugin set: something that registers its services on the
// protocol server.
class GRPCPlugin {
 public:
  virtual ~GRPCPlugin() = default;
  // Called once, before the server starts; the plugin outlives the server.
  virtual void GRPCServer(grpc::ServerBuilder& builder) = 0;
};

// Plugins by the name the host's plugin set knows them under.
using PluginSet = std::map<std::string, std::shared_ptr<GRPCPlugin>>;

// Answers "/proto.plugin/*" from impl. An error from impl fails the call with
// status UNKNOWN and the error's text; no response message is sent then.
class CorvaneGRPCPlugin final : public GRPCPlugin, private proto::plugin::Service {
 public:
  explicit CorvaneGRPCPlugin(CorvanePlugin& impl) : impl(impl) {}

  CorvanePlugin& impl;

  void GRPCServer(grpc::ServerBuilder& builder) override;

 private:
  grpc::Status Start(grpc::ServerContext*, const proto::Empty*, proto::StartResponse* out) override;
  grpc::Status Stop(grpc::ServerContext*, const proto::Empty*, proto::StopResponse* out) override;
  grpc::Status Status(grpc::ServerContext*, const proto::Empty*, proto::StatusResponse* out) override;
};

}  // namespace telvar::shared
