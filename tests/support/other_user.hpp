// Acting as another user on a local socket, for the tests of the peer checks:
// a child process runs as the user "nobody" (65534) while it keeps root's
// right to look the socket up in a private folder, connects, writes and ends.
// Needs root; `can_act_as_other_user` says whether this run may.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testing_support {

inline constexpr unsigned kOtherUserId = 65534;

inline bool can_act_as_other_user() { return ::geteuid() == 0; }

// Answers the child's exit status: 0 when it connected and wrote everything,
// or when the other side had already closed the connection (a server that
// refuses the peer may do so before the message is written).
inline int write_as_other_user(const std::string& socket_path, const std::string& message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  pid_t child = ::fork();
  if (child == 0) {
    // Effective user "nobody"; the file-system user stays root for the lookup.
    if (::syscall(SYS_setresuid, kOtherUserId, kOtherUserId, 0) != 0 || ::syscall(SYS_setfsuid, 0) < 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const auto n = static_cast<ssize_t>(message.size());
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == n) ::_exit(0);
    ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support
