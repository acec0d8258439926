// The update step against the fake game file server with the game folder in a
// temporary working folder: what a step does for each state of the update
// record, a whole download with its events and the saved local list, the
// groups and the shared connections, and failures that keep the request.
#include "prelude.hpp"

#include "app/context.hpp"
#include "app/program/start_options.hpp"
#include "app/report.hpp"
#include "app/service_addresses.hpp"
#include "app/updater/check.hpp"
#include "app/updater/failure_words.hpp"
#include "app/updater/list_file.hpp"
#include "app/updater/state.hpp"
#include "app/updater/update_step.hpp"
#include "base/crypto.hpp"

#include "game_services.hpp"

#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <future>
#include <map>
#include <set>

using fakes::FakeGameFileServer;
using fakes::FileFault;
using fakes::GameBuild;
using fakes::GameFile;
using testing_support::read_file;
using testing_support::write_file;
using testing_support::file_info_of;
using testing_support::game_dir;
using testing_support::game_services;

namespace {

const bool kInWorkingFolder = (testing_support::working_folder(), true);
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell());

GameBuild numbered_build(std::size_t n, std::size_t size = 1000) {
  GameBuild b;
  b.version = "2.0.0";
  for (std::size_t i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/f%03zu.bin", i);
    std::string content(size, static_cast<char>('a' + i % 26));
    content += name;
    b.files.push_back(GameFile{name, content});
  }
  return b;
}

std::vector<std::string> origin_names(const std::vector<FileInfo>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.origin_name);
  return out;
}

// The game folder as the page names it.
std::string shown_game_dir() { return fs::absolute(game_dir()).lexically_normal().string(); }

// The last download_errors payload, its keys in their order.
nlohmann::ordered_json last_download_errors() {
  auto errors = SharedShell::recorder().events("download_errors");
  if (errors.empty()) return nullptr;
  return nlohmann::ordered_json::parse(errors.back().payload.get<std::string>());
}

// The payload of a run in which `count` files failed, the player reading the
// failure of `kind` first.
nlohmann::ordered_json download_errors(std::size_t count, ErrorKind kind) {
  return {{"failed_count", count},
          {"kind", failure_key(kind)},
          {"error", download_failure_words(count, kind, shown_game_dir())}};
}

// A tmpfs of its own at `at` (made when missing), unmounted when it goes;
// `mounted` is false where the process may not mount.
struct SmallDisk {
  fs::path at;
  bool mounted = false;
  std::string why;
  SmallDisk(fs::path where, const std::string& options) : at(std::move(where)) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted) why = std::strerror(errno);
  }
  bool remount(unsigned long flags, const std::string& options) {
    return ::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV | flags, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// How many requests each file got, by name.
std::map<std::string, std::size_t> requests_per_file(const FakeGameFileServer& server) {
  std::map<std::string, std::size_t> out;
  for (const auto& r : server.requests()) ++out[r.name];
  return out;
}

std::vector<nlohmann::json> events_since(std::size_t mark, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& e : SharedShell::recorder().events(name)) {
    if (e.seq >= mark) out.push_back(nlohmann::json::parse(e.payload.get<std::string>()));
  }
  return out;
}

struct UpdateStep : ::testing::Test {
  testing_support::GameServices& s = game_services();
  void SetUp() override {
    SharedShell::get();
    s.files.clear_faults();
    s.files.set_throttle(0);
    s.files.clear_log();
    set_game_base_url(s.files.base_url());
    fs::remove_all(game_dir());
    DOWNLOAD_STATE = 0;
    *UPDATE_INFO.lock() = AppUpdateInfo{};   // as before a launcher's first check: nothing asked for
  }
  // A check, then the player's request, as the page's download button gives it.
  void check_and_request() {
    (void)rt::block_on(check_game_update());
    s.files.clear_log();
    UPDATE_INFO.lock()->update_requested = true;
  }
  StepEnd step() { return rt::block_on(run_update_downloader()); }
  std::vector<FileInfo> saved_list() { return read_list_file(game_dir().string()).value(); }
};

}  // namespace

TEST_F(UpdateStep, AFreshInstallIsDownloadedTheRecordClearedAndTheListSaved) {
  auto build = numbered_build(5, 300000);
  build.files.push_back(GameFile{"data/packed.pak", std::string(200000, 'p'), true});
  build.include_version_file();
  s.files.publish(build);
  check_and_request();
  ASSERT_EQ(UPDATE_INFO.lock()->update_state, 1);
  auto mark = SharedShell::recorder().mark();
  step();

  for (const auto& f : build.files) EXPECT_EQ(read_file(game_dir() / f.origin_name), f.content) << f.origin_name;
  for (const auto& e : fs::recursive_directory_iterator(game_dir())) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
    EXPECT_NE(e.path().extension(), ".tag") << e.path();
    EXPECT_NE(e.path().extension(), ".gz") << e.path();
  }
  std::vector<FileInfo> remote;
  for (const auto& e : s.files.entries()) remote.push_back(file_info_of(e));
  EXPECT_EQ(saved_list(), remote) << "one group: the downloaded entries in order";

  auto progress = events_since(mark, "update_downloader");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front()["downloaded"], 0);
  EXPECT_EQ(progress.front()["complete"], false);
  EXPECT_EQ(progress.front()["total_size"], UPDATE_INFO.lock()->total_size);
  EXPECT_EQ(progress.back()["complete"], true);
  EXPECT_EQ(progress.back()["downloaded"], progress.back()["total_size"]);
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i]["complete"], false);
  auto record = SharedShell::recorder().wait_for_event("on_game_update_info", 1s, mark);
  ASSERT_TRUE(record);
  EXPECT_EQ(nlohmann::json::parse(record->payload.get<std::string>())["update_state"], 0);
  EXPECT_GT(record->seq, SharedShell::recorder().events("update_downloader").back().seq) << "the record comes last";
  EXPECT_TRUE(events_since(mark, "download_errors").empty());
  {
    auto info = UPDATE_INFO.lock();
    EXPECT_EQ(info->update_state, 0);
    EXPECT_FALSE(info->update_requested);
  }

  // The next check finds the game complete without the file list.
  s.files.clear_log();
  rt::block_on(check_game_update());
  EXPECT_EQ(UPDATE_INFO.lock()->update_state, 0);
  EXPECT_EQ(s.files.request_count("list.z"), 0u);
}

TEST_F(UpdateStep, NinetySixFilesMakeOneTaskAndNinetySevenMakeEightSharingTheirConnections) {
  s.files.set_throttle(200000);
  for (std::size_t n : {96u, 97u}) {
    SCOPED_TRACE(n);
    fs::remove_all(game_dir());
    s.files.publish(numbered_build(n));
    check_and_request();
    step();
    ASSERT_EQ(UPDATE_INFO.lock()->update_state, 0);
    auto requests = s.files.requests();
    // Every file once, the version file and the list once more for the step's comparison.
    EXPECT_EQ(requests.size(), n + 2);
    std::set<int> connections;
    std::size_t most = 0;
    for (const auto& r : requests) {
      if (r.name.rfind("data/", 0) != 0) continue;
      connections.insert(r.connection);
      most = std::max(most, r.in_flight);
    }
    if (n == 96) {
      EXPECT_EQ(connections.size(), 1u) << "one task: every file after the other on one connection";
    } else {
      EXPECT_GE(most, 3u) << "the groups run at the same time";
      EXPECT_GE(connections.size(), 2u);
      // Eight groups keep about eight connections; on a busy machine one may be
      // replaced by a new one, but never one per file.
      EXPECT_LE(connections.size(), 16u) << "connections are reused, not one per file";
    }
    // Joined from the last group to the first: group 7's entries come first.
    auto saved = origin_names(saved_list());
    std::vector<std::string> want;
    auto groups = n == 96 ? 1u : 8u;
    for (std::size_t g = groups; g-- > 0;) {
      for (std::size_t i = g; i < n; i += groups) want.push_back(s.files.entries()[i].origin_name);
    }
    EXPECT_EQ(saved, want);
  }
}

TEST_F(UpdateStep, FailuresAreCountedTheGoodFilesSavedAndTheRequestKept) {
  auto build = numbered_build(100, 10);
  s.files.publish(build);
  check_and_request();
  const auto record = get_update_info();
  auto bad1 = s.files.entries()[3], bad2 = s.files.entries()[50];
  s.files.set_fault(bad1.file_name, FileFault::status_code(404));
  s.files.set_fault(bad2.file_name, FileFault::wrong_bytes());
  LogCapture log;
  auto mark = SharedShell::recorder().mark();
  step();

  // Two failures as often: the page reads the one met first, in the player's words.
  auto errors = last_download_errors();
  ASSERT_FALSE(errors.is_null());
  const auto kind = errors["kind"] == "server_error" ? ErrorKind::HttpStatus : ErrorKind::DigestMismatch;
  EXPECT_EQ(errors, download_errors(2, kind));
  for (const auto& p : events_since(mark, "update_downloader")) EXPECT_EQ(p["complete"], false);
  EXPECT_TRUE(events_since(mark, "on_game_update_info").empty());
  {
    auto info = UPDATE_INFO.lock();
    EXPECT_EQ(info->update_state, 1);
    EXPECT_TRUE(info->update_requested);
  }
  EXPECT_EQ(get_update_info(), record) << "the check's record stands as it was";
  auto saved = origin_names(saved_list());
  EXPECT_EQ(saved.size(), 98u);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), bad1.origin_name), 0);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), bad2.origin_name), 0);
  EXPECT_EQ(log.matching("文件 " + bad1.origin_name + " 下载失败: 获取内容失败: 404 Not Found").size(), 1u) << log.all();
  EXPECT_EQ(log.matching("文件 " + bad2.origin_name + " 下载失败: 文件 MD5 校验失败").size(), 1u);
  EXPECT_EQ(log.matching("下载文件失败: 部分文件下载失败，共 2 个文件").size(), 1u);

  // The next step compares again and fetches only what is still missing.
  s.files.clear_faults();
  s.files.clear_log();
  step();
  EXPECT_EQ(UPDATE_INFO.lock()->update_state, 0);
  EXPECT_EQ(s.files.requests().size(), 2u + 2u);
  EXPECT_EQ(saved_list().size(), 100u);
}

TEST_F(UpdateStep, HostileNamesAreCountedAndNothingIsWrittenOutsideTheGameFolder) {
  s.files.publish(numbered_build(3));
  s.files.set_list_fault(fakes::ListFault::HostileNames);
  check_and_request();
  fs::create_directories(game_dir().parent_path());
  auto outside_before = std::distance(fs::directory_iterator(game_dir().parent_path().parent_path()), {});
  step();
  s.files.set_list_fault(fakes::ListFault::None);

  EXPECT_EQ(last_download_errors(), download_errors(FakeGameFileServer::hostile_names().size(), ErrorKind::BadList));
  EXPECT_EQ(std::distance(fs::directory_iterator(game_dir().parent_path().parent_path()), {}), outside_before);
  std::set<std::string> in_games;
  for (const auto& e : fs::recursive_directory_iterator(game_dir().parent_path())) {
    if (!e.is_directory()) in_games.insert(fs::relative(e.path(), game_dir()).string());
  }
  EXPECT_EQ(in_games, (std::set<std::string>{"data/f000.bin", "data/f001.bin", "data/f002.bin", "list.pd"}));
  for (const auto& r : s.files.requests()) EXPECT_TRUE(r.name.rfind("data/f", 0) == 0 || r.name == "version.txt" ||
                                                       r.name == "list.z")
      << r.name;
}

TEST_F(UpdateStep, WhatEachStateOfTheRecordMakesTheStepDo) {
  s.files.publish(numbered_build(2));

  // Something to fetch but no request: nothing at all.
  rt::block_on(check_game_update());
  ASSERT_EQ(UPDATE_INFO.lock()->update_state, 1);
  s.files.clear_log();
  auto mark = SharedShell::recorder().mark();
  {
    LogCapture log;
    step();
    EXPECT_TRUE(log.lines().empty()) << log.all();
  }
  EXPECT_TRUE(s.files.requests().empty());
  auto all = SharedShell::recorder().events();
  EXPECT_TRUE(all.empty() || all.back().seq < mark) << "no event";

  // Nothing pending: the step is a check.
  UPDATE_INFO.lock()->update_state = 0;
  step();
  EXPECT_TRUE(SharedShell::recorder().wait_for_event("on_game_update_info", 1s, mark));
  EXPECT_EQ(UPDATE_INFO.lock()->update_state, 1) << "the check found the game missing";
  EXPECT_FALSE(fs::exists(game_dir())) << "a check downloads nothing";

  // Requested, but the second comparison finds the files in place (no list.pd
  // yet): nothing is fetched, the list is saved, no event, the record stays.
  for (const auto& f : numbered_build(2).files) write_file(game_dir() / f.origin_name, f.content);
  UPDATE_INFO.lock()->update_requested = true;
  s.files.clear_log();
  mark = SharedShell::recorder().mark();
  {
    LogCapture log;
    EXPECT_EQ(step(), StepEnd::NothingToFetch);
    EXPECT_EQ(log.matching("没有需要下载的文件 2").size(), 1u) << log.all();
  }
  EXPECT_EQ(saved_list().size(), 2u);
  EXPECT_TRUE(events_since(mark, "update_downloader").empty());
  EXPECT_TRUE(events_since(mark, "on_game_update_info").empty());
  EXPECT_EQ(UPDATE_INFO.lock()->update_state, 1);

  // The next step finds the same: the list says so already and is not
  // written again (a file replaced whole gets another inode).
  auto inode = [&] {
    struct stat st {};
    return ::stat((game_dir() / "list.pd").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto saved_once = inode();
  EXPECT_EQ(step(), StepEnd::NothingToFetch);
  EXPECT_EQ(inode(), saved_once);
  EXPECT_EQ(saved_list().size(), 2u);
}

TEST_F(UpdateStep, AGameFolderThatCannotBeMadeIsReportedOnceAndEveryFileFails) {
  s.files.publish(numbered_build(2));
  check_and_request();
  auto games = game_dir().parent_path();
  fs::remove_all(games);
  write_file(games, "a file where the games folder should be");
  LogCapture log;
  step();
  fs::remove(games);
  EXPECT_EQ(log.matching("无法创建游戏目录: " + game_dir().string()).size(), 1u) << log.all();
  EXPECT_EQ(last_download_errors(), download_errors(2, ErrorKind::Write));
  EXPECT_TRUE(UPDATE_INFO.lock()->update_requested);
}

TEST_F(UpdateStep, TheVersionFileComesLastAndAFailedFileIsFetchedByTheNextStepAlone) {
  // Eight groups, the version file listed first, in the middle or last: a
  // file that fails keeps the version file out, and the next step fetches
  // that file and the version file, nothing else.
  using Place = GameBuild::Place;
  for (auto place : {Place::First, Place::Middle, Place::Last}) {
    SCOPED_TRACE(static_cast<int>(place));
    fs::remove_all(game_dir());
    auto build = numbered_build(120);
    build.include_version_file(place);
    s.files.publish(build);
    const auto failing = s.files.entries()[7].file_name;
    ASSERT_NE(failing, "version.txt");
    check_and_request();
    s.files.set_fault(failing, FileFault::status_code(404));
    auto mark = SharedShell::recorder().mark();
    step();

    ASSERT_EQ(events_since(mark, "download_errors").size(), 1u);
    EXPECT_EQ(last_download_errors(), download_errors(1, ErrorKind::HttpStatus));
    EXPECT_FALSE(fs::exists(game_dir() / "version.txt")) << "the version file waits for every other file";
    EXPECT_EQ(s.files.request_count("version.txt"), 1u) << "asked for by the comparison only";
    auto saved = origin_names(saved_list());
    EXPECT_EQ(saved.size(), 119u);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), "version.txt"), 0);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), failing), 0);

    // No check says there is nothing to do.
    {
      LogCapture log;
      auto to_fetch = rt::block_on(check_game_update()).value();
      EXPECT_TRUE(log.matching("无需更新").empty()) << log.all();
      EXPECT_EQ(UPDATE_INFO.lock()->update_state, 2);
      auto pending = origin_names(to_fetch);
      EXPECT_EQ(std::set<std::string>(pending.begin(), pending.end()), (std::set<std::string>{failing, "version.txt"}));
    }

    // The file is there again: the retry fetches it and the version file alone.
    s.files.clear_faults();
    s.files.clear_log();
    UPDATE_INFO.lock()->update_requested = true;
    step();
    std::set<std::string> fetched;
    for (const auto& r : s.files.requests()) fetched.insert(r.name);
    EXPECT_EQ(fetched, (std::set<std::string>{"version.txt", "list.z", failing}));
    EXPECT_EQ(s.files.request_count("version.txt"), 2u);
    EXPECT_EQ(UPDATE_INFO.lock()->update_state, 0);
    EXPECT_EQ(read_file(game_dir() / "version.txt"), build.version);
    EXPECT_EQ(saved_list().size(), 121u);
    LogCapture log;
    rt::block_on(check_game_update());
    EXPECT_EQ(log.matching("无需更新").size(), 1u) << log.all();
  }
}

TEST_F(UpdateStep, AnUpdateWithAFailureKeepsTheOldVersionAndTheListNamesOnlyWhatIsInPlace) {
  auto v1 = numbered_build(10);
  v1.version = "1.0.0";
  v1.include_version_file();
  s.files.publish(v1);
  check_and_request();
  step();
  ASSERT_EQ(read_file(game_dir() / "version.txt"), "1.0.0");
  const auto before = saved_list();

  // Version 2 changes four files; one of them cannot be had.
  auto v2 = v1;
  v2.version = "2.0.0";
  for (std::size_t i : {1u, 2u, 3u, 4u}) v2.files[i].content += " v2";
  v2.include_version_file();
  s.files.publish(v2);
  check_and_request();
  ASSERT_EQ(UPDATE_INFO.lock()->update_state, 2);
  const auto failing = v2.files[3].origin_name;
  s.files.set_fault(failing, FileFault::wrong_bytes());
  step();
  EXPECT_EQ(read_file(game_dir() / "version.txt"), "1.0.0") << "the old version stays until the update is whole";
  EXPECT_EQ(read_file(game_dir() / failing), v1.files[3].content);
  std::map<std::string, FileInfo> saved;
  for (const auto& e : saved_list()) saved[e.origin_name] = e;
  std::map<std::string, FileInfo> old;
  for (const auto& e : before) old[e.origin_name] = e;
  // The changed files that arrived are named with their new digests; the one
  // that failed and the version file, whose old entries describe another
  // content than the new list's, are not named (a file of the right size is
  // then hashed, not taken on the list's word); the unchanged ones stay.
  EXPECT_EQ(saved.count(failing), 0u);
  EXPECT_EQ(saved.count("version.txt"), 0u);
  EXPECT_NE(saved.at(v2.files[1].origin_name), old.at(v2.files[1].origin_name));
  EXPECT_EQ(saved.at(v2.files[1].origin_name).md5, md5_hex(v2.files[1].content));
  EXPECT_EQ(saved.at(v2.files[5].origin_name), old.at(v2.files[5].origin_name));
  EXPECT_EQ(saved.size(), 10u - 1u);

  s.files.clear_faults();
  s.files.clear_log();
  step();
  EXPECT_EQ(UPDATE_INFO.lock()->update_state, 0);
  EXPECT_EQ(read_file(game_dir() / "version.txt"), "2.0.0");
  EXPECT_EQ(read_file(game_dir() / failing), v2.files[3].content);
  std::set<std::string> fetched;
  for (const auto& r : s.files.requests()) fetched.insert(r.name);
  EXPECT_EQ(fetched, (std::set<std::string>{"version.txt", "list.z", failing}));
}

TEST_F(UpdateStep, TheLocalListFollowsTheRunNamingOnlyFilesInPlace) {
  auto build = numbered_build(6);
  build.files.push_back(GameFile{"data/zz_big.bin", std::string(3u << 20, 'z')});
  build.include_version_file();
  s.files.publish(build);
  check_and_request();
  s.files.set_throttle(1u << 20);
  auto running = std::async(std::launch::async, [this] { step(); });
  const auto big_part = game_dir() / "data/zz_big.bin.part";
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(big_part, ec) > 0 && !ec;
      },
      60s));
  // Held on the big file: the small ones are in place and named, within the
  // gathering time, while the run goes on; the big one and the version file
  // are not.
  DOWNLOAD_STATE = 1;
  std::vector<std::string> names;
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        auto list = read_list_file(game_dir().string());
        names = list ? origin_names(*list) : std::vector<std::string>{};
        return names.size() == 6u;
      },
      30s))
      << names.size();
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  for (const auto& n : names) EXPECT_EQ(n.rfind("data/f", 0), 0u) << n;
  DOWNLOAD_STATE = 0;
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(UPDATE_INFO.lock()->update_state, 0);
  EXPECT_EQ(saved_list().size(), 8u);
}

TEST_F(UpdateStep, AFileListThatCannotBeReadByTheStepIsToldToThePageAsAFailedCheck) {
  s.files.publish(numbered_build(3));
  check_and_request();
  const auto record = get_update_info();
  s.files.set_list_fault(fakes::ListFault::BadCrc);
  LogCapture log;
  auto mark = SharedShell::recorder().mark();
  EXPECT_EQ(step(), StepEnd::Failed);
  s.files.set_list_fault(fakes::ListFault::None);
  EXPECT_EQ(log.matching("获取更新信息失败: invalid gzip trailer").size(), 1u) << log.all();
  // The page waits for the download it asked for: it is told that the list
  // could not be read, not that a file failed, in the player's words.
  auto failed = events_since(mark, "game_check_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (nlohmann::json{{"error", failure_words(ErrorKind::BadList)}, {"kind", "list_unreadable"}}));
  EXPECT_TRUE(events_since(mark, "download_errors").empty());
  EXPECT_TRUE(events_since(mark, "update_downloader").empty());
  EXPECT_FALSE(fs::exists(game_dir() / "list.pd")) << "nothing is saved";
  EXPECT_TRUE(UPDATE_INFO.lock()->update_requested);
  EXPECT_EQ(get_update_info(), record);
}

TEST_F(UpdateStep, TheStepComparesTheWholeListAndNeverSavesLessThanIsInPlace) {
  auto build = numbered_build(5);
  build.include_version_file();
  s.files.publish(build);
  check_and_request();
  step();
  ASSERT_EQ(saved_list().size(), 6u);

  // A missing file is found; it is back when the download starts, so that the
  // version file and every listed file are in place again.
  const auto file = game_dir() / "data/f002.bin";
  const auto content = read_file(file);
  fs::remove(file);
  check_and_request();
  ASSERT_EQ(UPDATE_INFO.lock()->update_state, 2);
  write_file(file, content);
  LogCapture log;
  step();
  EXPECT_EQ(log.matching("没有需要下载的文件 6").size(), 1u) << log.all();
  EXPECT_EQ(s.files.request_count("list.z"), 1u) << "the whole list was compared";
  EXPECT_EQ(saved_list().size(), 6u) << "the saved list still names every file";
}

TEST_F(UpdateStep, TheStartOptionsDownloadSettingsReachTheRunAndTheCheck) {
  struct Restore {
    ~Restore() { apply_start_options(testing_support::start_options()); }
  } restore;
  auto give = [&](DownloadSettings settings) {
    auto options = testing_support::start_options();
    options.download = settings;
    apply_start_options(std::move(options));
    set_game_base_url(s.files.base_url());   // the options start the addresses over
  };
  DownloadSettings settings;
  settings.retries = {.retries = 1, .base_wait = 20ms};
  give(settings);
  s.files.publish(numbered_build(3));
  check_and_request();
  const auto failing = s.files.entries()[1].file_name;
  s.files.set_fault(failing, FileFault::status_code(404));
  {
    LogCapture log;
    step();
    // Each attempt asks twice (from the partial file's end, then the whole
    // file): the first attempt and the one retry.
    EXPECT_EQ(s.files.request_count(failing), 4u);
    EXPECT_EQ(log.matching("失败(1/1), 20ms 后重试").size(), 1u) << log.all();
  }

  // The check's fetch limits: a list larger than the settings allow fails it.
  settings.check.max_list_bytes = 16;
  give(settings);
  LogCapture log;
  EXPECT_FALSE(rt::block_on(check_game_update()));
  EXPECT_EQ(log.matching("获取更新信息失败").size(), 1u) << log.all();
}

TEST_F(UpdateStep, AFullDiskStopsTheRunAtItsFirstFailureAndThePageNamesTheFolder) {
  // 120 files of 300 kB in eight groups, onto a disk with room for a few.
  auto build = numbered_build(120, 300000);
  build.include_version_file();
  s.files.publish(build);
  SmallDisk disk(game_dir(), "size=3m");
  if (!disk.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk.why;
  check_and_request();
  auto mark = SharedShell::recorder().mark();
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(step(), StepEnd::Failed);
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("a full disk: download_errors %lld ms after the run began\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // The page is told that the disk is full, naming the game folder.
  ASSERT_EQ(events_since(mark, "download_errors").size(), 1u);
  auto errors = last_download_errors();
  const auto failed = errors["failed_count"].get<std::size_t>();
  EXPECT_GE(failed, 1u);
  EXPECT_EQ(errors, download_errors(failed, ErrorKind::NoSpace));
  EXPECT_NE(errors["error"].get<std::string>().find(shown_game_dir()), std::string::npos);
  EXPECT_FALSE(log.matching("No space left on device").empty()) << "the engine's words go to the log";
  // No file is tried twice, and the groups start no file after the stop.
  std::size_t asked = 0;
  for (const auto& [name, count] : requests_per_file(s.files)) {
    if (name.rfind("data/", 0) != 0) continue;
    EXPECT_EQ(count, 1u) << name;
    ++asked;
  }
  EXPECT_LT(asked, 60u) << "the run stopped fetching";
  EXPECT_EQ(s.files.request_count("version.txt"), 1u) << "the version file is not fetched";
  EXPECT_TRUE(UPDATE_INFO.lock()->update_requested) << "the main task's retries go on";

  // What was placed stays; each partial file stays to be continued.
  std::set<std::string> whole;
  std::map<std::string, std::uintmax_t> partial;
  for (const auto& f : build.files) {
    std::error_code ec;
    if (read_file(game_dir() / f.origin_name) == f.content) whole.insert(f.origin_name);
    auto size = fs::file_size(game_dir() / (f.origin_name + ".part"), ec);
    if (!ec && size > 0) partial[f.origin_name] = size;
  }
  EXPECT_FALSE(whole.empty());

  // Room again: the next run fetches only what is missing, continuing the
  // partial files.
  ASSERT_TRUE(disk.remount(0, "size=64m")) << std::strerror(errno);
  s.files.clear_log();
  EXPECT_EQ(step(), StepEnd::Downloaded);
  EXPECT_EQ(UPDATE_INFO.lock()->update_state, 0);
  for (const auto& f : build.files) EXPECT_EQ(read_file(game_dir() / f.origin_name), f.content) << f.origin_name;
  for (const auto& name : whole) EXPECT_EQ(s.files.request_count(name), 0u) << name << " was in place";
  for (const auto& [name, size] : partial) {
    auto requests = s.files.requests_for(name);
    ASSERT_FALSE(requests.empty()) << name;
    EXPECT_EQ(requests.front().range, "bytes=" + std::to_string(size) + "-") << name;
  }
}

TEST_F(UpdateStep, AReadOnlyFolderStopsTheRunAtItsFirstWriteAndThePageNamesTheGameFolder) {
  // The game folder itself (list.pd cannot be saved: no file is asked for),
  // and a folder inside it (each file's partial file cannot be made).
  struct Case {
    const char* what;
    fs::path mounted_at;
    std::size_t most_asked;
  } cases[] = {
      {"the game folder", game_dir(), 0},
      {"a folder inside it", game_dir() / "data", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game_dir());
    auto build = numbered_build(120, 300000);
    s.files.publish(build);
    SmallDisk disk(c.mounted_at, "size=64m");
    if (!disk.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk.why;
    ASSERT_TRUE(disk.remount(MS_RDONLY, "")) << std::strerror(errno);
    check_and_request();
    auto mark = SharedShell::recorder().mark();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(step(), StepEnd::Failed);
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("a read-only folder (%s): download_errors %lld ms after the run began\n", c.what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    ASSERT_EQ(events_since(mark, "download_errors").size(), 1u);
    auto errors = last_download_errors();
    const auto failed = errors["failed_count"].get<std::size_t>();
    EXPECT_GE(failed, 1u);
    EXPECT_EQ(errors, download_errors(failed, ErrorKind::AccessDenied));
    std::size_t asked = 0;
    for (const auto& [name, count] : requests_per_file(s.files)) {
      if (name.rfind("data/", 0) != 0) continue;
      EXPECT_EQ(count, 1u) << name;
      ++asked;
    }
    EXPECT_LE(asked, c.most_asked) << "the groups start no file after the stop";

    // Writable again: the next run recovers.
    ASSERT_TRUE(disk.remount(0, "")) << std::strerror(errno);
    EXPECT_EQ(step(), StepEnd::Downloaded);
    EXPECT_EQ(UPDATE_INFO.lock()->update_state, 0);
    for (const auto& f : build.files) EXPECT_EQ(read_file(game_dir() / f.origin_name), f.content) << f.origin_name;
  }
}
