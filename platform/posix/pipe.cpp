/*
 * Carries byte streams between local processes over Unix sockets, with asio doing the waiting on
 * the launcher's run time. Server::create and connect both go through socket_path, which checks
 * the name and the folder and builds the file path the two ends must agree on. Accepting or
 * connecting yields a Connection, which records the peer's user id when it is built and leaves the
 * comparison to the caller. Without an Impl (default-made or moved-from), reads, writes and
 * accepts answer the EBADF text.
 */
#include "platform/pipe.hpp"

#include "base/file_io.hpp"
#include "platform/runtime_dir.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::pipe {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Protocol = asio::local::stream_protocol;

namespace {

std::string system_text(int err) { return launcher::io_error_from_errno(err).display(); }
// System codes get the same text as a plain errno; codes of other categories number their errors
// differently and keep their own message.
std::string system_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return system_text(ec.value());
  return ec.message();
}

// The name must be a single path component, so that the result lies directly inside the folder.
// The folder is only checked here, not tightened.
Outcome<fs::path> socket_path(const fs::path& folder, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return fail(ErrorKind::Other, "the pipe name `" + std::string(name) + "` cannot name a file");
  if (auto ok = folder_is_private(folder, false); !ok) return std::unexpected(ok.error());
  fs::path path = folder / std::string(name);
  // sun_path must also hold the closing NUL: with its 108 bytes on Linux, a path of 107 bytes
  // passes and one of 108 is refused. someone_serves relies on this when it copies size() + 1
  // bytes.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return fail(ErrorKind::Other, "the pipe path " + path.string() + " is too long");
  return path;
}

// Whether a process answers on the socket file: true, false (nobody: the
// file is left over), or the error of the attempt.
Outcome<bool> someone_serves(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorKind::Other, system_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved at once, since close may change errno.
  int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  // Refused means the file has no listener; ENOENT means it vanished after the caller's lstat.
  // Either way nobody holds the name.
  if (err == ECONNREFUSED || err == ENOENT) return false;
  return fail(ErrorKind::Other, system_text(err));
}

}  // namespace

std::uint32_t own_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

struct Connection::Impl {
  explicit Impl(Protocol::socket s) : socket(std::move(s)) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // If the system gives no answer, peer stays empty; an empty optional does not equal
    // own_user_id(), so peer_is_same_user() is false.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred)
      peer = static_cast<std::uint32_t>(cred.uid);
  }
  Protocol::socket socket;
  std::optional<std::uint32_t> peer;
};

Connection::Connection() = default;
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

std::optional<std::uint32_t> Connection::peer_user_id() const { return impl_ ? impl_->peer : std::nullopt; }

// max must be above 0: a read into an empty buffer also gives the empty text, which callers take
// for the other end's close.
launcher::rt::Task<Outcome<std::string>> Connection::read_once(std::size_t max) {
  if (!impl_) co_return fail(ErrorKind::Other, system_text(EBADF));
  std::string buffer(max, '\0');
  boost::system::error_code ec;
  std::size_t n = co_await impl_->socket.async_read_some(asio::buffer(buffer),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::string();
  if (ec) co_return fail(ErrorKind::Other, system_text(ec));
  buffer.resize(n);
  co_return buffer;
}

// Taken by value, bytes lives in the coroutine's frame until the last partial write is done.
launcher::rt::Task<Outcome<void>> Connection::write_all(std::string bytes) {
  if (!impl_) co_return fail(ErrorKind::Other, system_text(EBADF));
  boost::system::error_code ec;
  co_await asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ErrorKind::Other, system_text(ec));
  co_return Outcome<void>{};
}

// impl_ stays, so peer_user_id() still answers afterwards.
void Connection::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->socket.shutdown(Protocol::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

struct Server::Impl {
  Impl(Protocol::acceptor a, fs::path p, ino_t i) : acceptor(std::move(a)), path(std::move(p)), inode(i) {}
  ~Impl() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Remove the socket file only while it is still the one made here.
    struct stat st {};
    // The comparison keeps a successor's socket under the same path from being deleted.
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
  }
  Protocol::acceptor acceptor;
  fs::path path;
  ino_t inode;
};

Server::Server() = default;
Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

Outcome<Server> Server::create(const fs::path& folder, std::string_view name) {
  auto path = socket_path(folder, name);
  if (!path) return std::unexpected(path.error());

  struct stat st {};
  // lstat does not follow links, so a link at this path is refused as not being a socket, even if
  // it points to one.
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(ErrorKind::Other, path->string() + " is not a pipe");
    auto serving = someone_serves(*path);
    if (!serving) return std::unexpected(serving.error());
    if (*serving) return fail(ErrorKind::Other, system_text(EADDRINUSE));
    // Reached only when the probe found nobody. ENOENT is accepted because the file is gone, as
    // wanted.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(ErrorKind::Other, system_text(errno));
  }

  Protocol::acceptor acceptor(launcher::rt::context());
  boost::system::error_code ec;
  acceptor.open(Protocol(), ec);
  if (!ec) acceptor.bind(Protocol::endpoint(path->string()), ec);
  if (ec) return fail(ErrorKind::Other, system_text(ec));
  ::chmod(path->c_str(), 0600);
  // Connections are refused until listen, so the chmod has already run when the first client can
  // get in.
  acceptor.listen(16, ec);
  // No Impl exists yet whose destructor would remove the file that bind made.
  if (ec) {
    ::unlink(path->c_str());
    return fail(ErrorKind::Other, system_text(ec));
  }
  // If lstat fails, 0 stays and matches no real file, so the destructor leaves the path alone.
  ino_t inode = 0;
  if (::lstat(path->c_str(), &st) == 0) inode = st.st_ino;
  return Server(std::make_unique<Impl>(std::move(acceptor), std::move(*path), inode));
}

launcher::rt::Task<Outcome<Connection>> Server::accept() {
  if (!impl_) co_return fail(ErrorKind::Other, system_text(EBADF));
  boost::system::error_code ec;
  Protocol::socket socket(launcher::rt::context());
  co_await impl_->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
  // Thrown rather than returned, so that the caller does not mistake a cancelled wait for a failed
  // pipe.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);   // cancelled from outside
  if (ec) co_return fail(ErrorKind::Other, system_text(ec));
  co_return Connection(std::make_unique<Connection::Impl>(std::move(socket)));
}

launcher::rt::Task<Outcome<Connection>> connect(fs::path folder, std::string name) {
  auto path = socket_path(folder, name);
  if (!path) co_return std::unexpected(path.error());
  Protocol::socket socket(launcher::rt::context());
  boost::system::error_code ec;
  co_await socket.async_connect(Protocol::endpoint(path->string()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(ErrorKind::Other, system_text(ec));
  co_return Connection(std::make_unique<Connection::Impl>(std::move(socket)));
}

}  // namespace platform::pipe
