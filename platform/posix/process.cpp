#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace platform {

namespace {

std::string system_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit code " + std::to_string(code);
  return "ended by signal " + std::to_string(signal);
}

Result<Process> spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options) {
  if (program.empty()) return std::unexpected(std::string("no program to start"));

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Our environment with the options' variables laid over it.
  std::vector<std::string> env_text;
  std::map<std::string, std::string> extra(options.env.begin(), options.env.end());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (extra.count(key) == 0) env_text.emplace_back(entry);
  }
  for (auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing but the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool search = options.search_path && program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start " + program + ": " + system_error(rc));
  return Process(pid);
}

Result<ExitStatus> Process::wait() {
  if (!valid()) return std::unexpected(std::string("no process to wait for"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected("cannot wait for process " + std::to_string(pid_) + ": " + system_error(errno));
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

Result<void> Process::kill() {
  if (!valid()) return std::unexpected(std::string("no process to end"));
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0)
    return std::unexpected("cannot end process " + std::to_string(pid_) + ": " + system_error(errno));
  return {};
}

}  // namespace platform
