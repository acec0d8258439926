// For net tests: a local TLS peer. Throw-away self-signed certificates for
// 127.0.0.1, made by openssl in a test's folder, and a cpp-httplib TLS server
// on 127.0.0.1 with an ephemeral port that presents one of them.
#pragma once

#include "platform/process.hpp"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace testing_support {

// A self-signed certificate for 127.0.0.1 (`name`.pem) and its key
// (`name`.key) in `folder`.
inline bool make_certificate(const std::filesystem::path& folder, const std::string& name) {
  platform::SpawnOptions options;
  options.search_path = true;
  auto child = platform::spawn(
      "openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1", "-keyout", (folder / (name + ".key")).string(), "-out",
       (folder / (name + ".pem")).string()},
      options);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// Tests set up the routes, call start(), and the destructor stops it.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key)
      : server_(cert.c_str(), key.c_str()) {}
  ~TlsServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  httplib::SSLServer& server() { return server_; }
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (!valid()) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // "https://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  bool valid() const { return server_.is_valid() && port_ > 0; }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace testing_support
