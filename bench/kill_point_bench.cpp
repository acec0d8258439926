// Kill points: the real launcher (build/launcher) killed with SIGKILL at
// moments spread over a game download and started again in the same folder
// each time, until a start finishes the download. Two runs:
//
//   1. a fresh install of a game of 121 files (four of 6 MiB, the rest from
//      8 KiB to 256 KiB, a few served gzip-compressed, version.txt listed
//      first), about 40 MiB;
//   2. an update: version 1.0.0 installed by the launcher (no kill), then
//      1.0.1 published with two of the large files and 60 small ones changed
//      and four new ones.
//
// The moments are spread by the bytes the game file server has sent since the
// run began: kill k of N comes once k / (N + 1) of the bytes to fetch went
// out. For each run it prints the kills and starts, the files in place with
// bytes of neither version at a kill, the files missing or wrong at the end,
// the bytes fetched again (the file bytes the server sent beyond the sizes of
// the files the run had to fetch, version.txt and list.z left out; bytes lost
// in socket buffers at a kill count as sent), the files asked for from byte 0
// more than once, the starts that took an unfinished game for a whole one (the
// log line "无需更新", or the page's update record with update_state 0, while a
// listed file was missing or wrong), and whether every file ended with its
// digest.
//
//   build/bench_kill_point [--kills N] [--throttle BYTES_PER_SECOND] [--only install,update]
//
// The launcher runs in test mode against a fake patch service and the fake
// game file server (both in this process), in a folder of its own with a
// private runtime folder, as the browser of a WebKitWebDriver session: the
// page's own commands ask for the download (start_update_app) and read the
// update record (get_update_info), as the page's button does. It needs an X
// server and a session bus: without DISPLAY the program runs itself again
// under `xvfb-run -a dbus-run-session`. The default throttle is 1 MiB/s per
// connection (the launcher fetches up to eight files at once).
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include "codec.hpp"
#include "game_file_server.hpp"
#include "patch_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gui::Json;

namespace {

struct Options {
  int kills = 20;
  std::uint64_t throttle = 1 << 20;
  bool install = true;
  bool update = true;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "bench_kill_point: %s\nusage: bench_kill_point [--kills N] [--throttle BYTES_PER_SECOND] "
                       "[--only install,update]\n", problem.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--kills") o.kills = std::stoi(value());
      else if (a == "--throttle") o.throttle = std::stoull(value());
      else if (a == "--only") {
        auto only = value();
        o.install = only.find("install") != std::string::npos;
        o.update = only.find("update") != std::string::npos;
      } else usage("unknown argument " + a);
    } catch (const std::invalid_argument&) {
      usage(a + " needs a number");
    }
  }
  if (o.kills < 1) usage("--kills must be at least 1");
  return o;
}

// Fast pseudo-random bytes (splitmix64), the same each run.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string bytes(n, '\0');
  std::uint64_t s = seed * 0x1000193;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(bytes.data() + i, &z, std::min<std::size_t>(8, n - i));
  }
  return bytes;
}

std::string text_of(std::size_t n, int seed) {
  std::string s;
  while (s.size() < n) s += "Brenthaven ui string " + std::to_string(seed) + "." + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// Version 1.0.0, or 1.0.1 with many files changed and a few new ones.
fakes::GameBuild game(bool second) {
  fakes::GameBuild b;
  b.version = second ? "1.0.1" : "1.0.0";
  const std::uint64_t salt = second ? 1000 : 0;
  for (int i = 0; i < 4; ++i)
    b.files.push_back({"data/packs/pack" + std::to_string(i) + ".pak",
                       noise(6u << 20, (second && i < 2 ? salt : 0) + 1 + i)});
  b.files.push_back({"brenthaven.exe", noise(1536u << 10, 9)});
  const char* folders[] = {"data/maps", "data/sound", "data/textures", "data/ui"};
  for (int i = 0; i < 116; ++i) {
    const std::size_t size = (8u << 10) + std::size_t((i * 37) % 31) * (8u << 10);   // 8 KiB to 248 KiB
    const bool changed = second && (i % 2 == 0 || i < 4);   // 60 of them
    const std::string name = std::string(folders[i % 4]) + "/file" + std::to_string(i) + ".bin";
    if (i % 4 == 3 && i % 3 == 0) {
      b.files.push_back({name, text_of(size, i + (changed ? 500 : 0)), true});   // served gzip-compressed
    } else {
      b.files.push_back({name, noise(size, 100 + i + (changed ? salt : 0))});
    }
  }
  if (second) {
    for (int i = 0; i < 4; ++i)
      b.files.push_back({"data/maps/new" + std::to_string(i) + ".bin", noise((64u << 10) * (i + 1), 9000 + i)});
  }
  b.include_version_file(fakes::GameBuild::Place::First);
  return b;
}

std::map<std::string, std::string> digests(const fakes::GameBuild& b) {
  std::map<std::string, std::string> out;
  for (const auto& f : b.files) out[f.origin_name] = fakes::md5_hex_of(f.content);
  return out;
}

struct OnDisk {
  int right = 0, missing = 0, wrong = 0;   // against the build being installed
  int neither = 0;                         // in place with bytes of neither version
  bool whole() const { return missing == 0 && wrong == 0; }
};

OnDisk look(const fs::path& game_dir, const std::map<std::string, std::string>& want,
            const std::map<std::string, std::string>& old) {
  OnDisk d;
  for (const auto& [name, md5] : want) {
    const auto path = game_dir / name;
    if (!fs::is_regular_file(path)) {
      ++d.missing;
      continue;
    }
    const auto have = fakes::md5_hex_of(testing_support::read_file(path));
    if (have == md5) {
      ++d.right;
      continue;
    }
    ++d.wrong;
    if (auto it = old.find(name); it == old.end() || it->second != have) ++d.neither;
  }
  return d;
}

std::pair<int, std::uintmax_t> partial_files(const fs::path& game_dir) {
  int n = 0;
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(game_dir, ec)) {
    if (e.path().filename().string().ends_with(".part")) {
      ++n;
      bytes += e.file_size(ec);
    }
  }
  return {n, bytes};
}

int leftovers(const fs::path& game_dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(game_dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".part") || name.ends_with(".tmp") || name.ends_with(".gz")) ++n;
  }
  return n;
}

bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// The launcher under test in one folder, started as a WebDriver session's
// browser, again and again.
class Bench {
 public:
  Bench(std::string driver, const Options& o) : driver_(std::move(driver)), options_(o) {
    patch_.set_answer(fakes::PatchAnswer::game_files_only(files_.base_url()));
  }

  fakes::FakeGameFileServer& files() { return files_; }
  fs::path game_dir() const { return folder_->dir() / "Games" / "brenthaven"; }
  std::string log() const { return testing_support::read_file(folder_->log()); }

  void fresh_folder() { folder_ = std::make_unique<gui::LauncherFolder>(); }

  // Starts the launcher and waits for its page and its check; answers the
  // update record, or an error text.
  std::expected<Json, std::string> start() {
    auto wd = gui::start_session(driver_, *folder_, LAUNCHER_BINARY, {}, false,
                                 {"start_mode=test", "patch_url=" + patch_.url()});
    if (!wd) return std::unexpected(wd.error());
    wd_ = std::move(*wd);
    pid_ = folder_->script_pid();
    Json info;
    bool checked = gui::eventually([&] {
      auto r = update_info();
      if (r) info = *r;
      return r && info.value("game", "") != "";
    }, 120s, 100ms);
    if (!checked) return std::unexpected("no check: " + info.dump() + "\n" + log());
    return info;
  }

  std::optional<Json> update_info() {
    auto r = wd_->run_async("window.__LAUNCHER__.invoke('get_update_info').then(t => done(JSON.parse(t)))"
                            ".catch(e => done(String(e)));");
    if (!r || !r->is_object()) return std::nullopt;
    return *r;
  }

  bool ask_for_download() {
    auto r = wd_->run_async("window.__LAUNCHER__.invoke('start_update_app', {game: ''}).then(() => done(true))"
                            ".catch(e => done(String(e)));");
    return r && *r == Json(true);
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    gui::eventually([&] { return process_gone(pid_); }, 20s);
    wd_.reset();
  }

  void stop() {
    wd_.reset();
    if (!gui::eventually([&] { return process_gone(pid_); }, 20s)) kill();
  }

 private:
  std::string driver_;
  Options options_;
  fakes::FakeGameFileServer files_;
  fakes::FakePatchService patch_;
  std::unique_ptr<gui::LauncherFolder> folder_;
  std::unique_ptr<gui::WebDriver> wd_;
  int pid_ = 0;
};

struct Figures {
  int kills = 0, starts = 0;
  int neither_at_kills = 0;          // files in place with bytes of neither version, summed over the kills
  int version_early = 0;             // kills after which version.txt named the new version beside a missing or wrong file
  int wrong_no_update = 0;           // starts that took an unfinished game for a whole one
  int missing_at_end = 0, wrong_at_end = 0, leftovers_at_end = 0;
  std::int64_t refetched = 0;
  std::uint64_t to_fetch = 0;
  int resumed = 0;                   // requests that continued a partial file
  std::map<std::string, int> from_zero_again;   // files asked for from byte 0 more than once, and how often
  bool whole = false;
  double seconds = 0;
  std::string failure;
};

// One run: starts, kills at the spread moments, until a start finishes.
Figures run(Bench& bench, const fakes::GameBuild& want, const fakes::GameBuild* old, int kills) {
  Figures f;
  const auto started = Clock::now();
  const auto want_md5 = digests(want);
  const auto old_md5 = old ? digests(*old) : std::map<std::string, std::string>{};
  // What the run has to fetch: the files that are not there as they should be.
  std::set<std::string> fetched_names;
  for (const auto& e : bench.files().entries()) {
    if (e.origin_name == "version.txt") continue;
    fetched_names.insert(e.file_name);
    if (auto it = old_md5.find(e.origin_name); it == old_md5.end() || it->second != e.md5) f.to_fetch += e.file_size;
  }
  bench.files().clear_log();
  const std::uint64_t sent_before = bench.files().body_bytes_sent();
  int next_kill = 1;
  for (;;) {
    auto info = bench.start();
    ++f.starts;
    if (!info) {
      f.failure = "start " + std::to_string(f.starts) + ": " + info.error();
      return f;
    }
    auto now = look(bench.game_dir(), want_md5, old_md5);
    const bool said_no_update = bench.log().find("无需更新") != std::string::npos;
    if ((said_no_update || (*info)["update_state"] == 0) && !now.whole()) {
      ++f.wrong_no_update;
      std::printf("  start %d took the game for whole: %d missing, %d wrong%s\n", f.starts, now.missing, now.wrong,
                  said_no_update ? " (\"无需更新\")" : "");
    }
    if ((*info)["update_state"] == 0) break;
    if (!bench.ask_for_download()) {
      f.failure = "start " + std::to_string(f.starts) + ": start_update_app failed";
      return f;
    }
    if (next_kill <= kills) {
      const std::uint64_t at = sent_before + f.to_fetch * std::uint64_t(next_kill) / std::uint64_t(kills + 1);
      bool ended = false;
      auto last_look = Clock::now();
      while (bench.files().body_bytes_sent() < at) {
        if (Clock::now() - last_look > 200ms) {
          last_look = Clock::now();
          if (bench.log().find("所有文件下载完成") != std::string::npos) {
            ended = true;
            break;
          }
        }
        std::this_thread::sleep_for(1ms);
      }
      if (!ended) {
        bench.kill();
        ++f.kills;
        ++next_kill;
        auto at_kill = look(bench.game_dir(), want_md5, old_md5);
        auto [parts, part_bytes] = partial_files(bench.game_dir());
        f.neither_at_kills += at_kill.neither;
        const auto version = testing_support::read_file(bench.game_dir() / "version.txt");
        if (version == want.version && !at_kill.whole()) ++f.version_early;
        std::printf("  kill %2d at %6.1f MiB sent: %3d of %zu files right, %d partial (%.1f MiB), %d of neither "
                    "version\n",
                    f.kills, mib(double(bench.files().body_bytes_sent() - sent_before)), at_kill.right,
                    want_md5.size(), parts, mib(double(part_bytes)), at_kill.neither);
        continue;
      }
    }
    // The last start: the run to its end.
    const bool done = gui::eventually([&] {
      auto r = bench.update_info();
      return r && (*r)["update_state"] == 0;
    }, 600s, 200ms);
    if (!done) {
      f.failure = "the download did not end:\n" + bench.log();
      return f;
    }
    break;
  }
  gui::eventually([&] { return leftovers(bench.game_dir()) == 0; }, 20s);
  auto end = look(bench.game_dir(), want_md5, old_md5);
  f.missing_at_end = end.missing;
  f.wrong_at_end = end.wrong;
  f.leftovers_at_end = leftovers(bench.game_dir());
  f.whole = end.whole();
  bench.stop();
  // Every answer cut off by a kill has ended once the server saw its
  // connection go.
  gui::eventually([&] {
    auto log = bench.files().requests();
    return std::all_of(log.begin(), log.end(), [](const fakes::FileRequest& r) { return r.finished; });
  }, 60s);
  std::uint64_t sent = 0;
  std::map<std::string, int> from_zero;
  for (const auto& r : bench.files().requests()) {
    if (!fetched_names.contains(r.name)) continue;
    sent += r.bytes_sent;
    if (r.range && *r.range != "bytes=0-") ++f.resumed;
    if (r.range && *r.range == "bytes=0-") ++from_zero[r.name];
  }
  for (const auto& [name, n] : from_zero)
    if (n > 1) f.from_zero_again[name] = n;
  f.refetched = std::int64_t(sent) - std::int64_t(f.to_fetch);
  f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return f;
}

void print(const char* name, const Figures& f) {
  if (!f.failure.empty()) {
    std::printf("%s: FAILED: %s\n", name, f.failure.c_str());
    return;
  }
  std::printf("%s: %d kills, %d starts, %.0f s\n", name, f.kills, f.starts, f.seconds);
  std::printf("  files with bytes of neither version at a kill (summed over the kills): %d\n", f.neither_at_kills);
  std::printf("  kills after which version.txt named the new version beside a missing or wrong file: %d\n",
              f.version_early);
  std::printf("  starts that said \"无需更新\" or answered update_state 0 while a listed file was missing or wrong: %d\n",
              f.wrong_no_update);
  std::printf("  at the end: %d missing, %d with wrong bytes, %d partial or temporary files left\n", f.missing_at_end,
              f.wrong_at_end, f.leftovers_at_end);
  std::printf("  bytes fetched again: %.2f MiB (%lld bytes) beyond the %.1f MiB to fetch (%.2f %%); %d requests "
              "continued a partial file\n",
              mib(double(f.refetched)), static_cast<long long>(f.refetched), mib(double(f.to_fetch)),
              100.0 * double(f.refetched) / double(f.to_fetch), f.resumed);
  std::string again;
  for (const auto& [name, n] : f.from_zero_again) again += " " + name + " (" + std::to_string(n) + " times)";
  std::printf("  files asked for from byte 0 more than once: %zu%s\n", f.from_zero_again.size(), again.c_str());
  std::printf("  every file ended with its digest: %s\n", f.whole ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // An X server and a session bus of its own when there is none.
  if (!gui::have_display() || !gui::have_session_bus()) {
    if (std::getenv("BENCH_KILL_POINT_REEXEC")) usage("no X server or session bus even under xvfb-run");
    ::setenv("BENCH_KILL_POINT_REEXEC", "1", 1);
    std::vector<std::string> args;
    if (!gui::have_display()) args = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"};
    args.insert(args.end(), {"dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string()});
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execvp(raw[0], raw.data());
    std::perror(raw[0]);
    return 1;
  }
  auto driver = gui::find_program("WebKitWebDriver");
  if (!driver) usage("WebKitWebDriver is not installed (package webkit2gtk-driver)");

  std::printf("the launcher killed with SIGKILL at %d moments spread over each download; throttle %.1f MiB/s per "
              "connection; %u cores\n",
              o.kills, mib(double(o.throttle)), std::thread::hardware_concurrency());
  Bench bench(*driver, o);
  const auto first = game(false), second = game(true);
  if (o.install) {
    std::printf("fresh install of %zu files, version.txt listed first:\n", first.files.size());
    bench.fresh_folder();
    bench.files().publish(first);
    bench.files().set_throttle(o.throttle);
    print("fresh install", run(bench, first, nullptr, o.kills));
  }
  if (o.update) {
    std::printf("update of %zu files from 1.0.0 (installed by the launcher, no kill):\n", second.files.size());
    bench.fresh_folder();
    bench.files().publish(first);
    bench.files().set_throttle(0);
    auto installed = run(bench, first, nullptr, 0);
    if (!installed.failure.empty() || !installed.whole) {
      print("installing 1.0.0", installed);
      return 1;
    }
    bench.files().publish(second);
    bench.files().set_throttle(o.throttle);
    print("update", run(bench, second, &first, o.kills));
  }
  return 0;
}
