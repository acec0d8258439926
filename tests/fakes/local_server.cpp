#include "local_server.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace fakes {
namespace {

// The state of the connection from 127.0.0.1:`remote_port` to this server's
// 127.0.0.1:`local_port` as the kernel lists it ("01": established, "08": the
// client closed it), or nothing when it is not listed. Read from the kernel's
// table, not from the socket, which belongs to the HTTP library's threads and
// whose descriptor may be reused at any moment.
struct ConnectionRow {
  std::string state;
  std::string queues;   // "<tx_queue>:<rx_queue>", in hex
};

std::optional<ConnectionRow> connection_row(int local_port, int remote_port) {
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", local_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", remote_port);
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);   // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to;
    ConnectionRow row;
    fields >> slot >> from >> to >> row.state >> row.queues;
    if (from == local && to == remote) return row;
  }
  return std::nullopt;
}

std::optional<std::string> connection_state(int local_port, int remote_port) {
  auto row = connection_row(local_port, remote_port);
  if (!row) return std::nullopt;
  return row->state;
}

}  // namespace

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

bool LocalServer::wait_for_stop_until(std::chrono::steady_clock::time_point moment) {
  std::unique_lock lock(mutex_);
  return stopping_cv_.wait_until(lock, moment, [this] { return stopping_; });
}

std::optional<std::uint64_t> LocalServer::unread_by_client(int server_port, int client_port) {
  // The client's end of the connection: from its port to the server's.
  auto row = connection_row(client_port, server_port);
  if (!row) return std::nullopt;
  auto colon = row->queues.find(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    return std::stoull(row->queues.substr(colon + 1), nullptr, 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool LocalServer::wait_for_client_close(const httplib::Request& req, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  bool listed = false;
  while (std::chrono::steady_clock::now() < end) {
    auto state = connection_state(req.local_port, req.remote_port);
    if (state && *state != "01") return true;
    if (!state && listed) return true;   // gone from the table
    listed = listed || state.has_value();
    if (wait_for_stop(std::chrono::milliseconds(20))) return false;
  }
  return false;
}

}  // namespace fakes
