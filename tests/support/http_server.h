// A real HTTP (or HTTPS) server on 127.0.0.1 for cloud tests. Register
// handlers on server() (include <httplib.h> for that), then Start(); the
// destructor stops it.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace telvar::testsupport {

class HttpServer {
 public:
  HttpServer();
  // HTTPS with the given PEM certificate and key files.
  HttpServer(const std::string& certFile, const std::string& keyFile);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Throws std::runtime_error when no port can be bound.
  void Start();
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server).
  std::string url() const;
  // "127.0.0.1:<port>"
  std::string hostPort() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace telvar::testsupport
