#include "cloudclient/common/http_client.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/common/base/paths.h"
#include "agent/common/base/text.h"
#include "agent/common/ensurefips/tls_policy.h"
#include "cloudclient/common/curl_library.h"

namespace telvar::cloudclient {
namespace {

// The system's trusted CAs, found once.
const std::string& systemCaBundle() {
  static const std::string bundle = base::FirstFile(base::DefaultPaths().caBundles);
  return bundle;
}

// Above this many buffered body bytes the transfer is paused until the
// reader catches up, so a download never sits in memory whole.
constexpr size_t kMaxBuffered = 256 * 1024;
// Bytes taken from the socket per receive: large bodies (packages) arrive in
// few system calls and callbacks.
constexpr long kReceiveBuffer = 128 * 1024;
// A streamed body reaches its sink in pieces of up to this size: libcurl
// hands the body over 16 KiB at a time (a TLS record, or a slice of a plain
// receive), and a sink that writes a file would otherwise make a system call
// for each.
constexpr size_t kSinkChunk = 128 * 1024;

std::string envEither(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

std::string hostOnly(const std::string& hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    return hostport.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return hostport.substr(0, hostport.rfind(':') == std::string::npos ? hostport.size() : hostport.rfind(':'));
}

bool isLoopback(const std::string& host) {
  return base::EqualFold(host, "localhost") || host.starts_with("127.") || host == "::1";
}

// The method as a word in error texts: "Get", "Post".
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  // (Not a one-letter string plus the rest: at -O3 g++ 12 warns of an
  // overlapping copy in that concatenation that cannot happen.)
  std::string name = base::ToLower(method);
  name[0] = method[0];
  return name;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

CURLcode sslContext(CURL*, void* sslctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto applied = ensurefips::ApplyTlsPolicy(ctx);
  if (!applied) return CURLE_SSL_CIPHER;
  // Records are taken from the socket many at a time rather than each in two
  // reads (its header, then the rest). The transfer reads again after every
  // read that brought something, so bytes held here are never left waiting
  // for the socket.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReceiveBuffer);
  return CURLE_OK;
}

// One transfer: the easy handle on a multi handle of its own, pumped by
// whoever waits for it (Do until the headers are in, the body reader after).
class Transfer {
 public:
  Transfer(std::shared_ptr<const HTTPRequest> request) : request_(std::move(request)) {}
  ~Transfer() { Close(); }

  base::Result<void> Start(base::Duration timeout, const cloudclient::Transport& transport);
  // Drives the transfer until the final response headers are in.
  base::Result<std::shared_ptr<HTTPResponse>> AwaitHeaders();
  base::Result<size_t> ReadBody(char* buf, size_t n);
  // Hands the rest of the body to sink: whatever has arrived when the
  // socket runs dry, or kSinkChunk bytes, whichever comes first.
  base::Result<void> StreamBody(const base::Sink& sink);
  void Close();

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onRead(char* data, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int onTimer(CURLM*, long timeoutMs, void* self);
  template <class Pred>
  void pumpUntil(Pred done);
  // Lets libcurl act on fd (CURL_SOCKET_TIMEOUT: on its timer) and takes
  // note of a finished transfer.
  void act(curl_socket_t fd, int events);
  // Passes the staged body on to the sink; false when the sink failed.
  bool deliverStaged();
  base::Error transportError(std::string_view during) const;

  std::shared_ptr<const HTTPRequest> request_;
  // Held from Start until Close.
  std::shared_ptr<const CurlLibrary> curl_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::string url_;
  std::string proxy_;
  std::string noProxy_;
  std::string caPool_;

  // Response as it arrives.
  int status_ = 0;
  std::string proto_;
  std::string reason_;
  Header header_;
  bool headersDone_ = false;
  std::string buffer_;
  size_t bufferPos_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool closed_ = false;
  std::string readError_;
  // While StreamBody runs: where the body goes, what has arrived for it and
  // not been passed on yet, and the sink's first error.
  const base::Sink* sink_ = nullptr;
  std::string staged_;
  std::optional<base::Error> sinkError_;
  // Header lines and body pieces taken from libcurl so far.
  size_t received_ = 0;
  // What libcurl wants watched (socket and CURL_POLL_* bits), and when it
  // wants to be called on its timer.
  std::vector<std::pair<curl_socket_t, int>> watched_;
  std::optional<std::chrono::steady_clock::time_point> timerDue_;
};

base::Result<void> Transfer::Start(base::Duration timeout, const cloudclient::Transport& transport) {
  const HTTPRequest& req = *request_;
  url_ = req.url.String();
  auto library = HoldCurl();
  if (!library) return base::Failf("{} {:?}: {}", opName(req.method), url_, library.error());
  curl_ = std::move(*library);
  easy_ = curl_->easy_init();
  multi_ = curl_->multi_init();
  if (easy_ == nullptr || multi_ == nullptr)
    return base::Failf("{} {:?}: cannot create transfer", opName(req.method), url_);
  // Driven socket by socket: a read is asked for where it can bring
  // something, without libcurl looking at the socket first each time.
  curl_->multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::onSocket);
  curl_->multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_->multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::onTimer);
  curl_->multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

  curl_->easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_->easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_->easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_->easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_->easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_->easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_->easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_->easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_->easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_->easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_->easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // Only a context that can end needs looking at while the transfer runs.
  if (req.context.CanEnd()) {
    curl_->easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_->easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_->easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  }
  curl_->easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &sslContext);

  // The overall limit, shortened by the context's deadline.
  auto limit = timeout;
  if (auto timeLeft = req.context.TimeLeft()) {
    base::Duration left = *timeLeft;
    if (left <= base::Duration::zero()) left = std::chrono::milliseconds(1);
    if (limit == base::Duration::zero() || left < limit) limit = left;
  }
  if (limit > base::Duration::zero()) {
    auto ms = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count()));
    curl_->easy_setopt(easy_, CURLOPT_TIMEOUT_MS, ms);
  }

  // Proxy: decided here rather than by libcurl, so that loopback peers are
  // always reached directly and upper-case names count too.
  std::string host = hostOnly(req.url.host);
  if (transport.proxy == ProxyMode::Environment && !isLoopback(host)) {
    proxy_ =
        req.url.scheme == "https" ? envEither("HTTPS_PROXY", "https_proxy") : envEither("HTTP_PROXY", "http_proxy");
    noProxy_ = envEither("NO_PROXY", "no_proxy");
  }
  curl_->easy_setopt(easy_, CURLOPT_PROXY, proxy_.c_str());
  curl_->easy_setopt(easy_, CURLOPT_NOPROXY, noProxy_.empty() ? nullptr : noProxy_.c_str());

  if (transport.caPool) {
    caPool_ = *transport.caPool;
    curl_blob blob{caPool_.data(), caPool_.size(), CURL_BLOB_NOCOPY};
    curl_->easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    curl_->easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
    curl_->easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  } else if (const std::string& bundle = systemCaBundle(); !bundle.empty()) {
    // The library knows no bundle of its own: where it lies differs between
    // systems.
    curl_->easy_setopt(easy_, CURLOPT_CAINFO, bundle.c_str());
  }

  // Method and body.
  const std::string& method = req.method.empty() ? std::string("GET") : req.method;
  bool hasBody = req.body != nullptr;
  bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_->easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (hasBody || bodyMethod) {
    curl_->easy_setopt(easy_, CURLOPT_POST, 1L);
    if (!hasBody) {
      curl_->easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
      curl_->easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else if (const std::string* bytes = req.BodyBytes()) {
      curl_->easy_setopt(easy_, CURLOPT_POSTFIELDS, bytes->data());
      curl_->easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    } else {
      curl_->easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_->easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_->easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.contentLength));
    }
    if (method != "POST") curl_->easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_->easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    curl_->easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers, in order. Content-Length and Transfer-Encoding follow from the
  // body; Host from the URL unless the request names one.
  bool hasAccept = false;
  bool hasContentType = false;
  for (const auto& [name, value] : req.header.Fields()) {
    if (!validHeaderName(name))
      return base::Failf("{} {:?}: invalid header field name {:?}", opName(method), url_, name);
    if (!validHeaderValue(value))
      return base::Failf("{} {:?}: invalid header field value for {:?}", opName(method), url_, name);
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
        base::EqualFold(name, "Host"))
      continue;
    if (base::EqualFold(name, "Accept")) hasAccept = true;
    if (base::EqualFold(name, "Content-Type")) hasContentType = true;
    // "Name;" sends an empty value; "Name: " would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList_ = curl_->slist_append(headerList_, line.c_str());
  }
  if (!req.host.empty()) headerList_ = curl_->slist_append(headerList_, ("Host: " + req.host).c_str());
  if (hasBody && !req.BodyBytes() && req.contentLength < 0) {
    headerList_ = curl_->slist_append(headerList_, "Transfer-Encoding: chunked");
  }
  // libcurl's own defaults would be sent unsigned: leave them out.
  if (!hasAccept) headerList_ = curl_->slist_append(headerList_, "Accept:");
  if (!hasContentType) headerList_ = curl_->slist_append(headerList_, "Content-Type:");
  headerList_ = curl_->slist_append(headerList_, "Expect:");
  curl_->easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

  if (curl_->multi_add_handle(multi_, easy_) != CURLM_OK) {
    return base::Failf("{} {:?}: cannot start transfer", opName(method), url_);
  }
  return {};
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->received_++;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) block before may be dropped.
    t->header_ = Header();
    size_t sp = line.find(' ');
    t->proto_ = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    // Three digits; anything else leaves no status, a malformed response.
    auto code = base::ParseInt(rest.substr(0, sp2));
    t->status_ = code && *code >= 100 && *code <= 999 ? static_cast<int>(*code) : 0;
    t->reason_ = sp2 == std::string_view::npos ? std::string() : base::TrimSpace(rest.substr(sp2 + 1));
    return size * n;
  }
  if (line.empty()) {
    if (t->status_ >= 200 || t->status_ == 101) t->headersDone_ = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->header_.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->headersDone_ = true;
  if (t->sink_ != nullptr) {
    if (t->staged_.size() + size * n > kSinkChunk && !t->deliverStaged()) return 0;  // ends the transfer
    t->staged_.append(data, size * n);
    t->received_++;
    return size * n;
  }
  if (t->buffer_.size() - t->bufferPos_ >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->bufferPos_ > 0 && t->bufferPos_ == t->buffer_.size()) {
    t->buffer_.clear();
    t->bufferPos_ = 0;
  }
  t->buffer_.append(data, size * n);
  t->received_++;
  return size * n;
}

size_t Transfer::onRead(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  auto got = t->request_->body->Read(data, size * n);
  if (!got) {
    t->readError_ = got.error().message();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int Transfer::onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  return t->request_->context.Done() ? 1 : 0;
}

bool Transfer::deliverStaged() {
  if (staged_.empty() || sinkError_) return !sinkError_;
  auto r = (*sink_)(staged_);
  staged_.clear();
  if (!r) sinkError_ = r.error();
  return r.has_value();
}

int Transfer::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* t = static_cast<Transfer*>(self);
  std::erase_if(t->watched_, [fd](const auto& w) { return w.first == fd; });
  if (what != CURL_POLL_REMOVE) t->watched_.emplace_back(fd, what);
  return 0;
}

int Transfer::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (timeoutMs < 0) {
    t->timerDue_.reset();
  } else {
    t->timerDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void Transfer::act(curl_socket_t fd, int events) {
  int running = 0;
  CURLMcode mc = curl_->multi_socket_action(multi_, fd, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_->multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
  if (mc != CURLM_OK && !finished_) {
    finished_ = true;
    result_ = CURLE_FAILED_INIT;
    std::snprintf(errbuf_, sizeof(errbuf_), "%s", curl_->multi_strerror(mc));
  }
}

template <class Pred>
void Transfer::pumpUntil(Pred done) {
  using Clock = std::chrono::steady_clock;
  // Whether to read before waiting: at first, and after a read that brought
  // anything, since the socket, or the TLS layer's records read ahead, may
  // hold more. A read that brings nothing leaves nothing behind, so only
  // then is the socket waited for.
  bool readAgain = true;
  while (!finished_ && !done()) {
    const size_t before = received_;
    std::vector<pollfd> fds;
    for (const auto& [fd, what] : watched_) {
      short events = 0;
      if (what & CURL_POLL_IN) events |= POLLIN;
      if (what & CURL_POLL_OUT) events |= POLLOUT;
      fds.push_back({fd, events, 0});
    }
    bool acted = false;
    if (readAgain) {
      for (const pollfd& p : fds) {
        if (!(p.events & POLLIN) || finished_) continue;
        act(p.fd, CURL_CSELECT_IN);
        acted = true;
      }
    }
    if (!acted) {
      // Only when nothing is at hand: a streamed body goes on to the sink
      // (so a slow body still arrives as it comes), then the wait, for the
      // sockets or libcurl's timer, whichever comes first, and at most a
      // second, so that a context that can end is looked at.
      if (sink_ != nullptr && !deliverStaged()) break;
      int waitMs = 1000;
      if (timerDue_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*timerDue_ - Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      int ready = waitMs == 0 && timerDue_ ? 0 : ::poll(fds.data(), fds.size(), waitMs);
      for (const pollfd& p : fds) {
        if (ready <= 0 || p.revents == 0 || finished_) continue;
        int events = 0;
        if (p.revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) events |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
        act(p.fd, events);
      }
      if (!finished_ && (ready <= 0 || (timerDue_ && *timerDue_ <= Clock::now()))) {
        timerDue_.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
      }
    }
    readAgain = received_ != before;
  }
}

base::Error Transfer::transportError(std::string_view during) const {
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_->easy_strerror(result_));
  if (result_ == CURLE_ABORTED_BY_CALLBACK) {
    if (auto err = request_->context.Err()) detail = err->message();
  }
  if (result_ == CURLE_READ_ERROR && !readError_.empty()) detail = readError_;
  std::string text = fmt::format("{} {:?}: {}{}", opName(request_->method), url_, during, detail);
  if (result_ == CURLE_OPERATION_TIMEDOUT) return base::Error::Timeout(text);
  return base::Error(text);
}

base::Result<std::shared_ptr<HTTPResponse>> Transfer::AwaitHeaders() {
  pumpUntil([this] { return headersDone_; });
  // Once the status and headers are in, the response stands: a transfer that
  // ends badly after them (a body cut short, the time limit) fails the
  // reading of the body, where the caller copies it, even when the whole
  // exchange was over before this returned.
  if (!headersDone_ && finished_ && result_ != CURLE_OK) return base::Fail(transportError(""));
  if (status_ == 0) return base::Fail(transportError("malformed HTTP response: "));
  auto resp = std::make_shared<HTTPResponse>();
  resp->statusCode = status_;
  std::string reason = reason_.empty() ? std::string(StatusText(status_)) : reason_;
  resp->status = reason.empty() ? std::to_string(status_) : fmt::format("{} {}", status_, reason);
  resp->proto = proto_;
  resp->header = header_;
  resp->request = request_;
  std::string cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && v >= 0) resp->contentLength = v;
  }
  return resp;
}

base::Result<size_t> Transfer::ReadBody(char* buf, size_t n) {
  if (closed_) return base::Fail("http: read on closed response body");
  if (n == 0) return size_t{0};
  if (bufferPos_ == buffer_.size() && paused_ && !finished_) {
    paused_ = false;
    curl_->easy_pause(easy_, CURLPAUSE_CONT);
  }
  pumpUntil([this] { return bufferPos_ < buffer_.size(); });
  if (bufferPos_ < buffer_.size()) {
    size_t k = std::min(n, buffer_.size() - bufferPos_);
    std::memcpy(buf, buffer_.data() + bufferPos_, k);
    bufferPos_ += k;
    return k;
  }
  if (result_ != CURLE_OK) return base::Fail(transportError("reading body: "));
  return size_t{0};
}

base::Result<void> Transfer::StreamBody(const base::Sink& sink) {
  if (closed_) return base::Fail("http: read on closed response body");
  if (bufferPos_ < buffer_.size()) {
    std::string_view held(buffer_.data() + bufferPos_, buffer_.size() - bufferPos_);
    bufferPos_ = buffer_.size();
    if (auto r = sink(held); !r) return r;
  }
  sink_ = &sink;
  staged_.reserve(kSinkChunk);
  if (paused_ && !finished_) {
    paused_ = false;
    curl_->easy_pause(easy_, CURLPAUSE_CONT);
  }
  pumpUntil([this] { return sinkError_.has_value(); });
  // What came before the end (a body cut short included) goes on first.
  deliverStaged();
  sink_ = nullptr;
  staged_ = std::string();
  if (sinkError_) return base::Fail(*sinkError_);
  if (result_ != CURLE_OK) return base::Fail(transportError("reading body: "));
  return {};
}

void Transfer::Close() {
  if (closed_) return;
  closed_ = true;
  if (multi_ && easy_) curl_->multi_remove_handle(multi_, easy_);
  if (easy_) curl_->easy_cleanup(easy_);
  if (multi_) curl_->multi_cleanup(multi_);
  if (headerList_) curl_->slist_free_all(headerList_);
  easy_ = nullptr;
  multi_ = nullptr;
  headerList_ = nullptr;
  curl_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  bufferPos_ = 0;
}

class CurlBody : public base::Reader {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return t_->ReadBody(buf, n); }
  base::Result<void> WriteTo(const base::Sink& sink) override { return t_->StreamBody(sink); }
  void Close() override { t_->Close(); }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

HTTPClient::HTTPClient(base::Duration timeout, cloudclient::Transport transport)
    : timeout_(timeout), transport_(std::move(transport)) {}

base::Duration HTTPClient::Timeout() const {
  base::MutexLock lock(mu_);
  return timeout_;
}

void HTTPClient::SetTimeout(base::Duration timeout) {
  base::MutexLock lock(mu_);
  timeout_ = timeout;
}

Transport HTTPClient::Transport() const {
  base::MutexLock lock(mu_);
  return transport_;
}

void HTTPClient::SetTransport(cloudclient::Transport transport) {
  base::MutexLock lock(mu_);
  transport_ = std::move(transport);
}

base::Result<std::shared_ptr<HTTPResponse>> HTTPClient::Do(const HTTPRequest& request) {
  base::Duration timeout;
  cloudclient::Transport transport;
  {
    base::MutexLock lock(mu_);
    timeout = timeout_;
    transport = transport_;
  }
  auto transfer = std::make_unique<Transfer>(std::make_shared<const HTTPRequest>(request));
  if (auto started = transfer->Start(timeout, transport); !started) return base::Fail(started.error());
  auto resp = transfer->AwaitHeaders();
  if (!resp) return resp;
  (*resp)->body = std::make_shared<CurlBody>(std::move(transfer));
  return resp;
}

}  // namespace telvar::cloudclient
