// One launcher per user: a later start hands its arguments and working
// directory to the running one over a Unix-domain socket in a private per-user
// folder, and both ends check that the other runs as the same user.
//
// The exchange, all of it within one deadline on either side:
//   later start:   {"args": [...], "cwd": "..."} and a line feed
//   running one:   'k' (it will take the start) or 'n' (its loop has ended)
//   later start:   'y' (it has seen the 'k' and ends now)
// The running launcher acts on a start only once the 'y' has come, so a start
// that either side gave up on is never acted on, and one that was confirmed is
// acted on exactly once.
#include "base/json_reader.hpp"
#include "platform/runtime_dir.hpp"
#include "shell/common/internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace shell {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::chrono::seconds kDeadline{5};
constexpr int kMaxClients = 16;
constexpr char kTake = 'k';
constexpr char kEnding = 'n';
constexpr char kConfirm = 'y';

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void warn(const std::string& line) { detail::warn("shell::single_instance", line); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

Outcome<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return fail(ErrorKind::Other, "the socket path " + p + " is too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

std::string user_text(std::optional<uid_t> uid) {
  return uid ? "user id " + std::to_string(*uid) : std::string("an unknown user");
}

// Waits until `fd` is ready for `events` before `deadline` (and, when given,
// returns early once `wake` is readable). False on time-out, wake-up or error.
bool wait_ready(int fd, short events, Clock::time_point deadline, int wake = -1) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (wake >= 0 && fds[1].revents) return false;
    if (fds[0].revents & (events | POLLHUP | POLLERR)) return true;
  }
}

// Sends all of `data` before the deadline (the socket is non-blocking).
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One byte before the deadline; nothing on time-out, end of stream or error.
std::optional<char> read_byte(int fd, Clock::time_point deadline, int wake = -1) {
  for (;;) {
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLIN, deadline, wake)) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
}

HandOffResult try_hand_off(const fs::path& socket_path, const std::vector<std::string>& args, const std::string& cwd) {
  const auto deadline = Clock::now() + kDeadline;
  auto addr = socket_address(socket_path);
  if (!addr) return {HandOff::NoInstance, addr.error().text};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {HandOff::NoInstance, "cannot create a socket: " + errno_text(errno)};
  for (;;) {
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ECONNREFUSED) return {HandOff::NoInstance, {}};
    // A full backlog: a launcher listens but does not take connections yet.
    if (err == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (err == EAGAIN) return {HandOff::NotTaken, "the running launcher does not take connections"};
    return {HandOff::NoInstance, "cannot reach the instance socket: " + errno_text(err)};
  }
  auto uid = peer_uid(fd.fd);
  if (!uid || *uid != ::getuid())
    return {HandOff::Foreign, "the instance socket is held by a process of " + user_text(uid)};

  // From here on a launcher of ours runs: this start never goes on as a
  // launcher of its own.
  Json message = Json{{"args", args}, {"cwd", cwd}};
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (!send_all(fd.fd, text, deadline))
    return {HandOff::NotTaken, "the running launcher did not read the start in time"};
  auto answer = read_byte(fd.fd, deadline);
  if (answer == kEnding) return {HandOff::NoInstance, "the running launcher is ending"};
  if (answer != kTake) return {HandOff::NotTaken, "the running launcher did not take the start in time"};
  if (!send_all(fd.fd, std::string_view(&kConfirm, 1), deadline))
    return {HandOff::NotTaken, "the running launcher hung up before the start was confirmed"};
  return {HandOff::Delivered, {}};
}

std::string current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// The handed-over start, when the message is one.
std::optional<std::pair<std::vector<std::string>, std::string>> read_start(std::string_view text) {
  auto value = launcher::json::parse_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto args = value->find("args");
  auto cwd = value->find("cwd");
  if (args == value->end() || !args->is_array() || cwd == value->end() || !cwd->is_string()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    list.push_back(a.get<std::string>());
  }
  return std::pair(std::move(list), cwd->get<std::string>());
}

// Serves later starts: one thread accepts, each client is served on a thread
// of its own (at most kMaxClients at once) within the deadline, and a start is
// handed to the event-loop thread without waiting for it.
class InstanceServer {
 public:
  InstanceServer(Fd listener, fs::path path, std::weak_ptr<detail::AppCore> core, SecondInstanceHandler handler)
      : shared_(std::make_shared<Shared>()), path_(std::move(path)) {
    shared_->listener = std::move(listener);
    shared_->core = std::move(core);
    shared_->handler = std::move(handler);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      shared_->wake_read = Fd(p[0]);
      wake_write_ = Fd(p[1]);
    }
    thread_ = std::thread([s = shared_] { serve(s); });
  }

  ~InstanceServer() {
    shared_->stop = true;
    if (wake_write_) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake_write_.fd, &c, 1);
    }
    if (thread_.joinable()) {
      thread_.join();
      shared_->listener.reset();   // clients being served keep only their own sockets
    }
    // Remove the socket only while it is still ours.
    struct stat st {};
    if (inode_ && ::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

 private:
  struct Shared {
    Fd listener;
    Fd wake_read;
    std::atomic<bool> stop{false};
    std::atomic<int> clients{0};
    std::weak_ptr<detail::AppCore> core;
    SecondInstanceHandler handler;
  };

  static void serve(const std::shared_ptr<Shared>& s) {
    while (!s->stop) {
      pollfd fds[2] = {{s->listener.fd, POLLIN, 0}, {s->wake_read.fd, POLLIN, 0}};
      int n = ::poll(fds, s->wake_read ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || s->stop) return;
      if (s->wake_read && (fds[1].revents & (POLLIN | POLLHUP))) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd client(::accept4(s->listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) continue;
      if (s->clients.fetch_add(1) >= kMaxClients) {
        s->clients.fetch_sub(1);
        warn("too many later starts at once, one was turned away");
        continue;
      }
      try {
        std::thread([s, fd = std::move(client)]() mutable {
          take(*s, fd);
          s->clients.fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        s->clients.fetch_sub(1);
        warn("cannot serve a later start: no thread");
      }
    }
  }

  static void take(Shared& s, Fd& client) {
    const auto deadline = Clock::now() + kDeadline;
    auto uid = peer_uid(client.fd);
    if (!uid || *uid != ::getuid()) {
      warn("refused a start handed over by " + user_text(uid));
      return;
    }
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_ready(client.fd, POLLIN, deadline, s.wake_read.fd)) {
          warn("a handed-over start did not arrive in time");
          return;
        }
        continue;
      }
      if (n < 0) {
        warn("a handed-over start was not read: " + errno_text(errno));
        return;
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxMessage) {
        warn("a handed-over start was too large");
        return;
      }
      if (data.back() == '\n') break;
    }
    auto start = read_start(data);
    if (!start) {
      warn("a handed-over start was ill-formed");
      return;
    }

    auto core = s.core.lock();
    // A loop that has ended takes nothing more: the later start is told so.
    if (!core || s.stop || !core->backend().post([] {})) {
      send_all(client.fd, std::string_view(&kEnding, 1), deadline);
      return;
    }
    if (!send_all(client.fd, std::string_view(&kTake, 1), deadline)) return;
    if (read_byte(client.fd, deadline, s.wake_read.fd) != kConfirm) {
      warn("a handed-over start was not confirmed in time and is dropped");
      return;
    }
    if (!s.handler) return;
    auto handler = s.handler;
    bool posted = core->backend().post(
        [handler, app = AppHandle(core), args = std::move(start->first), cwd = std::move(start->second)]() mutable {
          try {
            handler(app, std::move(args), std::move(cwd));
          } catch (const std::exception& e) {
            warn(std::string("the handler of a later start failed: ") + e.what());
          }
        });
    if (!posted) warn("a handed-over start was lost: the event loop has ended");
  }

  std::shared_ptr<Shared> shared_;
  fs::path path_;
  ino_t inode_ = 0;
  Fd wake_write_;
  std::thread thread_;
};

struct SingleInstanceState {
  std::unique_ptr<InstanceServer> server;
};

[[noreturn]] void end_this_start(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

Outcome<void> start_single_instance(AppHandle app, SecondInstanceHandler handler, SingleInstanceState& state) {
  const std::string identifier = app.config().identifier;
  // Without a private folder another user could stand in for the running
  // launcher: this launcher then runs without the hand-off.
  auto folder = platform::private_runtime_dir(identifier);
  if (!folder) {
    warn("no private folder for the instance socket, later starts are not handed over: " + folder.error().text);
    return {};
  }
  const fs::path socket_path = *folder / "instance.sock";
  const fs::path lock_path = *folder / "instance.lock";

  // Two starts at the same moment: the lock lets one of them bind.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(ErrorKind::Other, "cannot open " + lock_path.string() + ": " + errno_text(errno));
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return fail(ErrorKind::Other, "cannot lock " + lock_path.string() + ": " + errno_text(errno));

  auto handed = try_hand_off(socket_path, process_args(), current_dir());
  switch (handed.outcome) {
    case HandOff::Delivered: end_this_start(0);
    case HandOff::NotTaken:
      warn("a launcher runs already but did not take this start: " + handed.reason);
      end_this_start(1);
    case HandOff::Foreign:
      warn(handed.reason + ", later starts are not handed over");
      return {};
    case HandOff::NoInstance: break;
  }

  // Nobody listens: a socket left by an ended instance is replaced.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
    return fail(ErrorKind::Other, "cannot remove the stale socket " + socket_path.string() + ": " + errno_text(errno));
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(ErrorKind::Other, "cannot create a socket: " + errno_text(errno));
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail(ErrorKind::Other, "cannot bind " + socket_path.string() + ": " + errno_text(errno));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.fd, 16) != 0)
    return fail(ErrorKind::Other, "cannot listen on " + socket_path.string() + ": " + errno_text(errno));
  state.server =
      std::make_unique<InstanceServer>(std::move(listener), socket_path, app.core(), std::move(handler));
  return {};
}

}  // namespace

HandOffResult hand_off_to_running_instance(const std::string& identifier, const std::vector<std::string>& args,
                                           const std::string& cwd) {
  auto folder = platform::private_runtime_dir(identifier);
  if (!folder) return {HandOff::NoInstance, "no private folder for the instance socket: " + folder.error().text};
  auto r = try_hand_off(*folder / "instance.sock", args, cwd);
  if (r.outcome == HandOff::Foreign) warn("not handing this start over: " + r.reason);
  return r;
}

Plugin single_instance_plugin(SecondInstanceHandler on_second_instance) {
  auto state = std::make_shared<SingleInstanceState>();
  Plugin p;
  p.name = "single-instance";
  p.init = [state, handler = std::move(on_second_instance)](AppHandle app, const Json&) -> Outcome<void> {
    if (state->server) return fail(ErrorKind::Other, "already serving");
    return start_single_instance(std::move(app), handler, *state);
  };
  return p;
}

}  // namespace shell
