/*
 * Starts child processes with posix_spawn and collects their ends in two ways. spawn gives a
 * Process whose wait blocks the calling thread in waitpid; start_detached gives a DetachedProcess
 * in its own session, watched through a process descriptor that the run time can await. Both build
 * their arguments with Argv and their start-up state with SpawnSettings. A collected process id
 * may be reused by the system, so both waits drop their handle once the end is collected, and kill
 * and terminate check it before signalling.
 */
#include "platform/process.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace platform {

namespace {

std::string system_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The program's name and its arguments as the system takes them.
struct Argv {
  // pointers refers into these strings, so text must not change once pointers is filled, and a
  // copied Argv would still point into the original.
  std::vector<std::string> text;
  std::vector<char*> pointers;
  Argv(const std::string& program, const std::vector<std::string>& args) : text{program} {
    text.insert(text.end(), args.begin(), args.end());
    for (auto& a : text) pointers.push_back(a.data());
    pointers.push_back(nullptr);
  }
  char* const* get() { return pointers.data(); }
};

// Start-up settings of every child: nothing but the three standard streams
// reaches it, and it starts with no signal blocked and every signal at its
// default action (whatever the launcher's threads set for themselves).
class SpawnSettings {
 public:
  // Blocked and ignored signals survive exec, so without the two signal sets a child would inherit
  // them from the launching thread and process. The setters only store values; the flags switch
  // them on, and setflags replaces the whole set, hence one call with extra_flags included.
  explicit SpawnSettings(short extra_flags) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same actions and attributes twice.
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The process-descriptor calls, made directly (the C library's header of this
// release declares them without C linkage).
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  // si_status holds the exit code or the signal number, depending on si_code: a program killed by
  // signal 9 gives exited false and signal 9.
  if (info.si_code == CLD_EXITED) {
    s.exited = true;
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit code " + std::to_string(code);
  return "ended by signal " + std::to_string(signal);
}

Outcome<Process> spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options) {
  if (program.empty()) return fail(ErrorKind::Other, "no program to start");
  Argv argv(program, args);

  // Our environment with the options' variables laid over it.
  std::vector<std::string> env_text;
  std::map<std::string, std::string> extra(options.env.begin(), options.env.end());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    // An overridden variable is left out instead of appearing twice: with PATH=/a in our
    // environment and PATH=/b in the options, only PATH=/b reaches the child. An entry without `=`
    // is its own key.
    if (extra.count(key) == 0) env_text.emplace_back(entry);
  }
  for (auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only now that env_text is complete; growing it later could move the
  // strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSettings settings(0);
  // The change of folder happens in the child before the program is started, so a relative program
  // path is resolved against cwd.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(settings.actions(), options.cwd->c_str());

  pid_t pid = -1;
  // The search uses the launcher's own PATH, not one given in options.env. Without a search, a
  // bare name means a file in the working folder.
  const bool search = options.search_path && program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attr(), argv.get(), envp.data())
                  : posix_spawn(&pid, program.c_str(), settings.actions(), settings.attr(), argv.get(), envp.data());
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return fail(ErrorKind::Other, "cannot start " + program + ": " + system_error(rc));
  return Process(pid);
}

Outcome<ExitStatus> Process::wait() {
  if (!valid()) return fail(ErrorKind::Other, "no process to wait for");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(ErrorKind::Other, "cannot wait for process " + std::to_string(pid_) + ": " + system_error(errno));
  // From here the id may belong to a stranger; clearing it keeps a later kill() from hitting that
  // process.
  pid_ = -1;
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Only sends the signal. wait() is still needed to collect the end, or the child stays behind as a
// zombie.
Outcome<void> Process::kill() {
  if (!valid()) return fail(ErrorKind::Other, "no process to end");
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0)
    return fail(ErrorKind::Other, "cannot end process " + std::to_string(pid_) + ": " + system_error(errno));
  return {};
}

// ---------------------------------------------------------------------------
// Detached processes
// ---------------------------------------------------------------------------

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Outcome<void> forbid_core_files() {
  // Both the soft and the hard limit become 0, so an unprivileged process cannot raise them again,
  // and children inherit them.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0)
    return fail(ErrorKind::Other, std::string("cannot set the core-file limit to 0: ") + std::strerror(errno));
  return {};
}

// Shared so that a running wait() keeps the descriptor open even if its DetachedProcess is
// dropped. Dropping the last owner closes the descriptor but does not end the program.
struct DetachedProcess::State {
  pid_t pid = -1;
  int pidfd = -1;                       // -1 once the program's end was collected
  std::optional<ExitStatus> ended;
  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

DetachedProcess::DetachedProcess() = default;
DetachedProcess::DetachedProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
DetachedProcess::~DetachedProcess() = default;
DetachedProcess::DetachedProcess(DetachedProcess&&) noexcept = default;
DetachedProcess& DetachedProcess::operator=(DetachedProcess&&) noexcept = default;

std::uint32_t DetachedProcess::pid() const { return state_ ? static_cast<std::uint32_t>(state_->pid) : 0; }

Outcome<DetachedProcess> start_detached(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return fail(ErrorKind::Other, system_error(ENOENT));
  Argv argv(program, args);
  // A session of its own takes the program off the launcher's terminal, so Ctrl-C or a hangup
  // there does not reach it. The program is not searched for in PATH.
  SpawnSettings settings(POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), settings.actions(), settings.attr(), argv.get(), environ);
  if (rc != 0) return fail(ErrorKind::Other, system_error(rc));

  auto state = std::make_shared<DetachedProcess::State>();
  state->pid = pid;
  // The child is ours and not yet collected, so its process id cannot have
  // been given to another process before the descriptor refers to it.
  state->pidfd = open_pidfd(pid);
  // A program that cannot be watched is not left running: it is killed and collected here, with
  // the first error saved before these calls change errno.
  if (state->pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return fail(ErrorKind::Other, "cannot watch the started program: " + system_error(err));
  }
  return DetachedProcess(std::move(state));
}

launcher::rt::Task<Outcome<ExitStatus>> DetachedProcess::wait() {
  namespace asio = boost::asio;
  if (!state_) co_return fail(ErrorKind::Other, "no process to wait for");
  auto state = state_;
  if (state->ended) co_return *state->ended;

  {
    // The descriptor becomes readable when the program has ended.
    asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, state->pidfd);
    // The stream_descriptor would close the pidfd when destroyed. Declared after it, let_go runs
    // first and releases it, also when a cancelled wait throws; a later wait() or terminate() can
    // then still use the pidfd.
    struct LetGo {
      asio::posix::stream_descriptor& d;
      ~LetGo() { d.release(); }   // the descriptor stays the state's
    } let_go{readable};
    co_await readable.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }

  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state->pidfd), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) co_return fail(ErrorKind::Other, system_error(errno));
  // Kept because an end can be collected only once; later calls of wait() answer from here.
  state->ended = status_of(info);
  ::close(state->pidfd);
  state->pidfd = -1;
  co_return *state->ended;
}

// Signals through the descriptor, which keeps meaning this program even if its id is reused.
// Returns without waiting for the end; wait() reports that.
Outcome<void> DetachedProcess::terminate() {
  if (!state_) return fail(ErrorKind::Other, "no process to end");
  if (state_->pidfd < 0) return {};   // its end was collected already
  // ESRCH means the process is already gone, which is the state asked for.
  if (signal_pidfd(state_->pidfd, SIGKILL) != 0 && errno != ESRCH)
    return fail(ErrorKind::Other, system_error(errno));
  return {};
}

}  // namespace platform
