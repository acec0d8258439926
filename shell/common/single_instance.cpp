// One launcher per user: a later start hands its arguments and working
// directory to the running one over a Unix-domain socket in a private per-user
// folder, and both ends check that the other runs as the same user.
#include "platform/runtime_dir.hpp"
#include "shell/common/internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <thread>

namespace shell {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kTimeoutSeconds = 5;
constexpr char kAck = 'k';

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void warn(const std::string& line) { std::fprintf(stderr, "single-instance: %s\n", line.c_str()); }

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

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return std::unexpected("the socket path " + p + " is too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

void set_timeouts(int fd) {
  timeval tv{kTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class HandOff { Delivered, NoInstance, Failed };

struct HandOffResult {
  HandOff kind;
  std::string error;
};

HandOffResult try_hand_off(const fs::path& socket_path, const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = socket_address(socket_path);
  if (!addr) return {HandOff::Failed, addr.error()};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {HandOff::Failed, "cannot create a socket: " + errno_text(errno)};
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) return {HandOff::NoInstance, {}};
    return {HandOff::Failed, "cannot reach the running instance: " + errno_text(err)};
  }
  auto uid = peer_uid(fd.fd);
  if (!uid || *uid != ::getuid()) {
    std::string who = uid ? "user id " + std::to_string(*uid) : "an unknown user";
    warn("refusing to hand this start to a process of " + who);
    return {HandOff::Failed, "the instance socket is held by a process of " + who};
  }
  set_timeouts(fd.fd);
  const std::string message = Json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!write_all(fd.fd, message) || ::shutdown(fd.fd, SHUT_WR) != 0)
    return {HandOff::Failed, "cannot send the start to the running instance: " + errno_text(errno)};
  char ack = 0;
  ssize_t n;
  do {
    n = ::recv(fd.fd, &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && ack == kAck) return {HandOff::Delivered, {}};
  return {HandOff::Failed, "the running instance did not take the start"};
}

std::string current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// Serves later starts: one thread accepts, checks the peer and hands each
// start to the event-loop thread. The thread owns its own state, so the server
// may even be destroyed from that thread (when it drops the last handle).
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
    thread_ = std::thread([s = shared_] { serve(*s); });
  }

  ~InstanceServer() {
    shared_->stop = true;
    if (wake_write_) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake_write_.fd, &c, 1);
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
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
    std::weak_ptr<detail::AppCore> core;
    SecondInstanceHandler handler;
  };

  static void serve(Shared& s) {
    while (!s.stop) {
      pollfd fds[2] = {{s.listener.fd, POLLIN, 0}, {s.wake_read.fd, POLLIN, 0}};
      int n = ::poll(fds, s.wake_read ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || s.stop) return;
      if (s.wake_read && (fds[1].revents & (POLLIN | POLLHUP))) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd client(::accept4(s.listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (client) take(s, client);
    }
  }

  static void take(Shared& s, Fd& client) {
    auto uid = peer_uid(client.fd);
    if (!uid || *uid != ::getuid()) {
      warn("refused a start handed over by " + (uid ? "user id " + std::to_string(*uid) : std::string("an unknown user")));
      return;
    }
    set_timeouts(client.fd);
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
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
    }
    std::vector<std::string> args;
    std::string cwd;
    try {
      Json j = Json::parse(data);
      args = j.at("args").get<std::vector<std::string>>();
      cwd = j.at("cwd").get<std::string>();
    } catch (const std::exception& e) {
      warn(std::string("a handed-over start was ill-formed: ") + e.what());
      return;
    }
    {
      AppHandle app(s.core.lock());
      if (!app.valid() || !s.handler) return;
      // Acknowledged only once the handler has taken the start: a start that
      // arrives while the loop ends is refused, so the later start knows.
      auto handler = s.handler;
      auto core = app.core();
      auto taken = detail::run_on_loop<void>(
          core->backend(),
          [handler, app = std::move(app), args = std::move(args), cwd = std::move(cwd)]() mutable -> Result<void> {
            try {
              handler(app, std::move(args), std::move(cwd));
            } catch (const std::exception& e) {
              return std::unexpected(std::string("the handler failed: ") + e.what());
            }
            return {};
          },
          "the event loop has ended");
      if (!taken) {
        warn("a handed-over start was not taken: " + taken.error());
        return;
      }
    }
    write_all(client.fd, std::string_view(&kAck, 1));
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

Result<void> start_single_instance(AppHandle app, SecondInstanceHandler handler, SingleInstanceState& state) {
  const std::string identifier = app.config().identifier;
  // Without a private folder another user could stand in for the running
  // launcher: this launcher then runs without the hand-off.
  auto folder = platform::private_runtime_dir(identifier);
  if (!folder) {
    warn("no private folder for the instance socket, later starts are not handed over: " + folder.error());
    return {};
  }
  const fs::path socket_path = *folder / "instance.sock";
  const fs::path lock_path = *folder / "instance.lock";

  // Two starts at the same moment: the lock lets one of them bind.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected("cannot open " + lock_path.string() + ": " + errno_text(errno));
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected("cannot lock " + lock_path.string() + ": " + errno_text(errno));

  auto handed = try_hand_off(socket_path, process_args(), current_dir());
  if (handed.kind == HandOff::Delivered) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  if (handed.kind == HandOff::Failed) return std::unexpected(handed.error);

  // Nobody listens: a socket left by an ended instance is replaced.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("cannot remove the stale socket " + socket_path.string() + ": " + errno_text(errno));
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected("cannot create a socket: " + errno_text(errno));
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected("cannot bind " + socket_path.string() + ": " + errno_text(errno));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.fd, 16) != 0)
    return std::unexpected("cannot listen on " + socket_path.string() + ": " + errno_text(errno));
  state.server =
      std::make_unique<InstanceServer>(std::move(listener), socket_path, app.core(), std::move(handler));
  return {};
}

}  // namespace

bool hand_off_to_running_instance(const std::string& identifier, const std::vector<std::string>& args,
                                  const std::string& cwd) {
  auto folder = platform::private_runtime_dir(identifier);
  if (!folder) {
    warn("not handing over: " + folder.error());
    return false;
  }
  auto r = try_hand_off(*folder / "instance.sock", args, cwd);
  if (r.kind == HandOff::Failed) warn(r.error);
  return r.kind == HandOff::Delivered;
}

Plugin single_instance_plugin(SecondInstanceHandler on_second_instance) {
  auto state = std::make_shared<SingleInstanceState>();
  Plugin p;
  p.name = "single-instance";
  p.init = [state, handler = std::move(on_second_instance)](AppHandle app, const Json&) -> Result<void> {
    if (state->server) return std::unexpected(std::string("already serving"));
    return start_single_instance(std::move(app), handler, *state);
  };
  return p;
}

}  // namespace shell
