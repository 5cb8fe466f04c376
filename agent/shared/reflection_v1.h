// Server reflection under its stable name, "grpc.reflection.v1.ServerReflection".
// The system's gRPC library serves only "grpc.reflection.v1alpha"; this serves
// the same answers from the same descriptors under the v1 name.
#pragma once

#include <memory>

#include <grpcpp/impl/server_builder_option.h>

namespace telvar::shared {

// A builder option that adds the v1 service once the server knows all its
// services (every registered service is listed, this one included).
std::unique_ptr<grpc::ServerBuilderOption> ReflectionV1Option();

}  // namespace telvar::shared
