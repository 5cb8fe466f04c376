// Standard output and error while serving: both are redirected into pipes,
// and what arrives there is forwarded to the host through GRPCStdio.
//
// Two readers drain the pipes in chunks of at most 1024 bytes. A chunk goes
// whole to one active StreamStdio call; while no call is active the reader
// waits with its chunk, and once a pipe is full, writes to that stream block.
#pragma once

#include <memory>

#include <grpcpp/impl/service_type.h>

#include "agent/common/base/error.h"
#include "agent/common/base/unique_fd.h"
#include "agent/common/logger/plugin_logger.h"

namespace telvar::shared {

class StdioHub;

class StdioForwarder {
 public:
  // Creates the two pipes and starts their readers.
  static base::Result<std::unique_ptr<StdioForwarder>> Create(std::shared_ptr<logger::PluginLogger> log);
  ~StdioForwarder();
  StdioForwarder(const StdioForwarder&) = delete;
  StdioForwarder& operator=(const StdioForwarder&) = delete;

  // The GRPCStdio service; it must outlive the server it is registered on.
  grpc::Service* Service();

  // Points file descriptors 1 and 2 at the pipes.
  base::Result<void> Redirect();
  // Points them back and closes the pipes' write ends, so the readers see the
  // end of the data. Chunks no call has taken by then are dropped.
  void Restore();

 private:
  StdioForwarder() = default;

  std::shared_ptr<StdioHub> hub_;
  std::unique_ptr<grpc::Service> service_;
  base::UniqueFd outWrite_;
  base::UniqueFd errWrite_;
  base::UniqueFd savedOut_;
  base::UniqueFd savedErr_;
};

}  // namespace telvar::shared
