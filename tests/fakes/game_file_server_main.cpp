// The fake game file server as a program, for the demo and end-to-end runs.
//
//   fake_game_file_server [--folder DIR] [--version V] [--gzip SUFFIX]...
//                         [--throttle BYTES_PER_SECOND] [--ignore-range]
//
// Publishes the files below DIR (without --folder: a small generated game) as
// version V (default 1.0.0) with a "version.txt" among the files; files whose
// names end in a SUFFIX are served gzip-compressed. Prints the base address on
// the first line, then one line per request. Commands on standard input:
//   version V             publish the same files as version V
//   publish DIR V         publish the files below DIR as version V
//   throttle N            N bytes per second per connection (0: no limit)
//   ignore-range on|off
// The server stops when standard input closes.
#include "game_file_server.hpp"

#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

fakes::GameBuild demo_build(const std::string& version) {
  std::mt19937 random(7);
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
  };
  std::string text;
  while (text.size() < 1024 * 1024) text += "Tessarine map data, row " + std::to_string(text.size()) + "\n";
  fakes::GameBuild b;
  b.version = version;
  b.files.push_back({"brenthaven.exe", noise(2 * 1024 * 1024)});
  b.files.push_back({"data/base.pak", text, true});
  b.files.push_back({"data/maps/harbour.map", noise(300 * 1024)});
  b.files.push_back({"data/maps/hills.map", noise(200 * 1024)});
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::string version = "1.0.0";
  std::vector<std::string> gzip_suffixes;
  std::uint64_t throttle = 0;
  bool ignore_range = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--folder") folder = value();
    else if (a == "--version") version = value();
    else if (a == "--gzip") gzip_suffixes.push_back(value());
    else if (a == "--throttle") throttle = std::stoull(value());
    else if (a == "--ignore-range") ignore_range = true;
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  auto gzip = [&](const std::string& name) {
    for (const auto& s : gzip_suffixes) {
      if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
  };
  auto build_of = [&](const std::string& dir, const std::string& v) {
    auto b = dir.empty() ? demo_build(v) : fakes::GameBuild::from_folder(dir, v, gzip);
    b.include_version_file();
    return b;
  };

  fakes::FakeGameFileServer server;
  server.publish(build_of(folder, version));
  server.set_throttle(throttle);
  server.set_ignore_range(ignore_range);
  std::cout << server.base_url() << std::endl;

  std::thread printer([&server] {
    std::size_t seen = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto log = server.requests();
      for (; seen < log.size(); ++seen) {
        const auto& r = log[seen];
        std::cout << "GET " << r.path << (r.range ? " Range: " + *r.range : std::string()) << " (connection "
                  << r.connection << ", " << r.in_flight << " at once)" << std::endl;
      }
    }
  });
  printer.detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "version") {
      in >> version;
      server.publish(build_of(folder, version));
    } else if (cmd == "publish") {
      in >> folder >> version;
      server.publish(build_of(folder, version));
    } else if (cmd == "throttle") {
      in >> throttle;
      server.set_throttle(throttle);
    } else if (cmd == "ignore-range") {
      std::string on;
      in >> on;
      server.set_ignore_range(on == "on");
    } else if (!cmd.empty()) {
      std::cerr << "unknown command " << cmd << std::endl;
      continue;
    }
    if (!cmd.empty()) std::cout << "ok " << line << std::endl;
  }
  std::_Exit(0);
}
