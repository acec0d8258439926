// A fake game for the tests and the demo. Installed as
// Games/brenthaven/brenthaven.exe below a launcher's working folder, it is
// started by the launcher with one argument (the launcher's arguments record)
// and does what "fake_game.json" beside it says:
//
//   {"exit_after_ms": 500, "exit_code": 3,      // end by itself (else: run until killed)
//    "serve_data": true,                         // serve the data pipe, record what arrives
//    "restart_after_ms": 200,                    // then write this to the restart pipe
//    "restart_message": "restart:{pid}:1000001", //   ({pid}: this process's id),
//    "restart_count": 1,                         //   by no more runs than this in all
//    "pipe_dir": "/run/user/1000/<launcher>",    // the pipes' folder (else the launcher's own)
//    "max_life_ms": 120000}                      // a game nobody ends stops by itself then
//
// It appends one JSON line per happening to "runs.jsonl" beside it: its start
// ({"event":"start","pid","argv","cwd"}), every data message
// ({"event":"data","pid","bytes"}) and the restart message it wrote
// ({"event":"restart_sent","pid","message"}, with "error" when the pipe was not
// reached). On standard
// output it says when it got the sign-in data (the account only, never the token).
#include "app/app_config.hpp"
#include "platform/runtime_dir.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path own_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

fs::path g_record;

// One line per write: lines of several games never mix.
void record(json line) {
  line["pid"] = ::getpid();
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open(g_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

json read_config(const fs::path& folder) {
  std::ifstream in(folder / "fake_game.json");
  if (!in) return json::object();
  std::stringstream s;
  s << in.rdbuf();
  try {
    return json::parse(s.str());
  } catch (const json::exception&) {
    return json::object();
  }
}

bool address_of(const fs::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return true;
}

// Serves the data pipe: every connection's bytes up to its end are one record.
void serve_data(const fs::path& path) {
  sockaddr_un addr;
  if (!address_of(path, addr)) return;
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 8) != 0) {
    record({{"event", "data_error"}, {"error", std::strerror(errno)}});
    return;
  }
  record({{"event", "data_serving"}});
  std::thread([listener] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string bytes;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(client, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
      ::close(client);
      record({{"event", "data"}, {"bytes", bytes}});
    }
  }).detach();
}

// Recorded before the write: the launcher may end this process at once.
void send_restart(const fs::path& path, std::string message) {
  for (auto at = message.find("{pid}"); at != std::string::npos; at = message.find("{pid}"))
    message.replace(at, 5, std::to_string(::getpid()));
  sockaddr_un addr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !address_of(path, addr) || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    record({{"event", "restart_sent"}, {"message", message}, {"error", std::strerror(errno)}});
  } else {
    record({{"event", "restart_sent"}, {"message", message}});
    if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
      record({{"event", "restart_error"}, {"error", std::strerror(errno)}});
  }
  if (fd >= 0) ::close(fd);
}

// How many runs have written to the restart pipe so far.
int restarts_sent() {
  std::ifstream in(g_record);
  int count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("\"restart_sent\"") != std::string::npos) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = own_folder();
  g_record = folder / "runs.jsonl";
  const json config = read_config(folder);

  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  std::error_code ec;
  record({{"event", "start"}, {"argv", args}, {"cwd", fs::current_path(ec).string()}});

  std::string account;
  if (argc > 1) {
    try {
      auto launch = json::parse(argv[1]);
      if (launch.contains("login_data") && launch["login_data"].is_object())
        account = launch["login_data"].value("account", "");
    } catch (const json::exception&) {
    }
  }
  if (!account.empty()) {
    std::printf("fake game %d: got the sign-in data for %s\n", static_cast<int>(::getpid()), account.c_str());
  } else {
    std::printf("fake game %d: started without sign-in data\n", static_cast<int>(::getpid()));
  }
  std::fflush(stdout);

  fs::path pipes;
  if (config.contains("pipe_dir")) {
    pipes = config["pipe_dir"].get<std::string>();
  } else if (auto folder = platform::private_runtime_dir(launcher::kIdentifier)) {
    pipes = *folder;
  }
  if (config.value("serve_data", false)) serve_data(pipes / "game_launcher_data");
  if (config.contains("restart_message") && restarts_sent() < config.value("restart_count", 1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config.value("restart_after_ms", 0)));
    send_restart(pipes / "game_launcher_restart", config["restart_message"].get<std::string>());
  }

  if (config.contains("exit_after_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config["exit_after_ms"].get<long>()));
    std::fflush(nullptr);
    std::_Exit(config.value("exit_code", 0));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(config.value("max_life_ms", 120000)));
  return 0;
}
