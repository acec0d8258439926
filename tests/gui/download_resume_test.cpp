// The real launcher killed (SIGKILL) at a chosen moment of a throttled game
// download, then started again in the same folder: the second start finishes
// the install with every file's digest right, continues a partial file from
// where the disk has it, fetches no file again that was in place, leaves no
// partial or temporary file, and no start takes an unfinished install for a
// whole one. The list names version.txt first, so that a version file placed
// before the rest would show. The page asks for the download, as its button
// does.
#include "support/gui.hpp"
#include "support/folder_events.hpp"
#include "support/launcher.hpp"
#include "tests/support/noise.hpp"

#include "codec.hpp"
#include "game_file_server.hpp"
#include "patch_service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>

using namespace gui;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

using testing_support::noise;

namespace {


std::string text_of(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "Brenthaven harbour tile " + std::to_string(s.size()) + "\n";
  return s;
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie has ended too.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The game: version.txt first, a small program, one big file, a file served
// gzip-compressed and a small one after it.
fakes::GameBuild game_build() {
  fakes::GameBuild build;
  build.version = "3.1.0";
  build.files = {{"brenthaven.exe", noise(256 << 10, 1)},
                 {"data/big.pak", noise(4 << 20, 2)},
                 {"data/ui/strings.txt", text_of(600 << 10), true},
                 {"data/maps/harbour.map", noise(192 << 10, 3)}};
  build.include_version_file(fakes::GameBuild::Place::First);
  return build;
}

// The listed files as they are below `game`.
struct FilesOnDisk {
  std::vector<std::string> right, missing, wrong;   // origin names
  bool whole() const { return missing.empty() && wrong.empty(); }
  std::string problems() const {
    return "missing: " + testing::PrintToString(missing) + ", wrong bytes: " + testing::PrintToString(wrong);
  }
};

FilesOnDisk files_on_disk(const fs::path& game, const fakes::GameBuild& build) {
  FilesOnDisk out;
  for (const auto& f : build.files) {
    const auto path = game / f.origin_name;
    if (!fs::is_regular_file(path)) out.missing.push_back(f.origin_name);
    else if (fakes::md5_hex_of(read_file(path)) != fakes::md5_hex_of(f.content)) out.wrong.push_back(f.origin_name);
    else out.right.push_back(f.origin_name);
  }
  return out;
}

// The files below `game` that the launcher writes on the way and removes
// (".part" and the validator beside it, ".tmp" such as "list.pd.tmp", a gzip
// entry's ".gz").
std::vector<std::string> leftovers(const fs::path& game) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(game, ec)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".part") || name.ends_with(".part.tag") || name.ends_with(".tmp") || name.ends_with(".gz"))
      out.push_back(fs::relative(e.path(), game).generic_string());
  }
  return out;
}

// The partial files below `game`: the name they are downloaded for (the
// list's file_name) and their size.
std::map<std::string, std::uintmax_t> partial_files(const fs::path& game) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(game, ec)) {
    auto name = fs::relative(e.path(), game).generic_string();
    if (name.ends_with(".part")) out[name.substr(0, name.size() - 5)] = size_or_zero(e.path());
  }
  return out;
}

enum class Moment {
  FileIsPartial,        // a ".part" holds part of the big file
  FileCompleted,        // a game file was put in place, others are still to come
  VersionFileArrived,   // version.txt appeared in the game folder
  ListIsBeingSaved,     // "list.pd.tmp" was created: the local list is being saved
};

std::string moment_name(const testing::TestParamInfo<Moment>& info) {
  switch (info.param) {
    case Moment::FileIsPartial: return "WhileAFileIsPartial";
    case Moment::FileCompleted: return "RightAfterAFileCompleted";
    case Moment::VersionFileArrived: return "RightAfterTheVersionFileArrived";
    case Moment::ListIsBeingSaved: return "DuringTheSaveOfTheLocalList";
  }
  return "Unknown";
}

class KilledDownload : public LauncherTest, public testing::WithParamInterface<Moment> {
 protected:
  fs::path game() const { return folder_.dir() / "Games" / "brenthaven"; }

  // The update record the page gets, once this start's check has filled it
  // in (it names the game). A start that finds nothing to do (update_state 0,
  // or "无需更新" in its log) must find every listed file right.
  std::optional<Json> checked_update_info(WebDriver& wd, const std::string& start) {
    Json info;
    bool checked = eventually(
        [&] {
          auto r = wd.run_async(
              "window.__LAUNCHER__.invoke('get_update_info').then(t => done(JSON.parse(t)))"
              ".catch(e => done(String(e)));");
          if (r && r->is_object()) info = *r;
          return info.is_object() && info.value("game", "") != "";
        },
        60s, 100ms);
    if (!checked) {
      ADD_FAILURE() << start << ": no check answered: " << info.dump() << "\n" << read_file(folder_.log());
      return std::nullopt;
    }
    const auto log = read_file(folder_.log());
    const auto now = files_on_disk(game(), build_);
    if (log.find("无需更新") != std::string::npos) {
      EXPECT_TRUE(now.whole()) << start << " said \"无需更新\" with " << now.problems() << "\n" << log;
    }
    if (info["update_state"] == 0) {
      EXPECT_TRUE(now.whole()) << start << " answered update_state 0 with " << now.problems() << "\n" << log;
    }
    return info;
  }

  bool ask_for_download(WebDriver& wd) {
    auto r = wd.run_async(
        "window.__LAUNCHER__.invoke('start_update_app', {game: ''}).then(() => done(true))"
        ".catch(e => done(String(e)));");
    return r && *r == Json(true);
  }

  // Polls the update record until the download run ends (update_state 0);
  // every answer of 0 comes with every listed file right.
  bool download_ends(WebDriver& wd) {
    return eventually(
        [&] {
          auto r = wd.run_async(
              "window.__LAUNCHER__.invoke('get_update_info').then(t => done(JSON.parse(t)))"
              ".catch(e => done(String(e)));");
          if (!r || !r->is_object() || (*r)["update_state"] != 0) return false;
          const auto now = files_on_disk(game(), build_);
          EXPECT_TRUE(now.whole()) << "update_state 0 answered with " << now.problems();
          return true;
        },
        90s, 100ms);
  }

  const fakes::GameBuild build_ = game_build();
};

TEST_P(KilledDownload, TheNextStartFinishesTheInstallFromWhereTheDiskIs) {
  GUI_REQUIRE_DISPLAY();
  fakes::FakeGameFileServer files;
  files.publish(build_);
  files.set_throttle(1 << 20);

  fakes::FakePatchService patch;
  patch.set_answer(fakes::PatchAnswer::game_files_only(files.base_url()));

  // The launcher in test mode, asking the fake patch service (named after the
  // fixture's own arguments, so that it is the one that counts).
  auto wrapper = folder_.dir() / "launcher-under-test";
  write_file(wrapper, "#!/bin/sh\nexec '" + launcher_binary() + "' \"$@\" start_mode=test patch_url=" +
                          patch.url() + "\n");
  ::chmod(wrapper.c_str(), 0755);

  // First start: a fresh install, asked for.
  auto* wd = start_session(wrapper.string());
  if (!wd) return;
  ASSERT_TRUE(page_when_loaded("return {state: document.readyState};"));
  auto first = checked_update_info(*wd, "the first start");
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["update_state"], 1) << first->dump();
  ASSERT_TRUE(ask_for_download(*wd)) << folder_.script_error_text();
  const int pid = folder_.script_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::is_directory(game()); }, 60s, 2ms)) << read_file(folder_.log());
  FolderEvents events(game(), IN_CREATE | IN_MOVED_TO);
  ASSERT_TRUE(events.ok());

  // The moment, and the kill at once: no chance to clean up.
  switch (GetParam()) {
    case Moment::FileIsPartial:
      ASSERT_TRUE(eventually([&] { return size_or_zero(game() / "data" / "big.pak.part") > (1u << 20); }, 60s, 2ms))
          << read_file(folder_.log());
      break;
    case Moment::FileCompleted:
      ASSERT_TRUE(fs::exists(game() / "brenthaven.exe") ||
                  events.wait_for("brenthaven.exe", IN_MOVED_TO | IN_CREATE, 60s))
          << read_file(folder_.log());
      break;
    case Moment::VersionFileArrived:
      ASSERT_TRUE(fs::exists(game() / "version.txt") || events.wait_for("version.txt", IN_MOVED_TO | IN_CREATE, 60s))
          << read_file(folder_.log());
      break;
    case Moment::ListIsBeingSaved:
      ASSERT_TRUE(events.wait_for("list.pd.tmp", IN_CREATE, 60s)) << read_file(folder_.log());
      break;
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_gone(pid); }, 20s));
  if (GetParam() == Moment::ListIsBeingSaved) {
    // The save flushes the temporary file to disk before its rename: on a
    // disk the kill lands inside it, on a memory file system (where the flush
    // costs nothing) mostly just after the rename, the moment list.pd first
    // appears. Either is a kill during the run's saves; which one it was is
    // recorded.
    const bool list_save_hit = fs::exists(game() / "list.pd.tmp");
    RecordProperty("killed_inside_the_save", list_save_hit ? "yes" : "no");
    std::cout << "killed " << (list_save_hit ? "inside" : "right after") << " the save of list.pd\n";
  }
  driver_.reset();

  // What the kill left: the partial files, the files in place (each with its
  // digest: a file is put in place only once it is right), and a version
  // file only beside every other file.
  const auto parts = partial_files(game());
  const auto at_kill = files_on_disk(game(), build_);
  EXPECT_EQ(at_kill.wrong, std::vector<std::string>{}) << "in place with wrong bytes";
  if (fs::exists(game() / "version.txt")) {
    EXPECT_TRUE(at_kill.whole()) << "version.txt was in place beside " << at_kill.problems();
  }
  const auto placed = [&](const std::string& name) {
    return std::find(at_kill.right.begin(), at_kill.right.end(), name) != at_kill.right.end();
  };
  switch (GetParam()) {
    case Moment::FileIsPartial:
      ASSERT_TRUE(parts.contains("data/big.pak"));
      ASSERT_GT(parts.at("data/big.pak"), 0u);
      ASSERT_LT(parts.at("data/big.pak"), 4u << 20);
      break;
    case Moment::FileCompleted:
      EXPECT_TRUE(placed("brenthaven.exe"));
      EXPECT_FALSE(at_kill.missing.empty()) << "other files were still to come";
      break;
    case Moment::VersionFileArrived:
      EXPECT_TRUE(placed("version.txt"));
      break;
    case Moment::ListIsBeingSaved:
      break;
  }
  files.clear_log();
  files.set_throttle(0);

  // Started again: the check, then the rest of the download.
  wd = start_session(wrapper.string());
  if (!wd) return;
  ASSERT_TRUE(page_when_loaded("return {state: document.readyState};"));
  auto second = checked_update_info(*wd, "the second start");
  ASSERT_TRUE(second);
  if ((*second)["update_state"] != 0) {
    ASSERT_TRUE(ask_for_download(*wd));
    ASSERT_TRUE(download_ends(*wd)) << read_file(folder_.log());
  }
  const auto at_end = files_on_disk(game(), build_);
  EXPECT_TRUE(at_end.whole()) << at_end.problems() << "\n" << read_file(folder_.log());
  EXPECT_TRUE(eventually([&] { return leftovers(game()).empty(); }, 20s))
      << testing::PrintToString(leftovers(game()));

  // A partial file was continued with one request from its size on; a file
  // in place was not fetched again. (Downloads always name a range; the
  // check asks for version.txt without one.)
  const auto entries = files.entries();
  auto downloads_of = [&](const std::string& name) {
    auto requests = files.requests_for(name);
    std::erase_if(requests, [](const fakes::FileRequest& r) { return !r.range; });
    return requests;
  };
  for (const auto& [name, kept] : parts) {
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.file_name == name; });
    ASSERT_NE(entry, entries.end()) << name;
    ASSERT_EQ(downloads_of(name).size(), 1u) << name;
    EXPECT_EQ(downloads_of(name).front().range, "bytes=" + std::to_string(kept) + "-") << name;
    ASSERT_TRUE(eventually([&] { return downloads_of(name).front().finished; }, 20s)) << name;
    EXPECT_EQ(downloads_of(name).front().bytes_sent, entry->file_size - kept) << name << ": only the rest";
  }
  for (const auto& e : entries) {
    if (placed(e.origin_name)) {
      EXPECT_EQ(downloads_of(e.file_name).size(), 0u) << e.origin_name << " fetched again";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledDownload,
                         testing::Values(Moment::FileIsPartial, Moment::FileCompleted, Moment::VersionFileArrived,
                                         Moment::ListIsBeingSaved),
                         moment_name);

}  // namespace
