// The demo world: the fake services in one program on 127.0.0.1, each on a
// port of its own, for `scripts/run` and the end-to-end tests.
//
//   demo_services [--state DIR] [--files N] [--size-mib N] [--throttle BYTES_PER_SECOND]
//                 [--new-version] [--game-config JSON] [--fake-game PROGRAM]
//                 [--self-update [--update-key SECRET_KEY_FILE]] [--log-requests]
//
// The demo game (version 1.0.0) is generated once below DIR/game (default
// ".demo"): N files (default 300) of about N MiB in all (default 200) of
// pseudo-random bytes, so that a download takes its time; later runs with the
// same numbers reuse it. The fake game program (default: "fake_game" beside
// this program) is served as "brenthaven.exe" with "fake_game.json" beside it
// (default: it serves the data pipe and ends after two minutes). Version 1.0.1
// changes three files and adds one; it is published at start with
// --new-version, or later by the line "new-version" on standard input.
//
// The patch service names the demo's own update server as the launcher's
// update address: it answers that there is no update (204), or, with
// --self-update, offers launcher release 1.3.0: a package signed with
// minisign under SECRET_KEY_FILE, or else under a key pair the demo makes
// once in DIR/update-key ("demo.key", "demo.pub").
//
// The account service knows the demo account (tessa_player / tessarine123,
// phone 13800138000, SMS code 246810) and tessa_newcomer (same password,
// phone 13900139000), who has no real name yet; a QR code (a real one, of the
// code it hands out) signs the demo account in by itself (waiting, scanned,
// signed in at the launcher's polls).
// The demo account's token is kept in DIR/account_token, so that a launcher
// that remembers it signs in again on the next run.
//
// Prints one line per service ("patch_url URL", "game_url URL", "report_url
// URL", "update_url URL", ...), the demo's sign-in data, then "ready"; with --log-requests one
// line per request to the game file server ("GET NAME", with " Range: ..."
// when it asked for one). Every error report that
// reaches the report service is written to DIR/reports/NNNN.txt. Commands on
// standard input: "new-version", "throttle N", "stall NAME N", "install-into DIR" (writes the
// published game into DIR, as installed), "tokens" (every token of the
// account service: "token T" lines, then "tokens end"). The program ends when standard
// input closes, on SIGTERM or SIGINT, or when the program that started it ends.
#include "account_service.hpp"
#include "game_file_server.hpp"
#include "patch_service.hpp"
#include "report_service.hpp"
#include "update_server.hpp"

#include <qrencode.h>
#include <zlib.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path state = ".demo";
  int files = 300;
  std::uint64_t size_mib = 200;
  std::uint64_t throttle = 256 * 1024;
  bool new_version = false;
  std::string game_config = R"({"serve_data": true, "exit_after_ms": 120000})";
  fs::path fake_game;
  bool self_update = false;
  bool log_requests = false;
  fs::path update_key;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "demo_services: " << problem << "\n"
            << "usage: demo_services [--state DIR] [--files N] [--size-mib N] [--throttle BYTES_PER_SECOND]\n"
               "                     [--new-version] [--game-config JSON] [--fake-game PROGRAM]\n"
               "                     [--self-update [--update-key SECRET_KEY_FILE]] [--log-requests]\n";
  std::exit(2);
}

std::uint64_t number(const std::string& flag, const std::string& text) {
  try {
    std::size_t used = 0;
    auto n = std::stoull(text, &used);
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  usage(flag + " needs a number, not \"" + text + "\"");
}

Options parse(int argc, char** argv) {
  Options o;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  o.fake_game = ec ? fs::path("fake_game") : self.parent_path() / "fake_game";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--state") o.state = value();
    else if (a == "--files") o.files = static_cast<int>(number(a, value()));
    else if (a == "--size-mib") o.size_mib = number(a, value());
    else if (a == "--throttle") o.throttle = number(a, value());
    else if (a == "--new-version") o.new_version = true;
    else if (a == "--game-config") o.game_config = value();
    else if (a == "--fake-game") o.fake_game = value();
    else if (a == "--self-update") o.self_update = true;
    else if (a == "--log-requests") o.log_requests = true;
    else if (a == "--update-key") o.update_key = value();
    else usage("unknown argument " + a);
  }
  if (o.files < 4) usage("--files must be at least 4");
  return o;
}

// Fast pseudo-random bytes (splitmix64): incompressible and the same each run.
void fill(std::string& bytes, std::uint64_t seed) {
  std::uint64_t s = seed;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(bytes.data() + i, &z, 8);
  }
  for (; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i);
}

// The demo game's files: a few large packs, many small files in nested folders.
struct PlannedFile {
  std::string name;
  std::uint64_t size;
};

std::vector<PlannedFile> plan(int files, std::uint64_t size_mib) {
  const std::uint64_t total = size_mib * 1024 * 1024;
  const int packs = std::max(1, files / 30);
  const std::uint64_t pack_share = total * 6 / 10;
  const std::uint64_t small_share = total - pack_share;
  std::vector<PlannedFile> out;
  for (int i = 0; i < packs; ++i) out.push_back({"data/packs/pack" + std::to_string(i) + ".pak", pack_share / packs});
  const int small = files - packs;
  const char* folders[] = {"data/maps", "data/sound", "data/textures/ground", "data/textures/sky", "data/ui"};
  // Sizes from 1/4 to 7/4 of the average, in a fixed pattern.
  const std::uint64_t average = small_share / small;
  for (int i = 0; i < small; ++i) {
    const std::uint64_t size = average / 4 + average * static_cast<std::uint64_t>((i * 37) % 13) / 8;
    out.push_back({std::string(folders[i % 5]) + "/file" + std::to_string(i) + ".bin", std::max<std::uint64_t>(size, 1)});
  }
  return out;
}

std::string plan_text(const std::vector<PlannedFile>& files) {
  std::string s;
  for (const auto& f : files) s += f.name + " " + std::to_string(f.size) + "\n";
  return s;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Makes the game's generated files below `folder` unless a finished run with
// the same plan made them already.
void generate(const fs::path& folder, const std::vector<PlannedFile>& files) {
  const fs::path stamp = folder.string() + ".done";
  const std::string want = plan_text(files);
  if (fs::exists(stamp) && read_all(stamp) == want) return;
  std::cerr << "demo_services: generating the demo game in " << folder.string() << std::endl;
  fs::remove(stamp);
  fs::remove_all(folder);
  std::uint64_t seed = 1;
  for (const auto& f : files) {
    std::string bytes(f.size, '\0');
    fill(bytes, seed++ * 0x1000193);
    write_all(folder / f.name, bytes);
  }
  write_all(stamp, want);
}

fakes::GameBuild demo_build(const Options& o, const fs::path& folder, const std::vector<PlannedFile>& files,
                            bool second) {
  // A few files are served gzip-compressed, as real builds do.
  auto build = fakes::GameBuild::from_folder(folder, second ? "1.0.1" : "1.0.0", [](const std::string& name) {
    return name.starts_with("data/ui/") && name.ends_with("0.bin");
  });
  if (second) {
    // Three changed files and a new one.
    for (std::size_t i = 0, changed = 0; i < build.files.size() && changed < 3; ++i) {
      auto& f = build.files[i];
      if (f.origin_name.starts_with("data/packs/")) continue;
      fill(f.content, 0xabcdef + i);
      ++changed;
    }
    std::string added(std::min<std::uint64_t>(files.back().size + 1, 512 * 1024), '\0');
    fill(added, 0x5eed);
    build.files.push_back({"data/maps/new_island.bin", added});
  }
  auto game = read_all(o.fake_game);
  if (!game.empty()) {
    build.files.push_back({"brenthaven.exe", std::move(game)});
    build.files.push_back({"fake_game.json", o.game_config});
  } else {
    std::cerr << "demo_services: no fake game at " << o.fake_game.string() << ": the demo game has no brenthaven.exe"
              << std::endl;
  }
  build.include_version_file();
  return build;
}

// Runs a program (no shell) and answers whether it ended with 0.
bool run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += table[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += table[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// A PNG of the QR code of `text`: black modules on white, a quiet zone of four
// modules, six pixels a module (about the size the page shows it at).
std::string qr_png(const std::string& text) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) throw std::runtime_error("the QR code of the demo's sign-in code could not be made");
  constexpr int kQuiet = 4, kScale = 6;
  const int modules = code->width + 2 * kQuiet;
  const std::uint32_t side = static_cast<std::uint32_t>(modules * kScale);
  // Greyscale rows, each behind its filter byte (0: none).
  std::string rows;
  rows.reserve((side + 1) * side);
  for (std::uint32_t y = 0; y < side; ++y) {
    rows.push_back('\0');
    const int my = static_cast<int>(y) / kScale - kQuiet;
    for (std::uint32_t x = 0; x < side; ++x) {
      const int mx = static_cast<int>(x) / kScale - kQuiet;
      const bool inside = mx >= 0 && my >= 0 && mx < code->width && my < code->width;
      const bool dark = inside && (code->data[my * code->width + mx] & 1);
      rows.push_back(dark ? '\0' : '\xff');
    }
  }
  QRcode_free(code);

  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
               static_cast<uLong>(rows.size())) != Z_OK)
    throw std::runtime_error("the QR picture could not be compressed");
  packed.resize(packed_size);

  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
  };
  // IHDR: width, height, 8-bit greyscale, deflate, no filter method, no interlace.
  const std::string header = be32(side) + be32(side) + std::string{8, 0, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

// Release 1.3.0 on the update server, signed; answers its endpoint.
std::string offer_release(const Options& o, fakes::FakeUpdateServer& server) {
  const fs::path folder = o.state / "update";
  fs::create_directories(folder);
  fs::path key = o.update_key;
  if (key.empty()) {
    key = o.state / "update-key" / "demo.key";
    if (!fs::exists(key)) {
      fs::create_directories(key.parent_path());
      if (!run({"minisign", "-G", "-W", "-f", "-p", (key.parent_path() / "demo.pub").string(), "-s", key.string()}))
        throw std::runtime_error("minisign could not make the demo's key pair (is minisign installed?)");
    }
  }
  std::string package = "MZ";
  package.resize(300 * 1024);
  fill(package, 0x13);
  package[0] = 'M';
  package[1] = 'Z';
  const fs::path package_file = folder / "Tessarine-1.3.0-setup.exe";
  write_all(package_file, package);
  fs::remove(package_file.string() + ".minisig");
  if (!run({"minisign", "-S", "-s", key.string(), "-m", package_file.string(), "-x",
            package_file.string() + ".minisig", "-t", "Tessarine 1.3.0"}))
    throw std::runtime_error("minisign could not sign the demo's launcher package");
  const std::string signature = base64(read_all(package_file.string() + ".minisig"));
  server.set("/pkg/Tessarine-1.3.0-setup.exe", fakes::UpdateReply::package(package));
  const std::string endpoint = "/PC/LauncherUpdater/Updater.json";
  server.set(endpoint, fakes::UpdateReply::json(
                           {{"version", "1.3.0"},
                            {"notes", "演示用的新启动器"},
                            {"pub_date", "2026-01-01T00:00:00Z"},
                            {"platforms",
                             {{"windows-x86_64",
                               {{"url", server.url("/pkg/Tessarine-1.3.0-setup.exe")}, {"signature", signature}}}}}}));
  return server.url(endpoint);
}

// The demo's accounts, with the demo account's last token from an earlier run.
void add_demo_accounts(fakes::FakeAccountService& accounts, const fs::path& token_file) {
  auto demo = fakes::FakeAccountService::demo_account();
  const std::string kept = read_all(token_file);
  if (!kept.empty() && kept.find_first_of(" \n\"\\") == std::string::npos) demo.token = kept;
  accounts.add_account(demo);
  auto newcomer = demo;
  newcomer.account = "tessa_newcomer";
  newcomer.phone = "13900139000";
  newcomer.alias = "Newcomer";
  newcomer.token = "tok-newcomer-0";
  newcomer.certified = false;
  newcomer.birth_date.clear();
  newcomer.age = 0;
  newcomer.is_adult = 0;
  accounts.add_account(newcomer);
}

// Every token the account service handed out or was sent.
std::vector<std::string> account_tokens(const fakes::FakeAccountService& accounts) {
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (const char* name : {"tessa_player", "tessa_newcomer"})
    if (auto a = accounts.account(name)) add(a->token);
  for (const auto& r : accounts.requests())
    if (auto t = r.param("token")) add(*t);
  return out;
}

// The program that started this one ended: the services go with it.
void exit_with_parent() {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  exit_with_parent();
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  std::signal(SIGINT, [](int) { std::_Exit(0); });

  try {
    const fs::path game_folder = o.state / "game" / "1.0.0";
    const auto files = plan(o.files, o.size_mib);
    generate(game_folder, files);

    fakes::FakeGameFileServer game_files;
    game_files.publish(demo_build(o, game_folder, files, o.new_version));
    game_files.set_throttle(o.throttle);

    fakes::FakeReportService reports;
    const fs::path report_folder = o.state / "reports";
    fs::create_directories(report_folder);

    fakes::FakeAccountService accounts;
    const fs::path token_file = o.state / "account_token";
    add_demo_accounts(accounts, token_file);
    accounts.set_qr_image([](const std::string& code) { return base64(qr_png(code)); });

    fakes::FakePatchService patch;
    fakes::PatchAnswer answer;
    answer.sdk_url = accounts.url();
    answer.game_urls = {game_files.base_url()};
    answer.report_url = reports.url();
    answer.func_switch = std::vector<std::string>{"qrLogin"};

    // The launcher asks the demo's update server, never the build's update host.
    fakes::FakeUpdateServer updates;
    std::string update_url;
    if (o.self_update) {
      update_url = offer_release(o, updates);
    } else {
      const std::string endpoint = "/PC/LauncherUpdater/Updater.json";
      updates.set(endpoint, fakes::UpdateReply::text(204, ""));
      update_url = updates.url(endpoint);
    }
    answer.update_urls = std::vector<std::string>{update_url};
    patch.set_answer(answer);

    std::cout << "patch_url " << patch.url() << "\n"
              << "account_url " << accounts.url() << "\n"
              << "game_url " << game_files.base_url() << "\n"
              << "report_url " << reports.url() << "\n"
              << "update_url " << update_url << "\n";
    std::cout << "demo account: tessa_player  password: tessarine123\n"
              << "demo phone: 13800138000  SMS code: 246810\n"
              << "demo account without a real name: tessa_newcomer  password: tessarine123\n"
              << "ready" << std::endl;

    // The demo account's token outlives the run.
    std::thread token_keeper([&accounts, token_file] {
      std::string kept;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto a = accounts.account("tessa_player");
        if (!a || a->token == kept) continue;
        kept = a->token;
        const fs::path tmp = token_file.string() + ".tmp";
        write_all(tmp, kept);
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
        fs::rename(tmp, token_file);
      }
    });
    token_keeper.detach();

    // The game file server's requests, each printed once, in order: every
    // 100 ms, and before a command's answer, so that an answer comes after
    // every request that arrived before the command.
    std::mutex printed_lock;
    std::size_t printed = 0;
    auto print_requests = [&] {
      if (!o.log_requests) return;
      std::lock_guard lock(printed_lock);
      auto log = game_files.requests();
      for (; printed < log.size(); ++printed)
        std::cout << "GET " << log[printed].name
                  << (log[printed].range ? " Range: " + *log[printed].range : std::string()) << std::endl;
    };
    if (o.log_requests) {
      std::thread printer([&print_requests] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          print_requests();
        }
      });
      printer.detach();
    }

    // Every report that arrives is kept as a file.
    std::thread keeper([&reports, report_folder] {
      std::size_t seen = 0;
      for (;;) {
        if (!reports.wait_for_uploads(seen + 1, std::chrono::hours(1))) continue;
        auto ups = reports.uploads();
        for (; seen < ups.size(); ++seen) {
          std::string text;
          for (const auto& [k, v] : ups[seen].fields) text += k + "=" + v + "\n";
          text += "file " + ups[seen].file_name + "\n" + ups[seen].content;
          char name[32];
          std::snprintf(name, sizeof name, "%04zu.txt", seen + 1);
          write_all(report_folder / name, text);
          std::cout << "report received (" << ups[seen].content.size() << " bytes): " << name << std::endl;
        }
      }
    });
    keeper.detach();

    bool second = o.new_version;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      print_requests();
      if (cmd == "new-version") {
        game_files.publish(demo_build(o, game_folder, files, true));
        second = true;
        std::cout << "published version 1.0.1 (three changed files, one new)" << std::endl;
      } else if (cmd == "throttle") {
        std::uint64_t n = 0;
        in >> n;
        game_files.set_throttle(n);
        std::cout << "throttle " << n << " bytes per second per connection" << std::endl;
      } else if (cmd == "stall") {
        // The next request for a file sends its first N bytes and then
        // nothing more (the tests' partial file that cannot be finished).
        std::string name;
        std::uint64_t after = 0;
        in >> name >> after;
        game_files.set_fault(name, fakes::FileFault::stall(after, 1));
        std::cout << "stall " << name << " after " << after << " bytes" << std::endl;
      } else if (cmd == "install-into") {
        // The published game written into a folder, as an installed game.
        std::string dir;
        std::getline(in >> std::ws, dir);
        for (const auto& f : demo_build(o, game_folder, files, second).files) write_all(fs::path(dir) / f.origin_name, f.content);
        std::cout << "installed into " << dir << std::endl;
      } else if (cmd == "tokens") {
        // The tokens the account service handed out or was sent (for the
        // tests' check that none of them reaches a log or a report).
        for (const auto& t : account_tokens(accounts)) std::cout << "token " << t << "\n";
        std::cout << "tokens end" << std::endl;
      } else if (!cmd.empty()) {
        std::cout << "unknown command " << cmd << std::endl;
      }
    }
    // Ends here, while the services and their watchers still stand.
    std::cout.flush();
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::cerr << "demo_services: " << e.what() << std::endl;
    std::_Exit(1);
  }
  std::_Exit(0);
}
