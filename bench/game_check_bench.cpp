// The game check's two costs a player waits for, side by side with what a
// user would run instead, in one run on the same files:
//
//   1. the quick check of an installed game of 10,000 files with its local
//      list (sizes only, the file list not fetched), beside `find` listing
//      the same files' sizes; target: under 100 ms;
//   2. the full comparison without a local list over 2 GiB in 2,000 files
//      (every file hashed), beside `md5sum` over the same files; target: at
//      most 0.25 times md5sum's wall time.
//
//   build/bench_game_check [--files N] [--mib-per-file M] [--rounds R] [--dir FOLDER]
//
// The data is written below a temporary folder (or FOLDER) and removed at the
// end. Each measurement is the median of R rounds, ours and theirs taken in
// turn, after one warm-up round of each (the files are then in the page cache).
#include "app/context.hpp"
#include "app/program/start_options.hpp"
#include "app/updater/check.hpp"
#include "app/updater/list_file.hpp"
#include "base/runtime.hpp"

#include "game_file_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace launcher;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::size_t quick_files = 10000;
  std::size_t files = 2000;
  std::size_t mib_per_file = 1;   // 2,000 x 1 MiB, about 2 GiB
  int rounds = 3;
  std::string dir;
};

double seconds_of(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times ours and theirs in turn, after a warm-up of each; answers the medians.
std::pair<double, double> paired(int rounds, const std::function<void()>& ours, const std::function<void()>& theirs) {
  ours();
  theirs();
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(seconds_of(ours));
    b.push_back(seconds_of(theirs));
  }
  return {median(a), median(b)};
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The machine's load average over 1, 5 and 15 minutes, as /proc/loadavg says.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Writes `count` files of `bytes` bytes each below `game` (100 files a
// folder), each different from the others; answers their list entries.
std::vector<FileInfo> write_game(const fs::path& game, std::size_t count, std::size_t bytes, bool digests) {
  std::vector<FileInfo> out;
  std::mt19937_64 random(42);
  std::string block(bytes, '\0');
  for (std::size_t i = 0; i < block.size(); i += 8) {
    auto r = random();
    std::memcpy(block.data() + i, &r, std::min<std::size_t>(8, block.size() - i));
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto name = "data/" + std::to_string(i / 100) + "/file_" + std::to_string(i) + ".bin";
    auto stamp = std::to_string(i);
    std::copy(stamp.begin(), stamp.end(), block.begin());
    fs::create_directories((game / name).parent_path());
    std::ofstream(game / name, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
    FileInfo f;
    f.file_name = f.origin_name = name;
    f.md5 = digests ? fakes::md5_hex_of(block) : std::string(32, '0');
    f.file_size = f.origin_size = block.size();
    out.push_back(std::move(f));
  }
  return out;
}

// What the server publishes: the version; the list is set by hand.
fakes::GameBuild version_only(const std::string& version) {
  fakes::GameBuild b;
  b.version = version;
  return b;
}

std::string list_of(const std::vector<FileInfo>& files) {
  std::vector<fakes::ListEntry> entries;
  for (const auto& f : files) entries.push_back({f.file_name, f.origin_name, f.md5, f.file_size, f.origin_size, f.flag});
  return fakes::FakeGameFileServer::list_json(entries);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--files") o.files = std::stoul(v);
    else if (k == "--quick-files") o.quick_files = std::stoul(v);
    else if (k == "--mib-per-file") o.mib_per_file = std::stoul(v);
    else if (k == "--rounds") o.rounds = std::stoi(v);
    else if (k == "--dir") o.dir = v;
  }
  apply_start_options({});
  std::string pattern = (fs::path(o.dir.empty() ? fs::temp_directory_path().string() : o.dir) / "game-check-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  std::printf("data below %s; %u cores\n", root.c_str(), std::thread::hardware_concurrency());

  fakes::FakeGameFileServer server;

  // 1. The quick check: 10,000 small files, the same version, a local list.
  {
    auto game = root / "quick";
    auto files = write_game(game, o.quick_files, 4096, false);
    std::ofstream(game / "version.txt") << "3.1.4";
    if (!save_list_file(game.string(), files)) return 1;
    server.publish(version_only("3.1.4"));
    server.set_list_json(list_of(files));
    auto ours = [&] {
      auto r = rt::block_on(compare_file_lists(server.base_url(), game.string()));
      if (!r || !r->to_fetch.empty() || !r->remote_files.empty()) {
        std::fprintf(stderr, "the quick check did not pass\n");
        std::exit(1);
      }
    };
    auto theirs = [&] { run_shell("find " + quoted(game) + " -type f -printf '%s %p\\n' > /dev/null"); };
    auto [a, b] = paired(o.rounds, ours, theirs);
    std::printf("quick check of %zu files: %.1f ms, %.2f us per file (target at most 5 us); find listing their "
                "sizes: %.1f ms; ratio %.2f\n",
                o.quick_files, a * 1000, a * 1e6 / static_cast<double>(o.quick_files), b * 1000, a / b);
    // What reading list.pd alone takes (decrypting and parsing it), for where the time goes.
    auto [list, none] = paired(o.rounds, [&] { (void)read_list_file(game.string()); }, [] {});
    std::printf("  of which list.pd read alone: %.1f ms; load average %s\n", list * 1000, load_average().c_str());
    fs::remove_all(game);
  }

  // 2. The full comparison: every file hashed (no local list, another version).
  {
    auto game = root / "full";
    auto files = write_game(game, o.files, o.mib_per_file * 1024 * 1024, true);
    server.publish(version_only("2.0.0"));
    server.set_list_json(list_of(files));
    double gib = static_cast<double>(o.files * o.mib_per_file) / 1024;
    auto ours = [&] {
      auto r = rt::block_on(compare_file_lists(server.base_url(), game.string()));
      if (!r || !r->to_fetch.empty() || r->remote_files.size() != files.size()) {
        std::fprintf(stderr, "the full comparison found differences\n");
        std::exit(1);
      }
    };
    auto theirs = [&] { run_shell("cd " + quoted(game) + " && md5sum -- data/*/* > /dev/null"); };
    auto [a, b] = paired(o.rounds, ours, theirs);
    std::printf("full comparison of %zu files, %.2f GiB: %.2f s; md5sum: %.2f s; ratio %.3f (target at most 0.25); "
                "load average %s\n",
                o.files, gib, a, b, a / b, load_average().c_str());
  }

  fs::remove_all(root);
  std::fflush(stdout);
  std::_Exit(0);
}
