#include "local_server.hpp"

#include <csignal>
#include <stdexcept>

namespace fakes {

LocalServer::LocalServer() {
  // A peer that goes away mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  server_.new_task_queue = [] { return new httplib::ThreadPool(24); };
  server_.set_keep_alive_timeout(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a local port");
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LocalServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool LocalServer::wait_for_stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stopping_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

}  // namespace fakes
