/*
 * Answers gRPC reflection requests from the protobuf descriptors linked into the process. The
 * option adds a plugin to the server builder; the plugin registers the service and later fills its
 * catalog with the service names. Each call gets its own ReflectionStream, which reads a request,
 * has answer build the response, writes it and reads again. The catalog is the state that streams
 * share, so it is locked, and the service holding it must outlive them.
 */
#include "agent/shared/reflection_v1.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <unordered_set>
#include <vector>

#include <grpcpp/impl/server_initializer.h>
#include <grpcpp/support/server_callback.h>

#include "agent/common/base/mutex.h"
#include "agent/proto/grpc_reflection_v1.grpc.pb.h"

namespace telvar::shared {
namespace {

namespace v1 = grpc::reflection::v1;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Names of the registered services, written by the plugin's Finish and read by streams on gRPC
// threads. Until SetServices has run, the list is empty.
class Catalog {
 public:
  void SetServices(std::vector<std::string> names) {
    base::MutexLock lock(mu_);
    services_ = std::move(names);
  }
  std::vector<std::string> Services() const {
    base::MutexLock lock(mu_);
    // Returns a copy, so the lock is not held while a response is built.
    return services_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> services_ TELVAR_GUARDED_BY(mu_);
};

// Adds a file and, depth first, everything it imports, so the client can rebuild the descriptors
// from one response. With a importing b and c, which both import d, the order is a, b, d, c.
void addFile(const FileDescriptor* file, v1::FileDescriptorResponse* out, std::unordered_set<std::string>& seen) {
  // Marked before the recursion, so a shared import is sent once.
  if (!seen.insert(file->name()).second) return;
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.SerializeToString(out->add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i) addFile(file->dependency(i), out, seen);
}

// Fills resp for one request, or returns an error status that OnReadDone turns into an error
// response.
grpc::Status answer(const Catalog& catalog, const v1::ServerReflectionRequest& req,
                    v1::ServerReflectionResponse& resp) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Lives for one request: a later request on the same stream gets the full set of files again.
  std::unordered_set<std::string> seen;
  switch (req.message_request_case()) {
    case v1::ServerReflectionRequest::kListServices:
      for (const std::string& name : catalog.Services())
        resp.mutable_list_services_response()->add_service()->set_name(name);
      return grpc::Status::OK;
    case v1::ServerReflectionRequest::kFileByFilename: {
      const FileDescriptor* file = pool->FindFileByName(req.file_by_filename());
      if (file == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "File not found.");
      addFile(file, resp.mutable_file_descriptor_response(), seen);
      return grpc::Status::OK;
    }
    case v1::ServerReflectionRequest::kFileContainingSymbol: {
      const FileDescriptor* file = pool->FindFileContainingSymbol(req.file_containing_symbol());
      if (file == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "Symbol not found.");
      addFile(file, resp.mutable_file_descriptor_response(), seen);
      return grpc::Status::OK;
    }
    case v1::ServerReflectionRequest::kFileContainingExtension: {
      const auto& ext = req.file_containing_extension();
      const auto* type = pool->FindMessageTypeByName(ext.containing_type());
      if (type == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "Type not found.");
      // Extension numbers are unique only within the message they extend, so the type is looked up
      // first.
      const auto* field = pool->FindExtensionByNumber(type, ext.extension_number());
      if (field == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "Extension not found.");
      addFile(field->file(), resp.mutable_file_descriptor_response(), seen);
      return grpc::Status::OK;
    }
    case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const auto* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
      if (type == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "Type not found.");
      std::vector<const google::protobuf::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      auto* out = resp.mutable_all_extension_numbers_response();
      // Set even when no extensions are found: a known type without any gets an OK answer with an
      // empty list.
      out->set_base_type_name(type->full_name());
      for (const auto* e : extensions) out->add_extension_number(e->number());
      return grpc::Status::OK;
    }
    // Also reached when the request has none of its alternatives set.
    default:
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  }
}

// One reflection stream: each request is answered before the next is read.
class ReflectionStream final
    : public grpc::ServerBidiReactor<v1::ServerReflectionRequest, v1::ServerReflectionResponse> {
 public:
  // Starts the cycle. One request and one response buffer are enough because the next read waits
  // for the write to end; gRPC uses both by pointer until the operation completes.
  explicit ReflectionStream(const Catalog& catalog) : catalog_(catalog) { StartRead(&req_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A failed read usually means that the client has finished sending, which is a normal end.
      finish(grpc::Status::OK);
      return;
    }
    // The object is reused, so the previous answer is cleared first.
    resp_.Clear();
    resp_.set_valid_host(req_.host());
    *resp_.mutable_original_request() = req_;
    grpc::Status status = answer(catalog_, req_, resp_);
    if (!status.ok()) {
      // A failed lookup is sent as a message and the stream stays open, so the client can go on
      // asking.
      resp_.clear_message_response();
      auto* err = resp_.mutable_error_response();
      err->set_error_code(status.error_code());
      err->set_error_message(status.error_message());
    }
    StartWrite(&resp_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) {
      StartRead(&req_);
    } else {
      finish(grpc::Status::CANCELLED);
    }
  }
  void OnCancel() override { finish(grpc::Status::CANCELLED); }
  // The last callback gRPC makes on a reactor, so nothing uses the object after this.
  void OnDone() override { delete this; }

 private:
  void finish(const grpc::Status& status) {
    // OnCancel can run alongside a read or write callback, but Finish may be called only once. The
    // atomic exchange lets the first caller through, and its status stands.
    if (!finished_.exchange(true)) Finish(status);
  }

  const Catalog& catalog_;
  v1::ServerReflectionRequest req_;
  v1::ServerReflectionResponse resp_;
  std::atomic<bool> finished_{false};
};

class ReflectionService final : public v1::ServerReflection::CallbackService {
 public:
  Catalog catalog;

  grpc::ServerBidiReactor<v1::ServerReflectionRequest, v1::ServerReflectionResponse>* ServerReflectionInfo(
      grpc::CallbackServerContext*) override {
    // Not leaked: the stream deletes itself in OnDone.
    return new ReflectionStream(catalog);
  }
};

class ReflectionPlugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "telvar_reflection_v1"; }
  // Registers during the build, so this service is in the list that Finish reads.
  void InitServer(grpc::ServerInitializer* si) override { si->RegisterService(service_); }
  void Finish(grpc::ServerInitializer* si) override { service_->catalog.SetServices(*si->GetServiceList()); }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  // Shared ownership lets the server keep the service after the builder and this plugin are gone.
  std::shared_ptr<ReflectionService> service_ = std::make_shared<ReflectionService>();
};

class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // Options are the public way to hand a plugin to one builder, without the global registration
    // that would affect every builder.
    plugins->push_back(std::make_unique<ReflectionPlugin>());
  }
};

}  // namespace

std::unique_ptr<grpc::ServerBuilderOption> ReflectionV1Option() { return std::make_unique<ReflectionOption>(); }

}  // namespace telvar::shared
