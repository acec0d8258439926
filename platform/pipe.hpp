// Named pipes between the launcher and a running game. A pipe is a Unix stream
// socket named after the pipe in a private folder of the user (the folder is
// given by the caller, normally platform/runtime_dir.hpp's, and checked before
// every use: a real folder, owned by the user, closed to everybody else). Both ends learn who runs the other end
// (the peer's user id as the system saw it at connection time), so a pipe
// served or used by another user can be refused.
//
// Every wait happens on the run time; cancelling the awaiting task (a deadline,
// or a select that another branch won) stops the wait. The tasks keep their
// own copies of what they are given.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::pipe {

using launcher::ErrorKind;
using launcher::fail;
using launcher::Outcome;   // a pipe's failure, its text and a kind

// The (effective) user this process runs as.
std::uint32_t own_user_id();

// One connected end of a pipe. Closed when dropped.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // The user id of the process at the other end; nothing when the system
  // does not say.
  std::optional<std::uint32_t> peer_user_id() const;
  bool peer_is_same_user() const { return peer_user_id() == own_user_id(); }

  // One read of at most `max` bytes: what had arrived by then, or the empty
  // text when the other end has closed. The error text is the system's.
  launcher::rt::Task<Outcome<std::string>> read_once(std::size_t max);
  // Writes every byte, continuing after partial writes.
  launcher::rt::Task<Outcome<void>> write_all(std::string bytes);
  void close();

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The serving end of a pipe: listens for clients until dropped (then the
// socket file is removed, when it is still the one this server made).
class Server {
 public:
  // Serves `name` in `folder`. A socket file that nobody answers on (left by
  // an ended process) is replaced; while a process still serves the name, the
  // creation fails with the system's "address in use" text.
  static Outcome<Server> create(const std::filesystem::path& folder, std::string_view name);

  Server();
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  // Waits for the next client.
  launcher::rt::Task<Outcome<Connection>> accept();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to the pipe `name` in `folder` as a client. The error text is the
// system's (no such pipe, nobody serving it, ...).
launcher::rt::Task<Outcome<Connection>> connect(std::filesystem::path folder, std::string name);

}  // namespace platform::pipe
