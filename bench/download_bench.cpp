// The game file download side by side with what a user would run instead, in
// one run, against nginx on 127.0.0.1 serving generated files from /dev/shm:
//
//   one     one 2 GiB file: the update step beside `curl -o`,
//           `curl | tee | md5sum`, `aria2c -x1`, `aria2c -x1` checking the
//           file's MD5 and `md5sum` of the same bytes. Targets: wall at most
//           1.1 x md5sum's and at most 1.0 x `curl | tee | md5sum`;
//   many    1,000 files, 2 GiB in all (eight groups): the update step beside
//           `curl -Z -o` (8 at once), `curl | tee | md5sum` (8 loops at
//           once), `aria2c -j8`, `aria2c -j8` checking each file's MD5 and
//           `md5sum` of the same bytes. Targets: CPU at most 1.0 x aria2c's
//           plus md5sum's, wall at most 0.5 x aria2c's;
//   disk    the same 1,000 files written to the machine's disk (--disk-dir,
//           default /var/tmp) instead of memory, beside `curl -Z -o` and
//           `aria2c -j8`:
//           what flushing each file before its rename costs where the bytes
//           really go to a disk. Each command's output is flushed (`sync`,
//           outside its time) and removed before the next command runs, so
//           that no command pays for the write-back of another's bytes; the
//           commands other than ours leave theirs in the page cache, as a
//           user's would; `8 x dd conv=fsync` writes and flushes the same
//           bytes in eight large files, what the disk itself takes for them.
//           Target: wall at most 1.1 x the same build's without the flushes
//           (measured by building both), which the disk's own time bounds;
//   small   small files of 4 KiB at growing counts (1,000, 10,000, 50,000 and
//           100,000; --small-counts): our install, in a process of its own
//           as the launcher is, beside `aria2c -j8`: wall, CPU and memory
//           peak (ours above its idle), time per file, progress events per
//           second, then the quick check of the installed game; a growth
//           table at the end. Targets: wall per file at 50,000 and 100,000
//           files at most 1.2 x its value at 10,000, wall under aria2c's at
//           every count, at most 2 KiB of memory per file, the quick check
//           at most 5 us per file;
//   resume  a 1 GiB file resumed from 90 %: bytes fetched again (target at
//           most 1 MiB) and time, beside `curl -C -`;
//   pause   the time from the pause to the last byte read, the bytes read
//           after it, and the CPU used while paused (beside curl stopped with
//           SIGSTOP, which reads nothing and uses nothing).
//
// Our downloads check every file's MD5 digest while they write it; `curl -o`
// and plain `aria2c` write the bytes unchecked, `aria2c --checksum` reads each
// file back once it is complete.
//
//   build/bench_download [--quick] [--rounds R] [--scale F] [--dir FOLDER]
//                        [--disk-dir FOLDER] [--only one,many,disk,small,resume,pause]
//
// Every command of a case runs once to warm up, then R rounds (default 3)
// alternate them, each round starting one command later; each line gives the
// median and the spread (lowest to highest) of the wall and CPU times, and our
// median as a ratio of the command's. --scale F multiplies every size (the
// file counts stay) for a machine with less memory; --quick is one round at
// 1/16 of the sizes and small files up to 10,000, a smoke run. The served
// files and every download live below FOLDER (default /dev/shm); each
// command's output is removed as soon as that command has been timed, and the
// rest at the end. The machine's load average is printed before and after
// each case, since other work on the machine moves the figures.
//
// nginx, curl and aria2c come from Debian's packages (nginx, curl, aria2).
#include "app/context.hpp"
#include "app/program/start_options.hpp"
#include "app/updater/check.hpp"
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
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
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
#include <optional>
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

// ---------------------------------------------------------------------------
// Measuring
// ---------------------------------------------------------------------------

struct Cost {
  double wall = 0;   // seconds
  double cpu = 0;    // user + system seconds
  double peak_mib = 0;   // a program's largest resident memory (0: not measured)
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double cpu_of_self() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Runs work in this process and answers its wall time and the process's CPU time meanwhile.
Cost measure(const std::function<void()>& work) {
  double cpu = cpu_of_self();
  auto start = Clock::now();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_of_self() - cpu};
}

// Runs a program (no shell, standard output to /dev/null) and answers its wall
// and CPU time, its children's included.
Cost run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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
  Cost c{std::chrono::duration<double>(Clock::now() - start).count(), seconds(u.ru_utime) + seconds(u.ru_stime),
         static_cast<double>(u.ru_maxrss) / 1024};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args.back().c_str(), status);
    std::exit(1);
  }
  return c;
}

// Runs a shell script kept in a file (a script for 1,000 files is longer than
// one argument may be).
Cost run_script(const std::string& path) { return run_program({"sh", path}); }

// True when `name` is a program on the PATH.
bool installed(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
  return text;
}

// One command of a case: what runs it, and its costs over the rounds.
struct Contender {
  std::string name;
  std::function<Cost()> run;
  std::vector<Cost> costs;

  Cost median() const {
    auto by = [&](auto field) {
      std::vector<double> v;
      for (const auto& c : costs) v.push_back(c.*field);
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    return {by(&Cost::wall), by(&Cost::cpu), by(&Cost::peak_mib)};
  }
  std::pair<Cost, Cost> spread() const {
    Cost low{1e300, 1e300}, high{0, 0};
    for (const auto& c : costs) {
      low = {std::min(low.wall, c.wall), std::min(low.cpu, c.cpu)};
      high = {std::max(high.wall, c.wall), std::max(high.cpu, c.cpu)};
    }
    return {low, high};
  }
};

// Warms every command up once, then runs `rounds` rounds of all of them in
// turn, each round starting one command later than the one before. After
// each run, outside its time, `after` frees what it wrote.
void run_rounds(std::vector<Contender>& all, int rounds, const std::function<void()>& after, bool warm_up = true) {
  if (warm_up) {
    for (auto& c : all) {
      c.run();
      after();
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto& c = all[(i + static_cast<std::size_t>(r)) % all.size()];
      c.costs.push_back(c.run());
      after();
    }
  }
}

// One line per command: median and spread, and ours as a ratio of it (the first is ours).
void print_table(const std::vector<Contender>& all) {
  const Cost ours = all.front().median();
  for (const auto& c : all) {
    auto m = c.median();
    auto [low, high] = c.spread();
    std::printf("  %-34s wall %6.2f s (%.2f-%.2f)  CPU %6.2f s (%.2f-%.2f)", c.name.c_str(), m.wall, low.wall,
                high.wall, m.cpu, low.cpu, high.cpu);
    if (&c != &all.front()) std::printf("   ours/it: wall %.2f, CPU %.2f", ours.wall / m.wall, ours.cpu / m.cpu);
    std::printf("\n");
  }
  std::fflush(stdout);
}

const Contender* find(const std::vector<Contender>& all, const std::string& prefix) {
  for (const auto& c : all) {
    if (c.name.starts_with(prefix)) return &c;
  }
  return nullptr;
}

void print_target(const char* what, double value, double limit) {
  std::printf("  target: %s %.2f, at most %.2f: %s\n", what, value, limit, value <= limit ? "met" : "NOT met");
}

// ---------------------------------------------------------------------------
// The served files and the server
// ---------------------------------------------------------------------------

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
  fs::path folder;   // below the web root
  std::string name;
  std::vector<FileInfo> files;
  std::uint64_t bytes = 0;
};

// `listed_version`: the list names version.txt too, so that an install
// places it last and the quick check then finds the game's version.
ServedGame publish_game(const fs::path& www, const std::string& name, std::size_t count, std::size_t size,
                        std::uint64_t seed, bool listed_version = false) {
  ServedGame g{www / name, name, {}, 0};
  std::vector<fakes::ListEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    auto file = "data/" + std::to_string(i / 100) + "/file_" + std::to_string(i) + ".bin";
    auto content = noise(size, seed + i);
    write_bytes(g.folder / file, content);
    auto md5 = md5_hex(content);
    g.files.push_back(FileInfo{file, file, md5, size, size, 0});
    entries.push_back({file, file, md5, size, size, 0});
    g.bytes += size;
  }
  write_bytes(g.folder / "version.txt", "1.0.0");
  if (listed_version) {
    const std::string version = "1.0.0";
    g.files.push_back(FileInfo{"version.txt", "version.txt", md5_hex(version), version.size(), version.size(), 0});
    entries.push_back({"version.txt", "version.txt", md5_hex(version), version.size(), version.size(), 0});
  }
  write_bytes(g.folder / "list.z", fakes::gzip_bytes(fakes::FakeGameFileServer::list_json(entries)));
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
    // nginx ends with this program, however it ends, and holds none of its output.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execvp("nginx", argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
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
  std::string file_url(const ServedGame& g, const FileInfo& f) const { return url(g.name + "/" + f.file_name); }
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

// ---------------------------------------------------------------------------
// The commands
// ---------------------------------------------------------------------------

// A fresh, empty download folder.
struct Outputs {
  fs::path root;
  fs::path fresh(const std::string& name) const {
    auto p = root / "out" / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }
  void clear() const { fs::remove_all(root / "out"); }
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

// aria2c's input file for the game, each file with its MD5 digest when `checked`.
std::string aria2_input(const Nginx& nginx, const ServedGame& game, const fs::path& at, bool checked) {
  std::ostringstream s;
  for (const auto& f : game.files) {
    s << nginx.file_url(game, f) << "\n  out=" << f.file_name << "\n";
    if (checked) s << "  checksum=md5=" << f.md5 << "\n";
  }
  auto path = (at / (game.name + (checked ? ".aria2-checked" : ".aria2-input"))).string();
  std::ofstream(path) << s.str();
  return path;
}

Cost aria2(const std::string& input, const fs::path& out, const char* connections) {
  return run_program({"aria2c", connections, "-i", input, "-d", out.string(), "--console-log-level=error",
                      "--summary-interval=0", "--download-result=hide", "--allow-overwrite=true",
                      "--auto-file-renaming=false"});
}

// The folders below `out` that the game's files go to (made before a command
// that cannot make them).
void make_folders(const ServedGame& game, const fs::path& out) {
  for (const auto& f : game.files) fs::create_directories((out / f.file_name).parent_path());
}

// curl's config file that fetches every file of the game into `out`.
std::string curl_config(const Nginx& nginx, const ServedGame& game, const fs::path& out, const fs::path& at) {
  std::ostringstream s;
  for (const auto& f : game.files) {
    s << "url = \"" << nginx.file_url(game, f) << "\"\noutput = \"" << (out / f.file_name).string() << "\"\n";
  }
  auto path = (at / (game.name + ".curl-config")).string();
  std::ofstream(path) << s.str();
  return path;
}

// A shell script that runs `curl | tee | md5sum` for each file, in eight
// loops at once when there are several files (file i in loop i mod 8, as our
// groups take them).
std::string tee_pipeline(const Nginx& nginx, const ServedGame& game, const fs::path& out, const fs::path& at) {
  const std::size_t loops = game.files.size() > 1 ? 8 : 1;
  std::ostringstream s;
  for (std::size_t l = 0; l < loops; ++l) {
    s << "(";
    for (std::size_t i = l; i < game.files.size(); i += loops) {
      const auto& f = game.files[i];
      s << "curl -s " << quoted(nginx.file_url(game, f)) << " | tee " << quoted((out / f.file_name).string())
        << " | md5sum; ";
    }
    s << ") & ";
  }
  s << "wait\n";
  auto path = (at / (game.name + ".tee.sh")).string();
  std::ofstream(path) << s.str();
  return path;
}

// Every peer of a download case, in the order the table shows them; those
// whose program is missing are named and left out.
std::vector<Contender> download_contenders(const Nginx& nginx, const ServedGame& game, const Outputs& outputs) {
  const bool one = game.files.size() == 1;
  const char* connections = one ? "-x1" : "-j8";
  std::vector<Contender> all;
  all.push_back({"ours (update step)", [&nginx, &game, outputs] { return our_download(nginx, game, outputs.fresh("ours")); }, {}});
  if (installed("curl")) {
    auto out = outputs.root / "out" / "curl";
    if (one) {
      auto url = nginx.file_url(game, game.files[0]);
      all.push_back({"curl -o", [outputs, url] {
                       return run_program({"curl", "-s", "-o", (outputs.fresh("curl") / "file.bin").string(), url});
                     }, {}});
    } else {
      auto config = curl_config(nginx, game, out, outputs.root);
      all.push_back({"curl -Z --parallel-max 8 -o", [&game, outputs, config] {
                       make_folders(game, outputs.fresh("curl"));
                       return run_program({"curl", "--no-progress-meter", "-Z", "--parallel-max", "8", "-K", config});
                     }, {}});
    }
    auto script = tee_pipeline(nginx, game, outputs.root / "out" / "tee", outputs.root);
    all.push_back({one ? "curl | tee | md5sum" : "curl | tee | md5sum (8 loops)", [&game, outputs, script] {
                     make_folders(game, outputs.fresh("tee"));
                     return run_script(script);
                   }, {}});
  } else {
    std::printf("  curl is not installed (apt-get install curl): its rows are left out\n");
  }
  if (installed("aria2c")) {
    auto plain = aria2_input(nginx, game, outputs.root, false);
    auto checked = aria2_input(nginx, game, outputs.root, true);
    all.push_back({std::string("aria2c ") + connections, [outputs, plain, connections] {
                     return aria2(plain, outputs.fresh("aria2"), connections);
                   }, {}});
    all.push_back({std::string("aria2c ") + connections + " --checksum=md5", [outputs, checked, connections] {
                     return aria2(checked, outputs.fresh("aria2-md5"), connections);
                   }, {}});
  } else {
    std::printf("  aria2c is not installed (apt-get install aria2): its rows are left out\n");
  }
  std::vector<std::string> md5sum{"md5sum", "--"};
  for (const auto& f : game.files) md5sum.push_back((game.folder / f.file_name).string());
  all.push_back({"md5sum (same bytes, page cache)", [md5sum] { return run_program(md5sum); }, {}});
  return all;
}

// ---------------------------------------------------------------------------
// The cases
// ---------------------------------------------------------------------------

struct Options {
  int rounds = 3;
  double scale = 1.0;
  std::string dir;
  std::string disk_dir = "/var/tmp";
  std::string only = "one,many,disk,small,resume,pause";
  std::vector<std::size_t> small_counts{1000, 10000, 50000, 100000};
  bool wanted(const std::string& name) const { return ("," + only + ",").find("," + name + ",") != std::string::npos; }
  std::size_t scaled(std::size_t bytes) const {
    return std::max<std::size_t>(4096, static_cast<std::size_t>(static_cast<double>(bytes) * scale) / 4096 * 4096);
  }
};

void case_start(const char* what) { std::printf("\n%s (load average %s)\n", what, load_average().c_str()); }
void case_end() { std::printf("  load average after: %s\n", load_average().c_str()); }

void many_files(const Options& o, const Nginx& nginx, const fs::path& www, const Outputs& outputs) {
  auto game = publish_game(www, "many", 1000, o.scaled(2u << 20), 1);
  char title[96];
  std::snprintf(title, sizeof title, "1,000 files, %.2f GiB, 8 groups", static_cast<double>(game.bytes) / (1u << 30));
  case_start(title);
  auto all = download_contenders(nginx, game, outputs);
  run_rounds(all, o.rounds, [&] { outputs.clear(); });
  print_table(all);
  auto ours = all.front().median();
  auto* aria = find(all, "aria2c -j8");
  auto* md5 = find(all, "md5sum");
  if (aria && md5) {
    print_target("CPU ours / (aria2c -j8 + md5sum)", ours.cpu / (aria->median().cpu + md5->median().cpu), 1.0);
    print_target("wall ours / aria2c -j8", ours.wall / aria->median().wall, 0.5);
  }
  case_end();
  outputs.clear();
  fs::remove_all(game.folder);
}

// The 1,000 files served from memory as in many_files, written to the disk.
void many_files_to_disk(const Options& o, const Nginx& nginx, const fs::path& www) {
  std::string pattern = (fs::path(o.disk_dir) / "download-bench-disk-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::printf("\ncannot make a folder below %s: the disk case is left out\n", o.disk_dir.c_str());
    return;
  }
  const Outputs disk{pattern};
  auto game = publish_game(www, "disk", 1000, o.scaled(2u << 20), 5);
  char title[160];
  std::snprintf(title, sizeof title, "1,000 files, %.2f GiB, 8 groups, written to the disk (%s)",
                static_cast<double>(game.bytes) / (1u << 30), pattern.c_str());
  case_start(title);
  auto all = download_contenders(nginx, game, disk);
  // The commands that write what they receive as it comes (the others would
  // only add their own reading to the disk's time).
  std::erase_if(all, [](const Contender& c) {
    return !(c.name.starts_with("ours") || c.name.starts_with("curl -Z") || c.name == "aria2c -j8");
  });
  // What the disk itself takes for the same bytes, flushed: eight streams of
  // an eighth of the files each, written in large pieces and flushed once.
  {
    std::ostringstream script;
    for (std::size_t stream = 0; stream < 8; ++stream) {
      script << "(cat";
      for (std::size_t i = stream; i < game.files.size(); i += 8) {
        script << " " << quoted((game.folder / game.files[i].file_name).string());
      }
      script << " | dd of=" << quoted((disk.root / "out" / "dd" / ("stream" + std::to_string(stream))).string())
             << " bs=1M conv=fsync status=none) & ";
    }
    script << "wait\n";
    auto path = (disk.root / "dd.sh").string();
    std::ofstream(path) << script.str();
    all.push_back({"8 x dd conv=fsync (same bytes; the disk)", [disk, path] {
                     disk.fresh("dd");
                     return run_script(path);
                   }, {}});
  }
  // Each command starts with a clean disk: the output of the one before is
  // flushed and removed outside its time.
  for (auto& c : all) {
    c.run = [run = std::move(c.run), disk] {
      auto cost = run();
      ::sync();
      disk.clear();
      ::sync();
      return cost;
    };
  }
  run_rounds(all, o.rounds, [] {});
  print_table(all);
  auto ours = all.front().median();
  if (auto* aria = find(all, "aria2c -j8")) {
    std::printf("  ours / aria2c -j8 (which flushes nothing): wall %.2f\n", ours.wall / aria->median().wall);
  }
  if (auto* dd = find(all, "8 x dd")) {
    std::printf("  ours / the disk's own time for the bytes: wall %.2f\n", ours.wall / dd->median().wall);
  }
  case_end();
  disk.clear();
  fs::remove_all(pattern);
  fs::remove_all(game.folder);
}

void one_file(const Options& o, const Nginx& nginx, const ServedGame& game, const Outputs& outputs) {
  char title[96];
  std::snprintf(title, sizeof title, "one file of %.2f GiB", static_cast<double>(game.bytes) / (1u << 30));
  case_start(title);
  auto all = download_contenders(nginx, game, outputs);
  run_rounds(all, o.rounds, [&] { outputs.clear(); });
  print_table(all);
  auto ours = all.front().median();
  if (auto* md5 = find(all, "md5sum")) print_target("wall ours / md5sum", ours.wall / md5->median().wall, 1.1);
  if (auto* tee = find(all, "curl | tee")) print_target("wall ours / curl | tee | md5sum", ours.wall / tee->median().wall, 1.0);
  case_end();
  outputs.clear();
}

// What one install in a process of its own reports (see install_child).
struct ChildReport {
  Cost install;            // its wall and CPU time, and its memory peak above idle
  double idle_mib = 0;     // its resident memory before the install
  std::size_t events = 0;  // events sent to the page
  double check_ms = 0;     // the quick check of the installed game (median)
};

// Runs this program again as an install child (see main) and reads its report.
ChildReport our_install_in_child(const Nginx& nginx, const ServedGame& game, const fs::path& games) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  auto url = nginx.url(game.name);
  auto dir = games.string();
  std::vector<char*> argv{const_cast<char*>("bench_download"), const_cast<char*>("--install-child"), url.data(),
                          dir.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildReport r;
  std::istringstream in(text);
  for (std::string key; in >> key;) {
    if (key == "wall") in >> r.install.wall;
    else if (key == "cpu") in >> r.install.cpu;
    else if (key == "peak_above_idle_mib") in >> r.install.peak_mib;
    else if (key == "idle_mib") in >> r.idle_mib;
    else if (key == "events") in >> r.events;
    else if (key == "check_ms") in >> r.check_ms;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || r.install.wall == 0) {
    std::fprintf(stderr, "the install child failed (status %d): %s\n", status, text.c_str());
    std::exit(1);
  }
  return r;
}

double resident_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024;
  }
  return 0;
}

// The install child: the update step over the game served at `base_url`
// into `games`, as the launcher runs it (its page receives the events; the
// bench's record of them is emptied as it goes, so that only the launcher's
// own memory counts), then the quick check of the installed game. Prints its
// report on standard output.
[[noreturn]] void install_child(const std::string& base_url, const std::string& games) {
  apply_start_options({});
  Page page;
  std::atomic<bool> installing{true};
  std::thread emptier([&] {
    while (installing) {
      page.backend->recorder().clear();
      std::this_thread::sleep_for(20ms);
    }
  });
  {
    auto info = UPDATE_INFO.lock();
    *info = AppUpdateInfo{};
    info->game = "game";
    info->games_dir = games + "/";
    info->base_url = base_url;
    info->update_state = 1;
    info->update_requested = true;
  }
  std::this_thread::sleep_for(200ms);
  const double idle = resident_mib("VmRSS:");
  // The peak from here on (Linux: "5" resets the process's peak to what it holds now).
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto events_before = page.backend->recorder().mark();
  auto cost = measure([] { rt::block_on(run_update_downloader()); });
  const double peak = resident_mib("VmHWM:");
  const auto events = page.backend->recorder().mark() - events_before;
  installing = false;
  emptier.join();
  if (UPDATE_INFO.lock()->update_state != 0) {
    std::fprintf(stderr, "the download did not complete\n");
    std::_Exit(1);
  }
  // The quick check of the installed game, as a start of the launcher makes it.
  const auto game_dir = games + "/game";
  std::vector<double> checks;
  for (int i = 0; i < 6; ++i) {
    auto start = Clock::now();
    auto r = rt::block_on(compare_file_lists(base_url, game_dir));
    if (!r || !r->to_fetch.empty() || !r->remote_files.empty()) {
      std::fprintf(stderr, "the quick check did not pass\n");
      std::_Exit(1);
    }
    if (i > 0) checks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(checks.begin(), checks.end());
  std::printf("wall %.6f\ncpu %.6f\nidle_mib %.1f\npeak_above_idle_mib %.1f\nevents %zu\ncheck_ms %.3f\n", cost.wall,
              cost.cpu, idle, peak - idle, events, checks[checks.size() / 2]);
  std::fflush(stdout);
  // The page's loop thread and the run time still run: no destructor.
  std::_Exit(0);
}

// Small files, 4 KiB each, at growing counts: our install (in a process of
// its own, as the launcher is) beside aria2c -j8 on the same files, and the
// quick check of the installed game. What a file costs should not grow with
// their number.
void small_files(const Options& o, const Nginx& nginx, const fs::path& www, const Outputs& outputs) {
  struct Row {
    std::size_t files;
    Cost ours, aria;
    double idle_mib = 0, check_ms = 0, events_per_s = 0;
    std::string load_before, load_after;
  };
  std::vector<Row> rows;
  for (auto count : o.small_counts) {
    char title[96];
    std::snprintf(title, sizeof title, "%zu files of 4 KiB", count);
    case_start(title);
    Row row;
    row.files = count;
    row.load_before = load_average();
    auto game = publish_game(www, "small", count, 4096, 3, true);
    std::vector<ChildReport> reports;
    std::vector<Contender> all;
    all.push_back({"ours (update step, own process)", [&] {
                     auto r = our_install_in_child(nginx, game, outputs.fresh("ours"));
                     reports.push_back(r);
                     return r.install;
                   }, {}});
    if (installed("aria2c")) {
      auto input = aria2_input(nginx, game, outputs.root, false);
      all.push_back({"aria2c -j8", [&, input] { return aria2(input, outputs.fresh("aria2"), "-j8"); }, {}});
    }
    // The largest counts take minutes a round: no warm-up round for them.
    run_rounds(all, o.rounds, [&] { outputs.clear(); }, count < 50000);
    print_table(all);
    row.ours = all.front().median();
    if (all.size() > 1) row.aria = all[1].median();
    std::vector<double> checks, idles;
    std::size_t events = 0;
    for (const auto& r : reports) {
      checks.push_back(r.check_ms);
      idles.push_back(r.idle_mib);
      events = r.events;
    }
    std::sort(checks.begin(), checks.end());
    std::sort(idles.begin(), idles.end());
    row.check_ms = checks[checks.size() / 2];
    row.idle_mib = idles[idles.size() / 2];
    row.events_per_s = static_cast<double>(events) / row.ours.wall;
    std::printf("  ours: %.3f ms per file; memory peak %.1f MiB above idle (%.0f MiB), %.2f KiB per file; %.0f events "
                "a second; quick check %.1f ms, %.2f us per file\n",
                row.ours.wall * 1000 / static_cast<double>(count), row.ours.peak_mib, row.idle_mib,
                row.ours.peak_mib * 1024 / static_cast<double>(count), row.events_per_s, row.check_ms,
                row.check_ms * 1000 / static_cast<double>(count));
    case_end();
    row.load_after = load_average();
    rows.push_back(row);
    outputs.clear();
    fs::remove_all(game.folder);
  }
  if (rows.empty()) return;
  std::printf("\nsmall files: the growth (medians; memory: ours above idle, aria2c's whole peak)\n");
  std::printf("  %9s | %-27s | %-27s | %-16s | %-8s | %-12s | %s\n", "files", "ours wall / CPU / memory",
              "aria2c wall / CPU / memory", "ms per file", "ours/it", "quick check", "load before, after");
  const Row* base = nullptr;
  for (const auto& r : rows) {
    if (r.files == 10000) base = &r;
  }
  for (const auto& r : rows) {
    const double n = static_cast<double>(r.files);
    std::printf("  %9zu | %6.2f s %6.2f s %6.1f MiB | %6.2f s %6.2f s %6.1f MiB | %.3f / %.3f | %8.2f | %5.1f ms %4.1f us"
                " | %s, %s\n",
                r.files, r.ours.wall, r.ours.cpu, r.ours.peak_mib, r.aria.wall, r.aria.cpu, r.aria.peak_mib,
                r.ours.wall * 1000 / n, r.aria.wall * 1000 / n, r.aria.wall > 0 ? r.ours.wall / r.aria.wall : 0.0,
                r.check_ms, r.check_ms * 1000 / n, r.load_before.c_str(), r.load_after.c_str());
  }
  // What the memory grows by per file: the peak's slope from the count before.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const double n = static_cast<double>(r.files);
    char what[112];
    if (r.aria.wall > 0) {
      std::snprintf(what, sizeof what, "wall ours / aria2c -j8 at %zu files", r.files);
      print_target(what, r.ours.wall / r.aria.wall, 1.0);
    }
    if (i > 0 && r.files > rows[i - 1].files) {
      std::snprintf(what, sizeof what, "memory growth per file from %zu to %zu files (KiB)", rows[i - 1].files, r.files);
      print_target(what, (r.ours.peak_mib - rows[i - 1].ours.peak_mib) * 1024 / (n - static_cast<double>(rows[i - 1].files)),
                   2.0);
    }
    if (r.files >= 10000) {
      std::snprintf(what, sizeof what, "quick check per file at %zu files (us)", r.files);
      print_target(what, r.check_ms * 1000 / n, 5.0);
    }
    if (base && r.files > base->files) {
      std::snprintf(what, sizeof what, "wall per file at %zu / at 10,000 files", r.files);
      print_target(what, (r.ours.wall / n) / (base->ours.wall / static_cast<double>(base->files)), 1.2);
    }
  }
  std::fflush(stdout);
}

void resume(const Options& o, const Nginx& nginx, const fs::path& www, const Outputs& outputs) {
  case_start("resume of a file from 90 %");
  auto game = publish_game(www, "resume", 1, o.scaled(1024u << 20), 4);
  const auto& f = game.files[0];
  const std::uint64_t kept = f.file_size / 10 * 9;
  auto source = game.folder / f.file_name;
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
  std::vector<Contender> all;
  all.push_back({"ours (update step)", [&] {
                   auto games = outputs.fresh("ours");
                   copy_prefix(games / "game" / (f.file_name + ".part"));
                   auto from = nginx.log_size();
                   auto c = our_download(nginx, game, games);
                   ours_again = nginx.bytes_sent(".bin", from) - (f.file_size - kept);
                   return c;
                 }, {}});
  if (installed("curl")) {
    all.push_back({"curl -C -", [&] {
                     auto out = outputs.fresh("curl") / "file.bin";
                     copy_prefix(out);
                     auto from = nginx.log_size();
                     auto c = run_program({"curl", "-s", "-C", "-", "-o", out.string(), nginx.file_url(game, f)});
                     curl_again = nginx.bytes_sent(".bin", from) - (f.file_size - kept);
                     return c;
                   }, {}});
  }
  run_rounds(all, o.rounds, [&] { outputs.clear(); });
  print_table(all);
  std::printf("  bytes fetched again: ours %llu (target at most 1 MiB; the kept 90 %% hashed once), curl %llu\n",
              static_cast<unsigned long long>(ours_again), static_cast<unsigned long long>(curl_again));
  case_end();
  outputs.clear();
  fs::remove_all(game.folder);
}

// The file at 50 MiB/s, paused once 40 MiB arrived.
void pause(const Nginx& nginx, const ServedGame& big, const fs::path& www, const Outputs& outputs) {
  case_start("pause");
  fs::create_directories(www / "slow");
  fs::remove(www / "slow" / big.name);
  fs::create_directory_symlink(big.folder, www / "slow" / big.name);
  auto game_dir = outputs.fresh("ours") / "game";
  auto progress = std::make_shared<DownloadProgress>(big.bytes);
  auto settings = std::make_shared<const DownloadSettings>();
  // The page's pause, as the update step gives it.
  PauseSource page_pause(DOWNLOAD_STATE.paused());
  const FileInfo& f = big.files[0];
  const std::uint64_t mark = std::min<std::uint64_t>(40u << 20, big.bytes / 4);
  std::atomic<bool> finished{false};
  std::thread downloading([&] {
    auto r = rt::block_on(download_group_task(game_dir.string(), nginx.url("slow/" + big.name), {f}, progress, settings,
                                              std::make_shared<PathLocks>(), page_pause));
    if (!r.failed.empty()) std::fprintf(stderr, "paused download failed: %s\n", r.failed[0].second.text.c_str());
    finished = true;
  });
  while (progress->downloaded.load() < mark) std::this_thread::sleep_for(1ms);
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
  std::printf("  ours: the last byte read %.1f ms after the pause, %llu bytes after it, %.2f %% of a core while "
              "paused, the download then completed: %s\n",
              std::chrono::duration<double, std::milli>(last_change - paused_at).count(),
              static_cast<unsigned long long>(seen - at_pause), cpu_paused * 100, finished ? "yes" : "no");
  if (installed("curl")) {
    // curl stopped the way a user stops a program.
    auto out = outputs.fresh("curl") / "file.bin";
    std::string out_text = out.string(), url = nginx.url("slow/" + big.name + "/" + f.file_name);
    std::vector<char*> argv{const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                            out_text.data(), url.data(), nullptr};
    pid_t pid = 0;
    posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ);
    while (!fs::exists(out) || fs::file_size(out) < mark) std::this_thread::sleep_for(1ms);
    ::kill(pid, SIGSTOP);
    auto stopped_size = fs::file_size(out);
    std::this_thread::sleep_for(2s);
    auto later_size = fs::file_size(out);
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
    int status;
    ::waitpid(pid, &status, 0);
    std::printf("  curl under SIGSTOP: %llu bytes after it\n", static_cast<unsigned long long>(later_size - stopped_size));
  }
  case_end();
  outputs.clear();
}

// Answers false (and says why) when the folder or the memory cannot hold the
// served files and one download of them.
bool room_for(const fs::path& root, std::uint64_t bytes) {
  struct statvfs v{};
  ::statvfs(root.c_str(), &v);
  std::uint64_t space = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  std::uint64_t memory = 0;
  std::ifstream in("/proc/meminfo");
  for (std::string key; in >> key;) {
    std::uint64_t kib = 0;
    in >> kib;
    if (key == "MemAvailable:") memory = kib << 10;
    in.ignore(64, '\n');
  }
  std::printf("needs about %.1f GiB; free there %.1f GiB, memory available %.1f GiB\n",
              static_cast<double>(bytes) / (1u << 30), static_cast<double>(space) / (1u << 30),
              static_cast<double>(memory) / (1u << 30));
  if (bytes > space || (memory != 0 && bytes > memory)) {
    std::printf("not enough room: run with a smaller --scale (for example --scale 0.25) or --quick\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", k.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (k == "--quick") {
      o.rounds = 1;
      o.scale = 1.0 / 16;
      o.small_counts = {1000, 10000};
    } else if (k == "--rounds") {
      o.rounds = std::max(1, std::stoi(value()));
    } else if (k == "--scale") {
      o.scale = std::stod(value());
    } else if (k == "--dir") {
      o.dir = value();
    } else if (k == "--disk-dir") {
      o.disk_dir = value();
    } else if (k == "--only") {
      o.only = value();
    } else if (k == "--small-counts") {
      o.small_counts.clear();
      std::stringstream counts(value());
      for (std::string n; std::getline(counts, n, ',');) o.small_counts.push_back(std::stoul(n));
    } else if (k == "--install-child" && i + 2 < argc) {
      std::signal(SIGPIPE, SIG_IGN);
      install_child(argv[i + 1], argv[i + 2]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_download [--quick] [--rounds R] [--scale F] [--dir FOLDER] "
                   "[--disk-dir FOLDER] [--only one,many,disk,small,resume,pause] [--small-counts N,N,...]\n");
      return 2;
    }
  }
  if (!installed("nginx")) {
    std::printf("nginx is not installed (apt-get install nginx): nothing to serve the files with\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  apply_start_options({});
  std::string base = !o.dir.empty()                    ? o.dir
                     : ::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm")
                                                       : fs::temp_directory_path().string();
  std::string pattern = (fs::path(base) / "download-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  const fs::path www = root / "www";
  const Outputs outputs{root};
  std::printf("data below %s; %u cores; %d rounds; sizes x %.3g; load average %s\n", root.c_str(),
              std::thread::hardware_concurrency(), o.rounds, o.scale, load_average().c_str());
  // The largest moment: a 2 GiB case served and one download of it (each
  // command's output goes once it is timed), or the big file kept for the
  // pause beside the one-file case's download.
  const std::uint64_t one_size = o.scaled(2048u << 20);
  if (!room_for(root, 2 * one_size + (256u << 20))) {
    fs::remove_all(root);
    return 2;
  }
  std::fflush(stdout);

  Page page;
  Nginx nginx(root);

  if (o.wanted("many")) many_files(o, nginx, www, outputs);
  if (o.wanted("disk")) many_files_to_disk(o, nginx, www);
  std::optional<ServedGame> big;
  if (o.wanted("one") || o.wanted("pause")) big = publish_game(www, "one", 1, one_size, 2);
  if (o.wanted("one")) one_file(o, nginx, *big, outputs);
  if (o.wanted("small")) small_files(o, nginx, www, outputs);
  if (o.wanted("resume")) resume(o, nginx, www, outputs);
  if (o.wanted("pause")) pause(nginx, *big, www, outputs);

  std::printf("\nload average at the end: %s\n", load_average().c_str());
  nginx.stop();   // the quick exit below runs no destructor
  fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);
}
