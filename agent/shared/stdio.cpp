#include "agent/shared/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_set>

#include <grpcpp/support/server_callback.h>

#include "agent/common/base/mutex.h"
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
  // A new call, ready for its first chunk.
  void Attach(StdioStream* stream);
  // A call is ready for its next chunk.
  void Ready(StdioStream* stream);
  // A call is ending; true the first time, when the caller must finish it.
  bool Detach(StdioStream* stream);
  // Serving has ended: waiting readers drop their chunks.
  void Close();

 private:
  // A reader's chunk until a call takes it; read and written under mu_.
  struct Waiting {
    plugin::StdioData* chunk;
    bool taken = false;
  };

  void readyLocked(StdioStream* stream) TELVAR_REQUIRES(mu_);

  base::Mutex mu_;
  base::CondVar taken_;
  std::unordered_set<StdioStream*> attached_ TELVAR_GUARDED_BY(mu_);  // calls not yet ending
  std::deque<StdioStream*> idle_ TELVAR_GUARDED_BY(mu_);
  std::deque<Waiting*> waiting_ TELVAR_GUARDED_BY(mu_);
  bool closed_ TELVAR_GUARDED_BY(mu_) = false;
};

class StdioStream final : public grpc::ServerWriteReactor<plugin::StdioData> {
 public:
  explicit StdioStream(std::shared_ptr<StdioHub> hub) : hub_(std::move(hub)) { hub_->Attach(this); }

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

 private:
  std::shared_ptr<StdioHub> hub_;
  plugin::StdioData out_;
};

bool StdioHub::Deliver(plugin::StdioData chunk) {
  base::MutexLock lock(mu_);
  if (closed_) return false;
  if (!idle_.empty()) {
    StdioStream* stream = idle_.front();
    idle_.pop_front();
    stream->Send(std::move(chunk));
    return true;
  }
  Waiting w{&chunk};
  waiting_.push_back(&w);
  while (!w.taken && !closed_) taken_.Wait(mu_);
  if (!w.taken) std::erase(waiting_, &w);
  return w.taken;
}

void StdioHub::Attach(StdioStream* stream) {
  base::MutexLock lock(mu_);
  attached_.insert(stream);
  readyLocked(stream);
}

void StdioHub::Ready(StdioStream* stream) {
  base::MutexLock lock(mu_);
  if (attached_.contains(stream)) readyLocked(stream);
}

void StdioHub::readyLocked(StdioStream* stream) {
  if (!waiting_.empty()) {
    Waiting* w = waiting_.front();
    waiting_.pop_front();
    stream->Send(std::move(*w->chunk));
    w->taken = true;
    taken_.NotifyAll();
    return;
  }
  idle_.push_back(stream);
}

bool StdioHub::Detach(StdioStream* stream) {
  base::MutexLock lock(mu_);
  if (attached_.erase(stream) == 0) return false;
  std::erase(idle_, stream);
  return true;
}

void StdioHub::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  taken_.NotifyAll();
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
void copyLoop(base::UniqueFd fd, plugin::StdioData::Channel channel, std::shared_ptr<StdioHub> hub,
              std::shared_ptr<logger::PluginLogger> log) {
  char buf[kChunkSize];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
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
  base::UniqueFd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  base::UniqueFd errRead(err[0]), errWrite(err[1]);
  std::unique_ptr<StdioForwarder> f(new StdioForwarder());
  f->hub_ = std::make_shared<StdioHub>();
  f->service_ = std::make_unique<StdioService>(f->hub_);
  f->outWrite_ = std::move(outWrite);
  f->errWrite_ = std::move(errWrite);
  std::thread(copyLoop, std::move(outRead), plugin::StdioData::STDOUT, f->hub_, log).detach();
  std::thread(copyLoop, std::move(errRead), plugin::StdioData::STDERR, f->hub_, log).detach();
  return f;
}

StdioForwarder::~StdioForwarder() { Restore(); }

grpc::Service* StdioForwarder::Service() { return service_.get(); }

base::Result<void> StdioForwarder::Redirect() {
  flushStdio();
  savedOut_.reset(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  savedErr_.reset(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  if (!savedOut_.valid() || !savedErr_.valid()) return base::Fail(base::ErrnoError("dup standard streams", errno));
  if (::dup2(outWrite_.get(), 1) < 0 || ::dup2(errWrite_.get(), 2) < 0)
    return base::Fail(base::ErrnoError("dup2", errno));
  return {};
}

void StdioForwarder::Restore() {
  flushStdio();
  if (savedOut_.valid()) {
    ::dup2(savedOut_.get(), 1);
    savedOut_.reset();
  }
  if (savedErr_.valid()) {
    ::dup2(savedErr_.get(), 2);
    savedErr_.reset();
  }
  if (hub_) hub_->Close();
  outWrite_.reset();
  errWrite_.reset();
}

}  // namespace telvar::shared
