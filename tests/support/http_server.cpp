#include "tests/support/http_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace telvar::testsupport {

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {}

HttpServer::HttpServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind test server");
  // The socket listens from bind on, so clients may connect at once.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works on a running server: wait until it runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace telvar::testsupport
