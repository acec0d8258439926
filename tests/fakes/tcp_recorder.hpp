// A plain TCP listener on 127.0.0.1 (ephemeral port) that answers nothing: it
// records the bytes of every connection, until the peer closes it, stops
// sending for a moment or 64 KiB arrived, and then closes it. For tests that
// must know what reached a socket (a TLS handshake, a request in clear text,
// or no connection at all), not what a parser says about an address.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class TcpRecorder {
 public:
  TcpRecorder();
  ~TcpRecorder();
  TcpRecorder(const TcpRecorder&) = delete;
  TcpRecorder& operator=(const TcpRecorder&) = delete;

  int port() const { return port_; }

  // Connections accepted so far.
  std::size_t connections() const;
  // The bytes of every finished connection, in the order they were accepted.
  std::vector<std::string> received() const;
  // Waits until every accepted connection is finished; false after `limit`.
  bool wait_settled(std::chrono::milliseconds limit) const;
  // Forgets what was recorded (after the connections settled).
  void clear();

 private:
  void serve();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::vector<std::string> received_;
};

}  // namespace fakes
