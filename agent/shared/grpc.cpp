#include "agent/shared/grpc.h"

namespace telvar::shared {
namespace {

grpc::Status failed(const base::Error& err) { return grpc::Status(grpc::StatusCode::UNKNOWN, err.message()); }

}  // namespace

void CorvaneGRPCPlugin::GRPCServer(grpc::ServerBuilder& builder) {
  builder.RegisterService(static_cast<proto::plugin::Service*>(this));
}

grpc::Status CorvaneGRPCPlugin::Start(grpc::ServerContext*, const proto::Empty*, proto::StartResponse* out) {
  base::Result<bool> ok = impl.Start();
  if (!ok) return failed(ok.error());
  out->set_success(*ok);
  return grpc::Status::OK;
}

grpc::Status CorvaneGRPCPlugin::Stop(grpc::ServerContext*, const proto::Empty*, proto::StopResponse* out) {
  base::Result<bool> ok = impl.Stop();
  if (!ok) return failed(ok.error());
  out->set_success(*ok);
  return grpc::Status::OK;
}

grpc::Status CorvaneGRPCPlugin::Status(grpc::ServerContext*, const proto::Empty*, proto::StatusResponse* out) {
  base::Result<StatusReport> report = impl.Status();
  if (!report) return failed(report.error());
  out->set_name(report->name);
  out->set_version(report->version);
  out->set_status(report->status);
  for (const std::string& m : report->messages) out->add_messages(m);
  return grpc::Status::OK;
}

}  // namespace telvar::shared
