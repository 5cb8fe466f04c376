/*
 * Implements two callback-style gRPC services behind factories that return them as plain
 * grpc::Service pointers. Each broker call gets its own BrokerStream, which reads until the stream
 * ends and then deletes itself. A controller call runs the stored callback and finishes on the
 * context's default reactor.
 */
#include "agent/shared/support_services.h"

#include <atomic>

#include <grpcpp/support/server_callback.h>

#include "agent/proto/grpc_broker.grpc.pb.h"
#include "agent/proto/grpc_controller.grpc.pb.h"

namespace telvar::shared {
namespace {

class BrokerStream final : public grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo> {
 public:
  BrokerStream() { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    if (ok) {
      // One read is outstanding at a time, so in_ can be reused and each message overwrites the
      // last.
      StartRead(&in_);
    } else {
      finish(grpc::Status::OK);
    }
  }
  void OnCancel() override { finish(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }

 private:
  void finish(const grpc::Status& status) {
    // A failed read and a cancellation can both arrive, perhaps on different threads, but Finish
    // may be called only once; the exchange lets the first through.
    if (!finished_.exchange(true)) Finish(status);
  }

  plugin::ConnInfo in_;
  std::atomic<bool> finished_{false};
};

class BrokerService final : public plugin::GRPCBroker::CallbackService {
  grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* StartStream(grpc::CallbackServerContext*) override {
    return new BrokerStream();
  }
};

class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(std::function<void()> onShutdown) : onShutdown_(std::move(onShutdown)) {}

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* ctx, const plugin::Empty*, plugin::Empty*) override {
    // Runs before the answer is sent, so a slow callback delays the reply; an empty one would
    // throw.
    onShutdown_();
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  std::function<void()> onShutdown_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewBrokerService() { return std::make_unique<BrokerService>(); }

std::unique_ptr<grpc::Service> NewControllerService(std::function<void()> onShutdown) {
  return std::make_unique<ControllerService>(std::move(onShutdown));
}

}  // namespace telvar::shared
