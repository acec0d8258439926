// A power cut under the real launcher. Its whole working folder (games,
// settings, logs) lies on build/power_cut_fs, a file system that keeps every
// name and size at a cut but turns the bytes written since a file's last
// fsync into zeros, as a journalled disk of the launcher's platform does. The
// launcher is killed (SIGKILL) at a moment of a game download, the power goes,
// and it is started again in the same folder. No start may take a game with a
// wrong file for a whole one: neither update_state 0 in the update record
// (get_update_info; on_game_update_info carries the same record) nor
// "无需更新" or "检测到需要下载的文件数量: 0" in its log. The download the page
// then asks for ends with every file's digest right. The moments: right after
// a fresh install was complete, in the middle of a fresh install (by the bytes
// the server sent), and right after an update, from an install that was all on
// the disk, was complete. The fake patch service and game file server run in
// this process.
#include "support/gui.hpp"
#include "support/folder_events.hpp"
#include "support/launcher.hpp"
#include "tests/support/noise.hpp"

#include "codec.hpp"
#include "game_file_server.hpp"
#include "patch_service.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace gui;
namespace fs = std::filesystem;
using testing_support::noise;
using testing_support::read_file;
using testing_support::write_file;

namespace {

#ifdef POWER_CUT_FS
constexpr const char* kPowerCutFs = POWER_CUT_FS;
#else
constexpr const char* kPowerCutFs = nullptr;
#endif

// Whether `dir` is a mount point of this process's view.
bool mounted(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == dir.string()) return true;
  }
  return false;
}

// build/power_cut_fs mounted over a backing folder, unmounted when it goes.
class PowerCutDrive {
 public:
  // Mounts `backing` at `mountpoint` (both made here); answers why it cannot.
  static std::expected<std::unique_ptr<PowerCutDrive>, std::string> mount(const fs::path& backing,
                                                                          const fs::path& mountpoint) {
    if (!kPowerCutFs)
      return std::unexpected("power_cut_fs was not built: it needs libfuse3 (packages fuse3 and libfuse3-dev)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::unexpected("/dev/fuse is missing or not usable here");
    if (!find_program("fusermount3")) return std::unexpected("fusermount3 is not installed (package fuse3)");
    // Its standard input is a pipe that may close under a write.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(backing);
    fs::create_directories(mountpoint);
    std::unique_ptr<PowerCutDrive> drive(new PowerCutDrive(mountpoint));
    drive->program_ = std::make_unique<Child>(
        std::vector<std::string>{kPowerCutFs, backing.string(), mountpoint.string()}, environment_with({}));
    if (!drive->program_->wait_line("ready", 20s) || !mounted(mountpoint))
      return std::unexpected("power_cut_fs did not mount " + mountpoint.string() + ": " +
                             drive->program_->error_text());
    return drive;
  }

  ~PowerCutDrive() {
    if (program_->send("quit")) program_->wait_exit(20s);
    program_.reset();
    // A program that could not unmount (killed, say) leaves no mount behind.
    if (mounted(mountpoint_) && ::umount2(mountpoint_.c_str(), MNT_DETACH) != 0) {
      Child unmount({find_program("fusermount3").value_or("fusermount3"), "-u", "-z", mountpoint_.string()},
                    environment_with({}));
      unmount.wait_exit(20s);
    }
  }

  // The power goes: answers the files and bytes that lost what was not
  // flushed, as "cut FILES BYTES" says.
  std::optional<std::pair<int, std::uint64_t>> cut() {
    auto answer = ask("cut");
    if (!answer) return std::nullopt;
    std::istringstream in(answer->substr(4));
    std::pair<int, std::uint64_t> lost;
    if (!(in >> lost.first >> lost.second)) return std::nullopt;
    return lost;
  }

  // Everything written so far counts as on the disk.
  bool sync() { return ask("sync").has_value(); }

  std::string error_text() const { return program_->error_text(); }

 private:
  explicit PowerCutDrive(fs::path mountpoint) : mountpoint_(std::move(mountpoint)) {}

  std::optional<std::string> ask(const std::string& command) {
    const auto from = program_->line_count();
    if (!program_->send(command)) return std::nullopt;
    return program_->wait_line(command + " ", 30s, from);
  }

  fs::path mountpoint_;
  std::unique_ptr<Child> program_;
};

// The file system itself: what a cut keeps and what it loses.
TEST(PowerCutFileSystem, ACutZeroesTheBytesWrittenSinceEachFilesLastFlush) {
  testing_support::TempFolder temp;
  const auto drive_dir = temp.path() / "drive";
  {
    auto mounting = PowerCutDrive::mount(temp.path() / "disk", drive_dir);
    if (!mounting) GTEST_SKIP() << mounting.error();
    auto& drive = *mounting;
    auto write = [&](const std::string& name, const std::string& bytes, int flags = O_TRUNC) {
      const int fd = ::open((drive_dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
      EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
      EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())) << name;
      return fd;
    };
    fs::create_directories(drive_dir / "data");
    ::close(write("written.bin", std::string(100000, 'w')));
    int fd = write("flushed.bin", std::string(5000, 'f'));
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
    fd = write("appended.log", std::string(4096, 'a'));
    EXPECT_EQ(::fdatasync(fd), 0);
    ::close(fd);
    ::close(write("appended.log", std::string(1000, 'b'), O_APPEND));
    ::close(write("data/file.bin.part", std::string(3000, 'p')));
    ASSERT_EQ(::rename((drive_dir / "data/file.bin.part").c_str(), (drive_dir / "data/file.bin").c_str()), 0);
    fd = write("ranged.bin", std::string(8192, 'r'));
    EXPECT_EQ(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                SYNC_FILE_RANGE_WAIT_AFTER), 0);
    ::close(fd);
    ::close(write("gone.bin", std::string(700, 'g')));
    ASSERT_EQ(::unlink((drive_dir / "gone.bin").c_str()), 0);
    // Read before the cut: the kernel has the bytes in its cache.
    EXPECT_EQ(read_file(drive_dir / "written.bin"), std::string(100000, 'w'));

    auto lost = drive->cut();
    ASSERT_TRUE(lost) << drive->error_text();
    EXPECT_EQ(*lost, std::make_pair(4, std::uint64_t(100000 + 1000 + 3000 + 8192)));
    EXPECT_EQ(read_file(drive_dir / "written.bin"), std::string(100000, '\0'));
    EXPECT_EQ(read_file(drive_dir / "flushed.bin"), std::string(5000, 'f'));
    EXPECT_EQ(read_file(drive_dir / "appended.log"), std::string(4096, 'a') + std::string(1000, '\0'));
    EXPECT_EQ(read_file(drive_dir / "data/file.bin"), std::string(3000, '\0')) << "a rename is no flush";
    EXPECT_FALSE(fs::exists(drive_dir / "data/file.bin.part"));
    EXPECT_EQ(read_file(drive_dir / "ranged.bin"), std::string(8192, '\0')) << "sync_file_range is no flush";

    // Written after the cut, then written back by the system.
    ::close(write("later.bin", std::string(2000, 'l')));
    ASSERT_TRUE(drive->sync());
    EXPECT_EQ(drive->cut(), std::make_pair(0, std::uint64_t(0)));
    EXPECT_EQ(read_file(drive_dir / "later.bin"), std::string(2000, 'l'));
  }
  EXPECT_FALSE(mounted(drive_dir));
}

std::string text_of(std::size_t n, int seed) {
  std::string s;
  while (s.size() < n) s += "Brenthaven quay " + std::to_string(seed) + " row " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// Version 1.0.0 of the game (95 files, about 5 MiB, a few served
// gzip-compressed, version.txt listed first), or 1.0.1 with the program, a
// pack and a third of the small files changed and two files more.
fakes::GameBuild game_build(bool second) {
  fakes::GameBuild b;
  b.version = second ? "1.0.1" : "1.0.0";
  const unsigned salt = second ? 5000 : 0;
  b.files.push_back({"brenthaven.exe", noise(512 << 10, 1 + salt)});
  b.files.push_back({"data/packs/pack0.pak", noise(1 << 20, 2 + salt)});
  b.files.push_back({"data/packs/pack1.pak", noise(1 << 20, 3)});
  const char* folders[] = {"data/maps", "data/sound", "data/textures", "data/ui"};
  for (int i = 0; i < 90; ++i) {
    const std::size_t size = (4u << 10) + std::size_t((i * 37) % 16) * (4u << 10);   // 4 KiB to 64 KiB
    const bool changed = second && i % 3 == 0;
    const std::string name = std::string(folders[i % 4]) + "/file" + std::to_string(i) + ".bin";
    if (i % 10 == 7) b.files.push_back({name, text_of(size, i + (changed ? 500 : 0)), true});
    else b.files.push_back({name, noise(size, 100 + i + (changed ? salt : 0))});
  }
  if (second) {
    b.files.push_back({"data/maps/new0.bin", noise(40 << 10, 9000)});
    b.files.push_back({"data/ui/new1.bin", noise(24 << 10, 9001)});
  }
  b.include_version_file(fakes::GameBuild::Place::First);
  return b;
}

// The listed files as they are below `game`.
struct FilesOnDisk {
  std::vector<std::string> right, missing, zeros, wrong;   // zeros: the right size, every byte 0
  bool whole() const { return missing.empty() && zeros.empty() && wrong.empty(); }
  std::string problems() const {
    return std::to_string(missing.size()) + " missing " + testing::PrintToString(missing) + ", " +
           std::to_string(zeros.size()) + " all zeros " + testing::PrintToString(zeros) + ", " +
           std::to_string(wrong.size()) + " with other wrong bytes " + testing::PrintToString(wrong);
  }
};

FilesOnDisk files_on_disk(const fs::path& game, const fakes::GameBuild& build) {
  FilesOnDisk out;
  for (const auto& f : build.files) {
    const auto path = game / f.origin_name;
    if (!fs::is_regular_file(path)) {
      out.missing.push_back(f.origin_name);
      continue;
    }
    const auto bytes = read_file(path);
    if (fakes::md5_hex_of(bytes) == fakes::md5_hex_of(f.content)) out.right.push_back(f.origin_name);
    else if (bytes.size() == f.content.size() && bytes.find_first_not_of('\0') == std::string::npos)
      out.zeros.push_back(f.origin_name);
    else out.wrong.push_back(f.origin_name);
  }
  return out;
}

// The lines of a launcher log that tell what its check found.
std::string check_lines(const std::string& log) {
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("检测到") != std::string::npos || line.find("无需更新") != std::string::npos ||
        line.find("下载完成") != std::string::npos)
      out += line + "\n";
  return out;
}

bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

enum class Moment { RightAfterComplete, MidRun };

struct Case {
  const char* name;
  bool update;     // 1.0.0 installed and on the disk, 1.0.1 published
  Moment moment;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PowerCut : public LauncherTest, public testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    LauncherTest::TearDown();
    stop_launcher();
    drive_.reset();
    EXPECT_FALSE(mounted(drive_dir())) << "a mount was left at " << drive_dir();
  }

  fs::path drive_dir() const { return folder_.dir() / "drive"; }
  fs::path game() const { return drive_dir() / "Games" / "brenthaven"; }
  fs::path log() const { return drive_dir() / "Logs" / "console.log"; }

  // Mounts the drive and writes the program that starts the launcher on it;
  // false when the test is skipped.
  bool set_up_drive() {
    auto drive = PowerCutDrive::mount(folder_.dir() / "disk", drive_dir());
    if (!drive) {
      [&] { GTEST_SKIP() << drive.error(); }();
      return false;
    }
    drive_ = std::move(*drive);
    patch_.set_answer(fakes::PatchAnswer::game_files_only(files_.base_url()));
    // The launcher in test mode, asking the fake patch service (named after
    // the fixture's own arguments, so that it is the one that counts), in a
    // working folder on the drive.
    wrapper_ = folder_.dir() / "launcher-on-the-drive";
    write_file(wrapper_, "#!/bin/sh\ncd " + quoted(drive_dir().string()) + " || exit 1\nexec " +
                             quoted(launcher_binary()) + " \"$@\" start_mode=test patch_url=" + patch_.url() + "\n");
    ::chmod(wrapper_.c_str(), 0755);
    return true;
  }

  WebDriver* start_launcher() {
    driver_.reset();
    auto* wd = start_session(wrapper_.string());
    if (!wd) return nullptr;
    if (!page_when_loaded("return {state: document.readyState};", 60s)) {
      ADD_FAILURE() << "the page did not load\n" << folder_.script_error_text();
      return nullptr;
    }
    pid_ = folder_.script_pid();
    return wd;
  }

  void stop_launcher() {
    if (pid_ > 0 && !process_gone(pid_)) {
      ::kill(pid_, SIGKILL);
      EXPECT_TRUE(eventually([&] { return process_gone(pid_); }, 20s)) << "the launcher did not end";
    }
    pid_ = 0;
    driver_.reset();
  }

  std::optional<Json> update_info(WebDriver& wd) {
    auto r = wd.run_async(
        "window.__LAUNCHER__.invoke('get_update_info').then(t => done(JSON.parse(t)))"
        ".catch(e => done(String(e)));");
    if (!r || !r->is_object()) return std::nullopt;
    return *r;
  }

  // The update record once this start's check filled it in (it names the
  // game). A start that finds nothing to do must find every file right.
  std::optional<Json> checked_update_info(WebDriver& wd, const fakes::GameBuild& build, const std::string& start) {
    Json info;
    const bool checked = eventually([&] {
      auto r = update_info(wd);
      if (r) info = *r;
      return r && info.value("game", "") != "";
    }, 120s, 100ms);
    if (!checked) {
      ADD_FAILURE() << start << ": no check answered: " << info.dump() << "\n" << read_file(log());
      return std::nullopt;
    }
    const auto lines = check_lines(read_file(log()));
    const bool nothing_to_do = info["update_state"] == 0 || lines.find("无需更新") != std::string::npos ||
                               lines.find("检测到需要下载的文件数量: 0,") != std::string::npos;
    if (nothing_to_do) {
      const auto now = files_on_disk(game(), build);
      EXPECT_TRUE(now.whole()) << start << " found nothing to do (update_state " << info["update_state"]
                               << ") with " << now.problems() << "\nits check:\n" << lines;
    }
    return info;
  }

  bool ask_for_download(WebDriver& wd) {
    auto r = wd.run_async(
        "window.__LAUNCHER__.invoke('start_update_app', {game: ''}).then(() => done(true))"
        ".catch(e => done(String(e)));");
    return r && *r == Json(true);
  }

  // Polls the update record until the run ends (update_state 0); with
  // `check_files` that answer comes with every file right.
  bool download_ends(WebDriver& wd, const fakes::GameBuild& build, bool check_files = true) {
    return eventually([&] {
      auto r = update_info(wd);
      if (!r || (*r)["update_state"] != 0) return false;
      if (check_files) {
        const auto now = files_on_disk(game(), build);
        EXPECT_TRUE(now.whole()) << "the run ended (update_state 0) with " << now.problems() << "\nits check:\n"
                                 << check_lines(read_file(log()));
      }
      return true;
    }, 180s, check_files ? 100ms : 20ms);
  }

  // The launcher is killed, then the power goes.
  std::pair<int, std::uint64_t> power_cut() {
    stop_launcher();
    auto lost = drive_->cut();
    EXPECT_TRUE(lost) << "no answer to cut: " << drive_->error_text();
    return lost.value_or(std::pair<int, std::uint64_t>{});
  }

  fakes::FakeGameFileServer files_;
  fakes::FakePatchService patch_;
  std::unique_ptr<PowerCutDrive> drive_;
  fs::path wrapper_;
  int pid_ = 0;
};

TEST_P(PowerCut, NoStartTakesLostBytesForAWholeGameAndTheDownloadEndsRight) {
  GUI_REQUIRE_DISPLAY();
  const Case c = GetParam();
  if (!set_up_drive()) return;
  const auto first = game_build(false), second = game_build(true);
  const auto& want = c.update ? second : first;
  files_.publish(first);

  auto* wd = start_launcher();
  if (!wd) return;
  if (c.update) {
    // 1.0.0 installed by the launcher, long enough ago that the system wrote
    // it all to the disk.
    auto info = checked_update_info(*wd, first, "the start before the install");
    ASSERT_TRUE(info);
    ASSERT_EQ((*info)["update_state"], 1) << info->dump();
    ASSERT_TRUE(ask_for_download(*wd));
    ASSERT_TRUE(eventually([&] { return fs::is_directory(game()); }, 60s, 2ms)) << read_file(log());
    FolderEvents renames(game(), IN_MOVED_TO);
    ASSERT_TRUE(renames.ok());
    ASSERT_TRUE(download_ends(*wd, first)) << read_file(log());
    // The launcher's last save of the list, the one after the version file
    // was placed, is on the disk too.
    ASSERT_TRUE(eventually([&] {
      const auto& names = renames.names();
      const auto version = std::find(names.rbegin(), names.rend(), "version.txt");
      return version != names.rend() && std::find(names.rbegin(), version, "list.pd") != version;
    }, 30s)) << "no list saved after the version file: " << testing::PrintToString(renames.names());
    stop_launcher();
    ASSERT_TRUE(drive_->sync());
    files_.publish(second);
    wd = start_launcher();
    if (!wd) return;
  }

  auto info = checked_update_info(*wd, want, "the start before the cut");
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)["update_state"], c.update ? 2 : 1) << info->dump();   // an update, or a fresh install
  std::uint64_t to_fetch = 0;
  for (const auto& e : files_.entries()) to_fetch += e.file_size;
  if (c.moment == Moment::MidRun) files_.set_throttle(256 << 10);   // per connection: a run of seconds
  const auto sent_before = files_.body_bytes_sent();
  ASSERT_TRUE(ask_for_download(*wd));
  if (c.moment == Moment::MidRun) {
    ASSERT_TRUE(eventually([&] { return files_.body_bytes_sent() >= sent_before + to_fetch / 2; }, 180s, 1ms))
        << read_file(log());
    ASSERT_EQ(read_file(log()).find("所有文件下载完成"), std::string::npos) << "the run ended before the cut";
  } else {
    ASSERT_TRUE(download_ends(*wd, want, false)) << read_file(log());
  }
  const auto [lost_files, lost_bytes] = power_cut();
  files_.set_throttle(0);
  const auto after_cut = files_on_disk(game(), want);
  std::cout << "the cut zeroed " << lost_bytes << " bytes in " << lost_files << " files; the game then had "
            << after_cut.right.size() << " files right, " << after_cut.problems() << "\n";

  // Started again after the power came back.
  wd = start_launcher();
  if (!wd) return;
  info = checked_update_info(*wd, want, "the start after the cut");
  ASSERT_TRUE(info);
  std::cout << "the start after the cut answered update_state " << (*info)["update_state"] << "; its check:\n"
            << check_lines(read_file(log()));
  if ((*info)["update_state"] != 0) {
    ASSERT_TRUE(ask_for_download(*wd));
    ASSERT_TRUE(download_ends(*wd, want)) << read_file(log());
  }
  const auto at_end = files_on_disk(game(), want);
  EXPECT_TRUE(at_end.whole()) << "at the end: " << at_end.problems();
}

INSTANTIATE_TEST_SUITE_P(Moments, PowerCut,
                         testing::Values(Case{"FreshInstallCutRightAfterComplete", false, Moment::RightAfterComplete},
                                         Case{"FreshInstallCutMidRun", false, Moment::MidRun},
                                         Case{"UpdateCutRightAfterComplete", true, Moment::RightAfterComplete}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
