/*
 * A background thread accepts connections one at a time, drains each until it falls quiet, closes
 * or reaches the size cap, then files its bytes. The mutex guards the accepted count and the list
 * of finished recordings; a connection still being read is the gap between the two. Waiting for
 * things to settle compares them and also asks the kernel about connections not yet accepted. A
 * byte in a pipe ends the thread at destruction.
 */
#include "tcp_recorder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace fakes {
namespace {

constexpr int kIdleMs = 250;             // no more bytes for this long: the peer waits for an answer
constexpr int kFirstByteMs = 3000;       // a peer that connects and sends nothing
constexpr std::size_t kMaxBytes = 64 * 1024;

std::string read_connection(int fd) {
  std::string bytes;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, bytes.empty() ? kFirstByteMs : kIdleMs);
    if (ready <= 0) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so a recording can pass the cap by up to 4095 bytes.
    if (bytes.size() >= kMaxBytes) break;
  }
  return bytes;
}

}  // namespace

TcpRecorder::TcpRecorder() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("the TCP recorder cannot listen");
  // The bind asked for port 0, so the kernel chose one and getsockname has put it in addr.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TcpRecorder::~TcpRecorder() {
  char one = 1;
  (void)::write(wake_[1], &one, 1);
  // The thread polls the listener and the pipe, so both stay open until it has ended.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpRecorder::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = -1;
    {
      // Taken and counted at once: a connection is either waiting to be
      // accepted or counted, never neither (see wait_settled).
      std::lock_guard lock(mutex_);
      fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) ++accepted_;
    }
    if (fd < 0) continue;
    // Read without the lock, since a silent peer can hold this for three seconds.
    std::string bytes = read_connection(fd);
    ::close(fd);
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(bytes));
    changed_.notify_all();
  }
}

std::size_t TcpRecorder::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<std::string> TcpRecorder::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool TcpRecorder::wait_settled(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    pollfd pending{listen_fd_, POLLIN, 0};
    bool waiting = ::poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN);
    if (!waiting && received_.size() == accepted_) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A connection entering the kernel's queue notifies nobody here, so the wait ends every 20 ms
    // to poll again.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void TcpRecorder::clear() {
  std::lock_guard lock(mutex_);
  // Subtracting keeps a connection that is still being read counted: 3 accepted and 2 finished
  // leave 1, which its recording later matches.
  accepted_ -= received_.size();
  received_.clear();
}

}  // namespace fakes
