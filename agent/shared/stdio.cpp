#include "agent/shared/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <grpcpp/support/server_callback.h>

#include "agent/proto/grpc_stdio.grpc.pb.h"

namespace telvar::shared {
namespace {
constexpr size_t kChunkSize = 1024;
}  // namespace

class StdioStream;

// Matches chunks from the readers with StreamStdio calls free to send one.
// Reactor callbacks never run inside the gRPC call that starts an operation,
// so starting a write under the hub's lock cannot reenter it.
class StdioHub {
 public:
  // Called by a reader; returns once a call has taken the chunk, or with
  // false once serving has ended.
  bool Deliver(plugin::StdioData chunk);
  // A call is ready for its next chunk.
  void Ready(StdioStream* stream);
  // A call is ending; true the first time, when the caller must finish it.
  bool Detach(StdioStream* stream);
  // Serving has ended: waiting readers drop their chunks.
  void Close();

 private:
  struct Waiting {
    plugin::StdioData* chunk;
    bool taken = false;
  };

  std::mutex mu_;
  std::condition_variable taken_;
  std::deque<StdioStream*> idle_;
  std::deque<Waiting*> waiting_;
  bool closed_ = false;
};

class StdioStream final : public grpc::ServerWriteReactor<plugin::StdioData> {
 public:
  explicit StdioStream(std::shared_ptr<StdioHub> hub) : hub_(std::move(hub)) { hub_->Ready(this); }

  // Called by the hub, under its lock, when this call is idle.
  void Send(plugin::StdioData chunk) {
    out_ = std::move(chunk);
    StartWrite(&out_);
  }

  void OnWriteDone(bool ok) override {
    if (ok) {
      hub_->Ready(this);
    } else if (hub_->Detach(this)) {
      Finish(grpc::Status::CANCELLED);
    }
  }
  void OnCancel() override {
    if (hub_->Detach(this)) Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override {
    hub_->Detach(this);
    delete this;
  }

  bool detached = false;  // guarded by the hub's lock

 private:
  std::shared_ptr<StdioHub> hub_;
  plugin::StdioData out_;
};

bool StdioHub::Deliver(plugin::StdioData chunk) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (!idle_.empty()) {
    StdioStream* stream = idle_.front();
    idle_.pop_front();
    stream->Send(std::move(chunk));
    return true;
  }
  Waiting w{&chunk};
  waiting_.push_back(&w);
  taken_.wait(lock, [&] { return w.taken || closed_; });
  if (!w.taken) std::erase(waiting_, &w);
  return w.taken;
}

void StdioHub::Ready(StdioStream* stream) {
  std::lock_guard lock(mu_);
  if (stream->detached) return;
  if (!waiting_.empty()) {
    Waiting* w = waiting_.front();
    waiting_.pop_front();
    stream->Send(std::move(*w->chunk));
    w->taken = true;
    taken_.notify_all();
    return;
  }
  idle_.push_back(stream);
}

bool StdioHub::Detach(StdioStream* stream) {
  std::lock_guard lock(mu_);
  if (stream->detached) return false;
  stream->detached = true;
  std::erase(idle_, stream);
  return true;
}

void StdioHub::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  taken_.notify_all();
}

namespace {

class StdioService final : public plugin::GRPCStdio::CallbackService {
 public:
  explicit StdioService(std::shared_ptr<StdioHub> hub) : hub_(std::move(hub)) {}

  grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(grpc::CallbackServerContext*,
                                                           const google::protobuf::Empty*) override {
    return new StdioStream(hub_);
  }

 private:
  std::shared_ptr<StdioHub> hub_;
};

// Lives until its pipe ends; owns the read end.
void copyLoop(int fd, plugin::StdioData::Channel channel, std::shared_ptr<StdioHub> hub,
              std::shared_ptr<logger::PluginLogger> log) {
  char buf[kChunkSize];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      log->Debug("stdio EOF, exiting copy loop");
      break;
    }
    if (n < 0) {
      log->Warn("error copying stdio data, stopping copy", {{"error", std::strerror(errno)}});
      break;
    }
    plugin::StdioData chunk;
    chunk.set_channel(channel);
    chunk.set_data(buf, static_cast<size_t>(n));
    hub->Deliver(std::move(chunk));
  }
  ::close(fd);
}

void flushStdio() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

base::Result<std::unique_ptr<StdioForwarder>> StdioForwarder::Create(std::shared_ptr<logger::PluginLogger> log) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return base::Fail(base::ErrnoError("pipe", e));
  }
  std::unique_ptr<StdioForwarder> f(new StdioForwarder());
  f->hub_ = std::make_shared<StdioHub>();
  f->service_ = std::make_unique<StdioService>(f->hub_);
  f->outWrite_ = out[1];
  f->errWrite_ = err[1];
  std::thread(copyLoop, out[0], plugin::StdioData::STDOUT, f->hub_, log).detach();
  std::thread(copyLoop, err[0], plugin::StdioData::STDERR, f->hub_, log).detach();
  return f;
}

StdioForwarder::~StdioForwarder() { Restore(); }

grpc::Service* StdioForwarder::Service() { return service_.get(); }

base::Result<void> StdioForwarder::Redirect() {
  flushStdio();
  savedOut_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  savedErr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (savedOut_ < 0 || savedErr_ < 0) return base::Fail(base::ErrnoError("dup standard streams", errno));
  if (::dup2(outWrite_, 1) < 0 || ::dup2(errWrite_, 2) < 0) return base::Fail(base::ErrnoError("dup2", errno));
  return {};
}

void StdioForwarder::Restore() {
  flushStdio();
  if (savedOut_ >= 0) {
    ::dup2(savedOut_, 1);
    ::close(savedOut_);
    savedOut_ = -1;
  }
  if (savedErr_ >= 0) {
    ::dup2(savedErr_, 2);
    ::close(savedErr_);
    savedErr_ = -1;
  }
  if (hub_) hub_->Close();
  for (int* fd : {&outWrite_, &errWrite_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace telvar::shared
