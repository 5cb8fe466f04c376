// The small support services of the plugin protocol: the broker stream and
// the controller.
#pragma once

#include <functional>
#include <memory>

#include <grpcpp/impl/service_type.h>

namespace telvar::shared {

// "plugin.GRPCBroker": keeps the host's StartStream open until the host ends
// it or the server stops. This plugin never brokers a connection, so it never
// sends, and what the host announces is discarded.
std::unique_ptr<grpc::Service> NewBrokerService();

// "plugin.GRPCController": Shutdown calls onShutdown and answers at once.
// onShutdown must not stop the server itself: a server cannot be shut down
// from one of its own handlers.
std::unique_ptr<grpc::Service> NewControllerService(std::function<void()> onShutdown);

}  // namespace telvar::shared
