// A real HTTP (or HTTPS) server on 127.0.0.1 for cloud tests. Register
// handlers on server(), then Start(); the destructor stops it.
// Link PkgConfig::CPPHTTPLIB to use it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace telvar::testsupport {

class HttpServer {
 public:
  HttpServer() : server_(std::make_unique<httplib::Server>()) {}
  // HTTPS with the given PEM certificate and key files.
  HttpServer(const std::string& certFile, const std::string& keyFile)
      : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {}
  ~HttpServer() { Stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& server() { return *server_; }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind test server");
    // The socket listens from bind on, so clients may connect at once.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works on a running server: wait until it runs.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server).
  std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  // "127.0.0.1:<port>"
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace telvar::testsupport
