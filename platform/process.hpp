// Child processes: started from an argument vector, never through a command
// interpreter. Shaped after what process creation offers on every system the
// launcher targets; platform/posix/process.cpp is the implementation built here.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"

#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using launcher::ErrorKind;
using launcher::fail;
using launcher::Outcome;   // a child's failure, its text and a kind

struct SpawnOptions {
  bool search_path = false;                      // look the program up in PATH when it has no "/"
  std::optional<std::filesystem::path> cwd;      // the child's working directory (else ours)
  std::vector<std::pair<std::string, std::string>> env;   // added to (or replacing in) our environment
};

// How a child ended.
struct ExitStatus {
  bool exited = false;     // ended by itself, with `code`
  int code = 0;
  int signal = 0;          // ended by this signal when `exited` is false
  bool success() const { return exited && code == 0; }
  std::string describe() const;
};

// A started child. Moving keeps the one handle; a handle that is dropped
// without `wait` leaves the child running on its own.
class Process {
 public:
  Process() = default;
  explicit Process(std::int64_t pid) : pid_(pid) {}
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Process& operator=(Process&& o) noexcept {
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::int64_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // Waits until the child ends.
  Outcome<ExitStatus> wait();
  // Ends the child at once.
  Outcome<void> kill();

 private:
  std::int64_t pid_ = -1;
};

// Starts `program` with `args` (the arguments after the program's own name).
// Standard input, output and error are ours; no other descriptor is inherited.
Outcome<Process> spawn(const std::string& program, const std::vector<std::string>& args,
                       const SpawnOptions& options = {});

// The launcher's own process id.
std::uint32_t current_process_id();

// Sets this process's core-file limit, soft and hard, to 0, so that neither it
// nor any child started afterwards (a child inherits the limit, and cannot
// raise it again) writes a core file. Called first thing, before any thread or
// child starts. The error text is the system's.
Outcome<void> forbid_core_files();

// A program that runs on its own, as a game does beside the launcher: started
// in a session of its own (ending the launcher, its process group or its
// terminal does not end it), with our environment, working folder and standard
// streams. Its end is awaited on the run time through a process descriptor,
// without a thread or polling, and `terminate` is aimed at that descriptor, so
// a process id that the system has given to another process meanwhile is never
// hit. Dropping the handle leaves the program running. Moving keeps the one
// handle; `wait` and `terminate` are called from one task at a time.
class DetachedProcess {
 public:
  DetachedProcess();
  ~DetachedProcess();
  DetachedProcess(DetachedProcess&&) noexcept;
  DetachedProcess& operator=(DetachedProcess&&) noexcept;

  std::uint32_t pid() const;
  // Waits until the program has ended and collects how it ended. A task that
  // cancels the wait (a select another branch won) leaves the program alone.
  launcher::rt::Task<Outcome<ExitStatus>> wait();
  // Ends the program at once. A program that has already ended counts as ended.
  Outcome<void> terminate();

  struct State;

 private:
  explicit DetachedProcess(std::shared_ptr<State> state);
  friend Outcome<DetachedProcess> start_detached(const std::string&, const std::vector<std::string>&);
  std::shared_ptr<State> state_;
};

// Starts `program` (a path; no command interpreter, no PATH search) with
// `args` after its own name. The error text is the system's.
Outcome<DetachedProcess> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
