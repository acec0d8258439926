// Environment checks and child programs of the gui tests.
#include "support/gui.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

// Looks up what a gui test needs from the system (display, session bus, programs, a free port) and
// runs child programs. A Child is spawned with three pipes; two reader threads split its output
// into lines under one mutex and wake the waiting calls, which search the lines collected so far.
// Its exit status is collected once and remembered, and stop and the destructor build on that. The
// process list is read from /proc as a snapshot.
extern char** environ;

namespace gui {

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a && *a;
}

// A name with a slash is taken as a path and not searched for. Otherwise the first match in PATH
// order wins; empty PATH entries, which a shell reads as the current folder, are skipped.
std::optional<std::string> find_program(const std::string& name) {
  auto runnable = [](const std::string& p) { return ::access(p.c_str(), X_OK) == 0; };
  if (name.find('/') != std::string::npos) return runnable(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && runnable(dir + "/" + name)) return dir + "/" + name;
  return std::nullopt;
}

// Binding to port 0 makes the kernel pick a port, which getsockname then reads back. The socket is
// closed again so that the caller's program can bind the port. 0 means that none was found.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A change replaces the inherited entry instead of adding a second one with the same name, and an
// empty value removes the variable. With A=0 inherited, {A: "1"} gives one entry A=1, and {A: ""}
// gives none.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (!value.empty()) env.push_back(name + "=" + value);
  return env;
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. The copies that dup2 makes on 0,
  // 1 and 2 do not inherit the flag, so they survive the exec.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // These pointers lead into the strings of argv and env, which must stay unchanged until the
  // spawn; both lists end with a null pointer.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error number
  // itself, not -1.
  int rc = ::posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
  // The child's ends are closed here in either case: while this process held a write end, the
  // readers would see no end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  pid_ = pid;
  in_ = in[1];
  // Each reader thread owns its descriptor and closes it at the end of read_loop.
  out_reader_ = std::thread([this, fd = out[0]] { read_loop(fd, true); });
  err_reader_ = std::thread([this, fd = err[0]] { read_loop(fd, false); });
}

// The program is stopped before the joins, because a reader returns at end of file, and that comes
// when the last holder of the pipe's write end is gone.
Child::~Child() {
  stop();
  if (in_ >= 0) ::close(in_);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Text without a newline waits in pending for the rest: reads of "ab\ncd" and "e\n" give the lines
// "ab" and "cde". What remains at end of file is stored as a last line.
void Child::read_loop(int fd, bool is_stdout) {
  std::string pending;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, std::size_t(n));
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      (is_stdout ? out_lines_ : err_lines_).push_back(pending.substr(0, pos));
      pending.erase(0, pos + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  if (!pending.empty()) (is_stdout ? out_lines_ : err_lines_).push_back(pending);
  changed_.notify_all();
  ::close(fd);
}

bool Child::send(const std::string& line) {
  if (in_ < 0) return false;
  std::string text = line + "\n";
  return ::write(in_, text.data(), text.size()) == ssize_t(text.size());
}

// Lines that have already arrived count too, as the search starts at `from` on every wake-up. To
// find the next match, pass the reported index plus one; on a timeout the index is left untouched.
std::optional<std::string> Child::wait_line(const std::string& prefix, std::chrono::milliseconds timeout,
                                            std::size_t from, std::size_t* index) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < out_lines_.size(); ++i)
      if (out_lines_[i].starts_with(prefix)) {
        found = out_lines_[i];
        if (index) *index = i;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<std::string> Child::wait_error_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    // Unlike wait_line, this matches the text anywhere in a line and starts at the first line each
    // time.
    for (const auto& l : err_lines_)
      if (l.find(prefix) != std::string::npos) {
        found = l;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<std::string> Child::lines() const {
  std::lock_guard lock(mutex_);
  return out_lines_;
}

std::size_t Child::line_count() const {
  std::lock_guard lock(mutex_);
  return out_lines_.size();
}

bool Child::has_line(const std::string& text) const { return count_lines(text) > 0; }

// Counts lines, not occurrences: a line that holds the text twice counts once.
std::size_t Child::count_lines(const std::string& text) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& l : out_lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

std::string Child::error_text() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& l : err_lines_) text += l + "\n";
  return text;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be waited for once, so the code is kept for later calls.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported as a shell does: SIGTERM (15) gives 143.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Child::stop() {
  // After the status has been collected the kernel may give the id to another process, so no
  // signal is sent then.
  if (pid_ <= 0 || exit_code_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(5s)) {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
}

std::vector<int> processes_below(int pid, const std::string& name) {
  std::map<int, std::pair<int, std::string>> table;   // pid -> (parent, name)
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const int p = std::atoi(entry->d_name);
      if (p <= 0) continue;
      std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The name may itself hold spaces and parentheses, so it ends at the last ")". "42 (a) b) S
      // 7" gives the name "a) b", state S and parent 7.
      auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      int parent = 0;
      rest >> state >> parent;
      // Zombies are left out: they have ended and only wait to be collected.
      if (state != "Z") table[p] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    ::closedir(proc);
  }
  std::vector<int> out;
  for (const auto& [p, entry] : table) {
    // Climbs from the parent upwards, so pid itself is not in the answer. With 30 under 20 under
    // 10, asking for 10 finds 20 and 30. The climb ends at process 1 or at a parent that is not in
    // the snapshot.
    for (int up = entry.first; up > 1 && table.contains(up); up = table[up].first) {
      if (up != pid) continue;
      if (entry.second.starts_with(name)) out.push_back(p);
      break;
    }
  }
  return out;
}

}  // namespace gui
