// The game file download side by side with what a user would run instead, in
// one run, against nginx on 127.0.0.1 serving generated files:
//
//   1. 1,000 files totalling 2 GiB (eight groups): the update step beside
//      `aria2c -j8` over the same files; wall and CPU time, target at most 1.0;
//   2. one 2 GiB file: the update step beside `curl -o`; wall time, target at
//      most 1.1;
//   3. 10,000 files of 4 KiB: time per file and progress events per second,
//      beside `aria2c -j8`;
//   4. a 1 GiB file resumed from 90 %: bytes fetched again (target at most
//      1 MiB) and time, beside `curl -C -`;
//   5. pause: the time from the pause to the last byte read, the bytes read
//      after it, and the CPU used while paused (beside curl stopped with
//      SIGSTOP, which reads nothing and uses nothing).
//
// Our downloads also check every file's MD5 digest while they write it; the
// other programs write the bytes unchecked.
//
//   build/bench_download [--rounds R] [--dir FOLDER] [--only 1,2,3,4,5]
//
// The data is written below a temporary folder (or FOLDER) and removed at the
// end. Each time is the median of R rounds (default 3), ours and theirs taken
// in turn after one warm-up of each (the served files are then in the page
// cache); every download goes to a fresh folder that is removed afterwards.
#include "app/context.hpp"
#include "app/program/start_options.hpp"
#include "app/updater/download_rules.hpp"
#include "app/updater/downloader.hpp"
#include "app/updater/state.hpp"
#include "app/updater/update_step.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "shell/headless/headless.hpp"

#include "codec.hpp"
#include "game_file_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace launcher;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Cost {
  double wall = 0;   // seconds
  double cpu = 0;    // user + system seconds
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_of_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

Cost median(std::vector<Cost> v) {
  std::sort(v.begin(), v.end(), [](const Cost& a, const Cost& b) { return a.wall < b.wall; });
  return v[v.size() / 2];
}

// Runs a program (no shell) and answers its wall and CPU time.
Cost run_program(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  Cost c{std::chrono::duration<double>(Clock::now() - start).count(), seconds(u.ru_utime) + seconds(u.ru_stime)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
    std::exit(1);
  }
  return c;
}

Cost measure(const std::function<void()>& work) {
  double cpu = cpu_of_self();
  auto start = Clock::now();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_of_self() - cpu};
}

// Ours and theirs in turn, after a warm-up of each; the medians.
std::pair<Cost, Cost> paired(int rounds, const std::function<Cost()>& ours, const std::function<Cost()>& theirs) {
  ours();
  theirs();
  std::vector<Cost> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(ours());
    b.push_back(theirs());
  }
  return {median(a), median(b)};
}

// Fast, incompressible, different bytes per seed.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return s;
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One published game below the web root: its files, version.txt and list.z.
struct ServedGame {
  std::string name;            // the folder below the web root
  std::vector<FileInfo> files;
  std::uint64_t bytes = 0;
};

ServedGame publish_game(const fs::path& www, const std::string& name, std::size_t count, std::size_t size,
                        std::uint64_t seed) {
  ServedGame g{name, {}, 0};
  std::vector<fakes::ListEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    auto file = "data/" + std::to_string(i / 100) + "/file_" + std::to_string(i) + ".bin";
    auto content = noise(size, seed + i);
    write_bytes(www / name / file, content);
    auto md5 = md5_hex(content);
    g.files.push_back(FileInfo{file, file, md5, size, size, 0});
    entries.push_back({file, file, md5, size, size, 0});
    g.bytes += size;
  }
  write_bytes(www / name / "version.txt", "1.0.0");
  write_bytes(www / name / "list.z", fakes::gzip_bytes(fakes::FakeGameFileServer::list_json(entries)));
  return g;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// nginx serving `www` on 127.0.0.1, with an access log of the body bytes sent.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir), port_(free_port()) {
    fs::create_directories(dir / "nginx" / "tmp");
    std::ofstream conf(dir / "nginx" / "nginx.conf");
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 4;\ndaemon off;\npid " << (dir / "nginx" / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "nginx" / "error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n"
         << "  log_format sent '$uri $status $body_bytes_sent';\n"
         << "  access_log " << log().string() << " sent;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << t << "_temp_path " << (dir / "nginx" / "tmp" / t).string() << ";\n";
    }
    conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << (dir / "www").string() << ";\n"
         << "    location /slow/ { limit_rate 50m; }\n  }\n}\n";
    conf.close();
    std::string conf_path = (dir / "nginx" / "nginx.conf").string();
    std::string prefix = (dir / "nginx").string() + "/";
    std::vector<char*> argv{const_cast<char*>("nginx"), const_cast<char*>("-p"), prefix.data(),
                            const_cast<char*>("-c"), conf_path.data(), nullptr};
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start nginx\n");
      std::exit(1);
    }
    for (int i = 0; i < 500 && !port_open(port_); ++i) std::this_thread::sleep_for(10ms);
    if (!port_open(port_)) {
      std::fprintf(stderr, "nginx does not listen\n");
      std::exit(1);
    }
  }
  ~Nginx() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  fs::path log() const { return dir_ / "nginx" / "access.log"; }
  // The body bytes sent for paths that end in `suffix`, logged since `from` (a log size).
  std::uint64_t bytes_sent(const std::string& suffix, std::uintmax_t from) const {
    std::this_thread::sleep_for(200ms);   // the log line follows the answer
    std::ifstream in(log());
    in.seekg(static_cast<std::streamoff>(from));
    std::uint64_t total = 0;
    std::string uri, status;
    std::uint64_t sent;
    while (in >> uri >> status >> sent) {
      if (uri.size() >= suffix.size() && uri.compare(uri.size() - suffix.size(), suffix.size(), suffix) == 0) total += sent;
    }
    return total;
  }
  std::uintmax_t log_size() const {
    std::error_code ec;
    auto n = fs::file_size(log(), ec);
    return ec ? 0 : n;
  }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = 0;
};

// A headless application as the launcher's, so that the progress events are
// really sent (and counted).
struct Page {
  std::shared_ptr<shell::headless::HeadlessBackend> backend = shell::headless::make_backend();
  std::optional<shell::App> app;
  std::thread loop;
  Page() {
    shell::Config c;
    c.product_name = "Tessarine";
    c.version = "1.2.0";
    c.identifier = "com.tessarine.launcher.bench";
    shell::WindowConfig w;
    w.label = "main";
    w.width = 1080;
    w.height = 640;
    c.windows.push_back(w);
    shell::Builder builder(backend);
    auto built = builder.build(c);
    if (!built) std::exit(1);
    app.emplace(std::move(*built));
    loop = std::thread([this] { (void)app->run(); });
    backend->wait_serving(10s);
    set_app_handle(app->handle());
  }
  std::size_t progress_events() const { return backend->recorder().events("update_downloader").size(); }
};

// The update step over one served game into `games`: a full download.
Cost our_download(const Nginx& nginx, const ServedGame& game, const fs::path& games) {
  {
    auto info = UPDATE_INFO.lock();
    *info = AppUpdateInfo{};
    info->game = "game";
    info->games_dir = games.string() + "/";
    info->base_url = nginx.url(game.name);
    info->update_state = 1;
    info->update_requested = true;
  }
  auto cost = measure([] { rt::block_on(run_update_downloader()); });
  if (UPDATE_INFO.lock()->update_state != 0) {
    std::fprintf(stderr, "the download did not complete\n");
    std::exit(1);
  }
  return cost;
}

std::string aria2_input(const Nginx& nginx, const ServedGame& game, const fs::path& at) {
  std::ostringstream s;
  for (const auto& f : game.files) s << nginx.url(game.name + "/" + f.file_name) << "\n  out=" << f.file_name << "\n";
  auto path = (at / (game.name + ".aria2-input")).string();
  std::ofstream(path) << s.str();
  return path;
}

Cost aria2(const std::string& input, const fs::path& out) {
  return run_program({"aria2c", "-j8", "-i", input, "-d", out.string(), "--console-log-level=error",
                      "--summary-interval=0", "--download-result=hide", "--allow-overwrite=true",
                      "--auto-file-renaming=false"});
}

void print_ratio(const char* what, const Cost& ours, const Cost& theirs, const char* other, double wall_target,
                 bool with_cpu) {
  std::printf("%s: ours %.2f s wall, %.2f s CPU; %s %.2f s wall, %.2f s CPU; wall ratio %.2f (target at most %.1f)",
              what, ours.wall, ours.cpu, other, theirs.wall, theirs.cpu, ours.wall / theirs.wall, wall_target);
  if (with_cpu) std::printf(", CPU ratio %.2f (target at most %.1f)", ours.cpu / theirs.cpu, wall_target);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::string base_dir;
  std::string only = "1,2,3,4,5";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--rounds") rounds = std::stoi(v);
    else if (k == "--dir") base_dir = v;
    else if (k == "--only") only = v;
  }
  auto wanted = [&](char n) { return only.find(n) != std::string::npos; };
  std::signal(SIGPIPE, SIG_IGN);
  apply_start_options({});
  std::string pattern =
      (fs::path(base_dir.empty() ? fs::temp_directory_path().string() : base_dir) / "download-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  const fs::path www = root / "www";
  std::printf("data below %s; %u cores\n", root.c_str(), std::thread::hardware_concurrency());
  std::fflush(stdout);

  Page page;
  Nginx nginx(root);
  auto fresh = [&](const std::string& name) {
    auto p = root / "out" / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  };
  auto clear_out = [&] { fs::remove_all(root / "out"); };

  if (wanted('1')) {
    auto game = publish_game(www, "many", 1000, 2u << 20, 1);
    auto input = aria2_input(nginx, game, root);
    auto [ours, theirs] = paired(
        rounds, [&] { return our_download(nginx, game, fresh("ours")); },
        [&] { return aria2(input, fresh("aria2")); });
    print_ratio("1,000 files, 2 GiB", ours, theirs, "aria2c -j8", 1.0, true);
    clear_out();
    fs::remove_all(www / "many");
  }

  std::optional<ServedGame> one;
  auto the_big_file = [&]() -> const ServedGame& {
    if (!one) one = publish_game(www, "one", 1, 2048u << 20, 2);
    return *one;
  };
  if (wanted('2')) {
    const auto& game = the_big_file();
    auto url = nginx.url("one/" + game.files[0].file_name);
    auto [ours, theirs] = paired(
        rounds, [&] { return our_download(nginx, game, fresh("ours")); },
        [&] { return run_program({"curl", "-s", "-o", (fresh("curl") / "file.bin").string(), url}); });
    print_ratio("one 2 GiB file", ours, theirs, "curl -o", 1.1, false);
    clear_out();
    // The same file serves the pause measurement below.
  }

  if (wanted('3')) {
    auto game = publish_game(www, "small", 10000, 4096, 3);
    auto input = aria2_input(nginx, game, root);
    std::size_t events = 0;
    auto [ours, theirs] = paired(
        rounds,
        [&] {
          auto before = page.progress_events();
          auto c = our_download(nginx, game, fresh("ours"));
          events = page.progress_events() - before;
          return c;
        },
        [&] { return aria2(input, fresh("aria2")); });
    std::printf("10,000 files of 4 KiB: ours %.3f ms per file, %.0f progress events per second (%zu events); "
                "aria2c -j8 %.3f ms per file; wall ratio %.2f, CPU ours %.2f s, aria2c %.2f s\n",
                ours.wall * 1000 / 10000, static_cast<double>(events) / ours.wall, events, theirs.wall * 1000 / 10000,
                ours.wall / theirs.wall, ours.cpu, theirs.cpu);
    std::fflush(stdout);
    clear_out();
    fs::remove_all(www / "small");
  }

  if (wanted('4')) {
    auto game = publish_game(www, "resume", 1, 1024u << 20, 4);
    const auto& f = game.files[0];
    const std::uint64_t kept = f.file_size / 10 * 9;
    auto source = www / "resume" / f.file_name;
    auto copy_prefix = [&](const fs::path& to) {
      fs::create_directories(to.parent_path());
      std::ifstream in(source, std::ios::binary);
      std::ofstream out(to, std::ios::binary);
      std::vector<char> buf(1 << 20);
      for (std::uint64_t left = kept; left > 0;) {
        auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size()));
        in.read(buf.data(), n);
        out.write(buf.data(), n);
        left -= static_cast<std::uint64_t>(n);
      }
    };
    std::uint64_t ours_again = 0, curl_again = 0;
    auto [ours, theirs] = paired(
        rounds,
        [&] {
          auto games = fresh("ours");
          copy_prefix(games / "game" / (f.file_name + ".part"));
          auto from = nginx.log_size();
          auto c = our_download(nginx, game, games);
          ours_again = nginx.bytes_sent(".bin", from) - (f.file_size - kept);
          return c;
        },
        [&] {
          auto out = fresh("curl") / "file.bin";
          copy_prefix(out);
          auto from = nginx.log_size();
          auto c = run_program({"curl", "-s", "-C", "-", "-o", out.string(), nginx.url("resume/" + f.file_name)});
          curl_again = nginx.bytes_sent(".bin", from) - (f.file_size - kept);
          return c;
        });
    std::printf("resume of a 1 GiB file from 90 %%: ours fetched %llu bytes again (target at most 1 MiB), %.2f s "
                "(the kept 90 %% hashed once); curl -C - fetched %llu bytes again, %.2f s; wall ratio %.2f\n",
                static_cast<unsigned long long>(ours_again), ours.wall, static_cast<unsigned long long>(curl_again),
                theirs.wall, ours.wall / theirs.wall);
    std::fflush(stdout);
    clear_out();
    fs::remove_all(www / "resume");
  }

  if (wanted('5')) {
    // The 2 GiB file at 50 MiB/s, paused after a second.
    const auto& big = the_big_file();
    fs::create_directories(www / "slow");
    fs::remove(www / "slow" / "one");
    fs::create_directory_symlink(www / "one", www / "slow" / "one");
    auto game_dir = fresh("ours") / "game";
    auto progress = std::make_shared<DownloadProgress>(2048u << 20);
    auto client = std::make_shared<DownloadClient>();
    const FileInfo& f = big.files[0];
    std::atomic<bool> finished{false};
    std::thread downloading([&] {
      auto r = rt::block_on(download_group_task(game_dir.string(), nginx.url("slow/one"), {f}, progress, client,
                                                std::make_shared<PathLocks>()));
      if (!r.failed.empty()) std::fprintf(stderr, "paused download failed: %s\n", r.failed[0].second.c_str());
      finished = true;
    });
    while (progress->downloaded.load() < (40u << 20)) std::this_thread::sleep_for(1ms);
    auto paused_at = Clock::now();
    DOWNLOAD_STATE = 1;
    auto at_pause = progress->downloaded.load();
    auto last_change = paused_at;
    auto seen = at_pause;
    double cpu_start = 0;
    for (auto until = paused_at + 4s; Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
      auto now = progress->downloaded.load();
      if (now != seen) {
        seen = now;
        last_change = Clock::now();
      }
      if (cpu_start == 0 && Clock::now() - paused_at > 1s) cpu_start = cpu_of_self();
    }
    double cpu_paused = (cpu_of_self() - cpu_start) / 3.0;
    DOWNLOAD_STATE = 0;
    downloading.join();
    // curl stopped the way a user stops a program.
    auto out = fresh("curl") / "file.bin";
    std::string out_text = out.string(), url = nginx.url("slow/one/data/0/file_0.bin");
    std::vector<char*> argv{const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                            out_text.data(), url.data(), nullptr};
    pid_t pid = 0;
    posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ);
    while (!fs::exists(out) || fs::file_size(out) < (40u << 20)) std::this_thread::sleep_for(1ms);
    ::kill(pid, SIGSTOP);
    auto stopped_size = fs::file_size(out);
    std::this_thread::sleep_for(2s);
    auto later_size = fs::file_size(out);
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
    int status;
    ::waitpid(pid, &status, 0);
    std::printf("pause: the last byte read %.1f ms after the pause, %llu bytes after it, %.2f %% of a core while "
                "paused, the download then completed: %s; curl under SIGSTOP: %llu bytes after it\n",
                std::chrono::duration<double, std::milli>(last_change - paused_at).count(),
                static_cast<unsigned long long>(seen - at_pause), cpu_paused * 100, finished ? "yes" : "no",
                static_cast<unsigned long long>(later_size - stopped_size));
    std::fflush(stdout);
    clear_out();
  }

  nginx.stop();   // the quick exit below runs no destructor
  fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);
}
