// A cpp-httplib server on 127.0.0.1 with an ephemeral port, served on its own
// thread. Tests set up the routes, call start(), and the destructor stops it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fakes {

class LocalServer {
 public:
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& server() { return server_; }
  // Begins serving (after the routes are set). Answers once the server listens.
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path = "") const;

  // Waits until stop() or the time has passed: for handlers that hang. Answers
  // true when the server is stopping.
  bool wait_for_stop(std::chrono::milliseconds limit);
  bool wait_for_stop_until(std::chrono::steady_clock::time_point moment);

  // Waits until the client closes the connection that carried `req`, the
  // server stops or `limit` has passed: for hangs that end with their client.
  // Answers true when the client closed it.
  bool wait_for_client_close(const httplib::Request& req, std::chrono::milliseconds limit);

  // The bytes that have reached the client's end of the connection from the
  // client's port to the server's and that it has not read yet (a client on
  // this machine; the kernel's table lists both ends); nothing when the
  // connection is not listed.
  static std::optional<std::uint64_t> unread_by_client(int server_port, int client_port);

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
};

}  // namespace fakes
