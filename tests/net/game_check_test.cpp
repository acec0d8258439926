// The game check against the fake game file server: a fresh install, an
// installed game, changed files, the local list's part in it, broken answers
// and lists, names that leave the game folder, and the page's command.
#include "prelude.hpp"

#include "app/context.hpp"
#include "app/encryptor.hpp"
#include "app/program/router.hpp"
#include "app/program/start_options.hpp"
#include "app/report.hpp"
#include "app/service_addresses.hpp"
#include "app/translations.hpp"
#include "app/updater/check.hpp"
#include "app/updater/failure_words.hpp"
#include "app/updater/list_file.hpp"
#include "app/updater/state.hpp"
#include "app/updater/update_step.hpp"
#include "base/crypto.hpp"

#include "caching_proxy.hpp"
#include "game_services.hpp"
#include "support/recorded_disk_steps.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>

namespace hl = shell::headless;
using fakes::FakeGameFileServer;
using fakes::FileFault;
using fakes::GameBuild;
using fakes::GameFile;
using fakes::ListFault;
using testing_support::read_file;
using testing_support::file_infos_of;
using testing_support::game_dir;
using testing_support::game_services;
using testing_support::write_file;

namespace {

const bool kInWorkingFolder = (testing_support::working_folder(), true);
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(invoke_handler));

GameBuild build_v1() {
  GameBuild b;
  b.version = "1.0.0";
  b.files = {
      GameFile{"brenthaven.exe", std::string(3000, 'x')},
      GameFile{"data/base.pak", std::string(20000, 'b'), true},
      GameFile{"data/maps/hills.map", "hills v1"},
  };
  b.include_version_file();
  return b;
}

// The game folder as a finished download of `build` leaves it: the files, and
// the local list of what the server lists.
void install(const GameBuild& build, const std::vector<fakes::ListEntry>& listed) {
  fs::remove_all(game_dir());
  for (const auto& f : build.files) write_file(game_dir() / f.origin_name, f.content);
  ASSERT_TRUE(save_list_file(game_dir().string(), file_infos_of(listed)));
}

std::string record_text(std::uint64_t total, int state, const std::string& version) {
  auto v = parse_version(version).value();
  return R"({"total_size":)" + std::to_string(total) + R"(,"update_state":)" + std::to_string(state) +
         R"(,"game":"brenthaven","version":{"main":)" + std::to_string(v.main) + R"(,"sub":)" +
         std::to_string(v.sub) + R"(,"res_version":)" + std::to_string(v.res_version) + R"(},"state":0})";
}

// The entries the last check found to fetch, and its error (empty when it
// did not fail): the engine's text and the failure's key.
std::vector<FileInfo> g_to_fetch;
std::string g_check_error;
std::string g_check_kind;

// Runs one check and answers the payload of the event it sent, if any.
std::optional<std::string> check() {
  auto mark = SharedShell::recorder().mark();
  auto checked = rt::block_on(check_game_update());
  g_to_fetch = checked ? *checked : std::vector<FileInfo>{};
  g_check_error = checked ? "" : checked.error().text;
  g_check_kind = checked ? "" : std::string(failure_key(checked.error().kind));
  auto ev = SharedShell::recorder().wait_for_event("on_game_update_info", 200ms, mark);
  if (!ev) return std::nullopt;
  return ev->payload.get<std::string>();
}

// The keys of the "game_check_failed" events sent since `mark`; each one's
// error is the player's words of its key.
std::vector<std::string> check_failures_since(std::size_t mark) {
  std::vector<std::string> out;
  for (const auto& e : SharedShell::recorder().events("game_check_failed")) {
    if (e.seq < mark) continue;
    auto payload = nlohmann::json::parse(e.payload.get<std::string>());
    EXPECT_EQ(payload.size(), 2u) << payload.dump();
    const auto kind = payload.at("kind").get<std::string>();
    out.push_back(kind);
    const auto words = payload.at("error").get<std::string>();
    EXPECT_EQ(words, translate("updater." + kind)) << payload.dump();
    EXPECT_NE(words, "updater." + kind) << "the installed translations are in place";
  }
  return out;
}

// The file's inode: a file replaced whole (a temporary file renamed over it)
// gets another one.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

hl::Reply start_check_app_reply() {
  return hl::invoke_wait(SharedShell::get().handle(), "start_check_app", shell::Json::object(), {}, 60s);
}

// The program's start options with other check limits for one test, and its
// own again at the end.
struct CheckLimitsGiven {
  testing_support::GameServices& s;
  CheckLimitsGiven(testing_support::GameServices& services, FetchLimits limits) : s(services) {
    DownloadSettings settings;
    settings.check = limits;
    apply_start_options(s.options(settings));
  }
  ~CheckLimitsGiven() { apply_start_options(s.options()); }
};

// The events of that name sent since `mark`.
std::size_t events_since(std::size_t mark, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : SharedShell::recorder().events(name)) n += e.seq >= mark;
  return n;
}

std::vector<std::string> pending_names() {
  std::vector<std::string> out;
  for (const auto& f : g_to_fetch) out.push_back(f.origin_name);
  return out;
}

struct GameCheck : ::testing::Test {
  testing_support::GameServices& s = game_services();
  void SetUp() override {
    SharedShell::get();
    s.files.clear_faults();
    s.files.set_list_fault(ListFault::None);
    s.files.publish(build_v1());
    s.files.clear_log();
    set_game_base_url(s.files.base_url());
    fs::remove_all(game_dir());
    *UPDATE_INFO.lock() = AppUpdateInfo{};   // as before a launcher's first check: nothing asked for
  }
};

}  // namespace

TEST_F(GameCheck, AFreshInstallFetchesEverything) {
  auto sent = check();
  ASSERT_TRUE(sent);
  std::uint64_t total = 0;
  for (const auto& e : s.files.entries()) total += e.file_size;
  EXPECT_EQ(*sent, record_text(total, 1, "1.0.0"));
  EXPECT_EQ(get_update_info(), *sent);
  EXPECT_EQ(pending_names(),
            (std::vector<std::string>{"brenthaven.exe", "data/base.pak", "data/maps/hills.map", "version.txt"}));
  EXPECT_EQ(UPDATE_INFO.lock()->base_url, s.files.base_url());
  EXPECT_FALSE(fs::exists(game_dir())) << "a check never changes the game folder";

  // An empty remote list: still a full download, of nothing.
  s.files.set_list_json(R"({"files":[]})");
  EXPECT_EQ(check(), record_text(0, 1, "1.0.0"));
}

TEST_F(GameCheck, AnInstalledGameIsCheckedWithoutTheList) {
  install(build_v1(), s.files.entries());
  LogCapture log;
  EXPECT_EQ(check(), record_text(0, 0, "1.0.0"));
  EXPECT_EQ(s.files.request_count("version.txt"), 1u);
  EXPECT_EQ(s.files.request_count("list.z"), 0u) << "the quick check passed";
  EXPECT_EQ(log.matching("当前游戏版本号: Version { main: 1, sub: 0, res_version: 0 }, 无需更新").size(), 1u)
      << log.all();

  // The same version without a local list passes as well: nothing listed is missing.
  fs::remove(game_dir() / "list.pd");
  EXPECT_EQ(check(), record_text(0, 0, "1.0.0"));
  EXPECT_EQ(s.files.request_count("list.z"), 0u);

  // A listed file of the wrong size sends the check on to the full comparison.
  install(build_v1(), s.files.entries());
  write_file(game_dir() / "data/maps/hills.map", "hills v1, longer");
  EXPECT_EQ(check(), record_text(8, 2, "1.0.0"));
  EXPECT_EQ(s.files.request_count("list.z"), 1u);
  EXPECT_EQ(pending_names(), std::vector<std::string>{"data/maps/hills.map"});
}

TEST_F(GameCheck, TheQuickCheckOfALongListLooksAtEveryEntry) {
  // Long enough that its entries are looked at in several runs while the
  // local list is still being read.
  auto build = build_v1();
  for (int i = 0; i < 1400; ++i) build.files.push_back(GameFile{"data/many/" + std::to_string(i) + ".dat", std::to_string(i)});
  s.files.publish(build);
  install(build, s.files.entries());
  EXPECT_EQ(check(), record_text(0, 0, "1.0.0"));
  EXPECT_EQ(s.files.request_count("list.z"), 0u) << "the quick check passed";

  // A link to a file of the right size counts as the file (links are followed).
  fs::rename(game_dir() / "data/many/3.dat", game_dir() / "three");
  fs::create_symlink(game_dir() / "three", game_dir() / "data/many/3.dat");
  EXPECT_EQ(check(), record_text(0, 0, "1.0.0"));
  EXPECT_EQ(s.files.request_count("list.z"), 0u);

  // One entry anywhere in the list that is not there as listed sends the
  // check on to the full comparison: missing, another size, or a folder.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"data/many/1399.dat", [](const fs::path& p) { fs::remove(p); }},
      {"data/many/700.dat", [](const fs::path& p) { write_file(p, "seven hundred"); }},
      {"data/many/0.dat", [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
  };
  for (const auto& c : cases) {
    install(build, s.files.entries());
    s.files.clear_log();
    c.spoil(game_dir() / c.name);
    check();
    EXPECT_EQ(s.files.request_count("list.z"), 1u) << c.name;
    EXPECT_EQ(pending_names(), std::vector<std::string>{c.name});
    if (fs::is_directory(game_dir() / c.name)) fs::remove(game_dir() / c.name);
  }
}

TEST_F(GameCheck, ChangedFilesAreFetchedWithTheirTotal) {
  install(build_v1(), s.files.entries());
  auto v2 = build_v1();
  v2.version = "1.0.1";
  v2.files[2].content = "hills v2!";                            // changed: 9 bytes
  v2.files.push_back(GameFile{"data/maps/coast.map", "coast"});  // new: 5 bytes
  // A list without the download's size: its final size counts.
  v2.files.push_back(GameFile{"data/music.ogg", std::string(500, 'm'), false, {}, 0u});
  v2.include_version_file();                                     // "1.0.1": 5 bytes
  s.files.publish(v2);
  EXPECT_EQ(check(), record_text(9 + 5 + 500 + 5, 2, "1.0.1"));
  EXPECT_EQ(pending_names(), (std::vector<std::string>{"data/maps/hills.map", "data/maps/coast.map",
                                                       "data/music.ogg", "version.txt"}));
}

TEST_F(GameCheck, TheLocalListDecidesWhatIsHashed) {
  install(build_v1(), s.files.entries());
  s.files.set_version_text("1.0.1");   // the full comparison runs
  auto entries = file_infos_of(s.files.entries());

  // Unlisted but right on disk: hashed and found good.
  std::vector<FileInfo> listed(entries.begin(), entries.end());
  listed.erase(listed.begin());   // brenthaven.exe
  // Listed with another digest: fetched without being hashed, although the
  // file on disk is right.
  listed[1].md5 = std::string(32, '0');   // data/maps/hills.map
  ASSERT_TRUE(save_list_file(game_dir().string(), listed));
  check();
  EXPECT_EQ(pending_names(), std::vector<std::string>{"data/maps/hills.map"});

  // Unlisted and wrong on disk (same size): hashed and fetched.
  write_file(game_dir() / "brenthaven.exe", std::string(3000, 'y'));
  check();
  EXPECT_EQ(pending_names(), (std::vector<std::string>{"brenthaven.exe", "data/maps/hills.map"}));
}

// A file found good by hashing may have reached its place just before a
// kill: its bytes and then the folders that hold its name are flushed before
// a list names it, and one whose folder cannot be flushed is fetched.
TEST_F(GameCheck, AFileFoundGoodByHashingIsOnDiskWithItsFoldersBeforeAListNamesIt) {
  install(build_v1(), s.files.entries());
  s.files.set_version_text("1.0.1");   // the full comparison runs
  const std::string name = "data/maps/hills.map";
  std::vector<FileInfo> listed;
  for (const auto& e : file_infos_of(s.files.entries())) {
    if (e.origin_name != name) listed.push_back(e);
  }
  const auto top = game_dir().lexically_normal().string();
  const auto lists_it = [&] {
    auto list = read_list_file(game_dir().string());
    return list && std::any_of(list->begin(), list->end(), [&](const FileInfo& e) { return e.origin_name == name; });
  };
  {
    ASSERT_TRUE(save_list_file(game_dir().string(), listed));
    testing_support::RecordedDiskSteps steps;
    steps.before_step = [&](const std::string& step) { EXPECT_FALSE(lists_it()) << "listed before " << step; };
    check();
    EXPECT_TRUE(pending_names().empty());
    EXPECT_TRUE(lists_it()) << "the list completed";
    EXPECT_EQ(steps.steps(), (std::vector<std::string>{"flush file " + top + "/" + name, "flush folder " + top + "/data/maps",
                                                       "flush folder " + top + "/data", "flush folder " + top}));
  }
  {
    ASSERT_TRUE(save_list_file(game_dir().string(), listed));
    testing_support::RecordedDiskSteps steps;
    steps.fail_at = "flush folder " + top + "/data";
    check();
    EXPECT_EQ(pending_names(), std::vector<std::string>{name});
    EXPECT_FALSE(lists_it());
  }
}

TEST_F(GameCheck, ABrokenLocalListIsAnEmptyOne) {
  install(build_v1(), s.files.entries());
  s.files.set_version_text("1.0.1");
  LogCapture log;
  write_file(game_dir() / "list.pd", std::string(48, '\xa5'));
  EXPECT_EQ(check(), record_text(0, 0, "1.0.1")) << "every file was hashed and found good";
  EXPECT_EQ(log.matching("解密文件清单失败: ").size(), 1u) << log.all();

  // Neither is a list written under another key, nor one that is no file list.
  auto text = list_file_text(file_infos_of(s.files.entries()));
  auto foreign = aes_256_cbc_encrypt(*text, std::string(32, 'k'), std::string(16, 'i'));
  ASSERT_TRUE(foreign);
  write_file(game_dir() / "data/maps/hills.map", "hills v0");
  for (const std::string& stored : {*foreign, encrypt_bytes(R"({"files":{}})")}) {
    write_file(game_dir() / "list.pd", stored);
    check();
    EXPECT_EQ(pending_names(), std::vector<std::string>{"data/maps/hills.map"});
  }
}

TEST_F(GameCheck, OneFileListedTwiceIsComparedApartWithOneDigestAndRefusedWithTwo) {
  install(build_v1(), s.files.entries());
  s.files.set_version_text("1.0.1");   // the full comparison runs
  // The same digest under another download name: each entry is compared on its own.
  auto entries = s.files.entries();
  auto twin = entries[2];   // data/maps/hills.map
  twin.file_name = "data/maps/hills-old.map";
  entries.push_back(twin);
  s.files.set_list_json(FakeGameFileServer::list_json(entries));
  check();
  EXPECT_EQ(g_check_error, "");
  EXPECT_TRUE(g_to_fetch.empty());
  fs::remove(game_dir() / "data/maps/hills.map");
  check();
  ASSERT_EQ(g_to_fetch.size(), 2u);
  EXPECT_EQ(g_to_fetch[0].file_name, "data/maps/hills.map");
  EXPECT_EQ(g_to_fetch[1].file_name, "data/maps/hills-old.map");

  // Two digests for one file, also under names that lead to the same file:
  // one of them is always wrong, so the check fails and says which file.
  const auto previous = get_update_info();
  for (std::string name : {"data/maps/hills.map", "data\\maps\\hills.map", "data//maps/hills.map"}) {
    SCOPED_TRACE(name);
    auto listed = s.files.entries();
    auto other = listed[2];
    other.origin_name = name;
    other.file_name = "data/maps/hills-old.map";
    other.md5 = std::string(32, 'f');
    listed.push_back(other);
    s.files.set_list_json(FakeGameFileServer::list_json(listed));
    auto mark = SharedShell::recorder().mark();
    EXPECT_EQ(check(), std::nullopt) << "no record";
    EXPECT_EQ(g_check_error, "文件清单有重复的文件: " + name);
    EXPECT_EQ(check_failures_since(mark), std::vector<std::string>{"list_unreadable"});
    EXPECT_EQ(get_update_info(), previous);
  }
}

TEST_F(GameCheck, AVersionFileThatDoesNotParseIsFetchedAgainNotTakenFromTheList) {
  install(build_v1(), s.files.entries());
  // Zeros of the listed size, as a power cut leaves a file, and other bytes
  // that are no version: the local list still vouches for the listed file.
  for (const std::string& bytes : {std::string(5, '\0'), std::string("1.0.x")}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    write_file(game_dir() / "version.txt", bytes);
    s.files.clear_log();
    EXPECT_EQ(check(), record_text(5, 2, "1.0.0"));
    EXPECT_EQ(s.files.request_count("list.z"), 1u) << "no quick check";
    EXPECT_EQ(pending_names(), std::vector<std::string>{"version.txt"});
  }

  // A download puts it right, and the next check passes the quick check.
  UPDATE_INFO.lock()->update_requested = true;
  EXPECT_EQ(rt::block_on(run_update_downloader()), StepEnd::Downloaded);
  EXPECT_EQ(read_file(game_dir() / "version.txt"), "1.0.0");
  s.files.clear_log();
  EXPECT_EQ(check(), record_text(0, 0, "1.0.0"));
  EXPECT_EQ(s.files.request_count("list.z"), 0u);

  // A version file whose bytes are the listed ones is up to date although
  // they are no version (the server's version file says another thing).
  auto build = build_v1();
  build.files.back().content = "v-one";
  s.files.publish(build);
  install(build, s.files.entries());
  s.files.set_version_text("1.0.0");
  check();
  EXPECT_EQ(g_check_error, "");
  EXPECT_TRUE(pending_names().empty());
  s.files.publish(build_v1());
}

TEST_F(GameCheck, AFailedCheckKeepsThePreviousRecord) {
  check();
  const auto previous = get_update_info();
  struct Case {
    const char* label;
    std::function<void()> fault;
    std::string log_line;   // the engine's text, for the log
    const char* kind;       // the failure's key, with the player's words, for the page
  } cases[] = {
      {"version file 404", [&] { s.files.set_fault("version.txt", FileFault::status_code(404)); },
       "获取更新信息失败: 获取内容失败: 404 Not Found", "server_error"},
      {"version file 500", [&] { s.files.set_fault("version.txt", FileFault::status_code(500)); },
       "获取内容失败: 500 Internal Server Error", "server_error"},
      {"version with a line break", [&] { s.files.set_version_text("1.0.0\n"); }, "获取更新信息失败: invalid digit",
       "version_unreadable"},
      {"version 1..3", [&] { s.files.set_version_text("1..3"); }, "获取更新信息失败: cannot parse integer from empty",
       "version_unreadable"},
      {"version as HTML", [&] { s.files.set_fault("version.txt", FileFault::html()); }, "获取更新信息失败: ",
       "version_unreadable"},
      {"list 404", [&] { s.files.set_fault("list.z", FileFault::status_code(404)); },
       "获取更新信息失败: 获取文件清单失败: 404 Not Found", "server_error"},
      {"list not gzip", [&] { s.files.set_list_fault(ListFault::NotGzip); }, "获取更新信息失败: invalid gzip header",
       "list_unreadable"},
      {"list with a bad CRC", [&] { s.files.set_list_fault(ListFault::BadCrc); },
       "获取更新信息失败: invalid gzip trailer", "list_unreadable"},
      {"list cut off", [&] { s.files.set_list_fault(ListFault::Truncated); },
       "获取更新信息失败: unexpected end of gzip stream", "list_unreadable"},
      {"list not UTF-8", [&] { s.files.set_list_fault(ListFault::NotUtf8); },
       "获取更新信息失败: invalid utf-8 sequence at byte 9", "list_unreadable"},
      {"list without a key", [&] { s.files.set_list_fault(ListFault::MissingKey); }, "获取更新信息失败: ",
       "list_unreadable"},
      {"list with a key twice", [&] { s.files.set_list_fault(ListFault::DuplicateKey); }, "获取更新信息失败: ",
       "list_unreadable"},
      {"list with trailing data", [&] { s.files.set_list_fault(ListFault::TrailingData); }, "获取更新信息失败: ",
       "list_unreadable"},
      {"list as HTML", [&] { s.files.set_fault("list.z", FileFault::html()); }, "获取更新信息失败: invalid gzip header",
       "list_unreadable"},
      {"list connection closed", [&] { s.files.set_fault("list.z", FileFault::close_after(10)); },
       "获取更新信息失败: ", "connect"},
  };
  for (const auto& c : cases) {
    s.files.clear_faults();
    s.files.set_list_fault(ListFault::None);
    s.files.publish(build_v1());
    c.fault();
    LogCapture log;
    auto mark = SharedShell::recorder().mark();
    EXPECT_EQ(check(), std::nullopt) << c.label << ": no record";
    EXPECT_EQ(get_update_info(), previous) << c.label;
    EXPECT_EQ(log.matching(c.log_line).size(), 1u) << c.label << "\n" << log.all();
    // The failure is answered with the engine's text, which goes to the log;
    // the page is told its kind in the player's words.
    EXPECT_FALSE(g_check_error.empty()) << c.label;
    EXPECT_EQ(g_check_kind, c.kind) << c.label;
    EXPECT_EQ(check_failures_since(mark), std::vector<std::string>{c.kind}) << c.label;
    EXPECT_EQ(log.matching("获取更新信息失败: " + g_check_error).size(), 1u) << c.label;
  }
  // A list that the server does not have is also reported.
  EXPECT_TRUE(s.reports.wait_for_upload_containing("获取文件清单失败: 404 Not Found", 20s));
}

TEST_F(GameCheck, NamesThatLeaveTheGameFolderAreFetchedNeverTouched) {
  install(build_v1(), s.files.entries());
  // Right content and size beside the game folder, where "../escape.txt" points.
  write_file(game_dir().parent_path() / "escape.txt", "hostile\n");
  s.files.set_list_fault(ListFault::HostileNames);
  s.files.set_version_text("1.0.1");
  check();
  auto pending = pending_names();
  auto hostile = FakeGameFileServer::hostile_names();
  EXPECT_EQ(pending, hostile) << "each one a file to fetch; the good ones are up to date";
  EXPECT_EQ(read_file(game_dir().parent_path() / "escape.txt"), "hostile\n");
  fs::remove(game_dir().parent_path() / "escape.txt");
}

TEST_F(GameCheck, AStalledServerFailsTheCheckAsTooSlowAndAMissingOneAsUnreachable) {
  for (const char* name : {"version.txt", "list.z"}) {
    s.files.clear_faults();
    s.files.set_version_text("1.0.1");
    s.files.set_fault(name, FileFault::stall(1));
    auto result = rt::block_on(compare_file_lists(s.files.base_url(), game_dir().string(), FetchLimits{2s, 1s}));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, ErrorKind::TimedOut) << name;
  }
  s.files.set_fault("version.txt", FileFault::hang());
  auto result = rt::block_on(compare_file_lists(s.files.base_url(), game_dir().string(), FetchLimits{2s, 1s}));
  ASSERT_FALSE(result) << "no status line at all";
  EXPECT_EQ(result.error().kind, ErrorKind::TimedOut);
  // Nothing listens on the discard port.
  result = rt::block_on(compare_file_lists("http://127.0.0.1:9/PC", game_dir().string(), FetchLimits{2s, 1s}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Connect) << result.error().text;
}

TEST_F(GameCheck, AGameFolderThatIsAFileHasEverythingToFetch) {
  write_file(game_dir(), "not a folder");
  std::uint64_t total = 0;
  for (const auto& e : s.files.entries()) total += e.file_size;
  EXPECT_EQ(check(), record_text(total, 2, "1.0.0"));
  EXPECT_EQ(pending_names().size(), 4u);
  EXPECT_EQ(read_file(game_dir()), "not a folder");
  fs::remove(game_dir());
}

TEST_F(GameCheck, ALocalVersionWithALineBreakNeverMatches) {
  install(build_v1(), s.files.entries());
  write_file(game_dir() / "version.txt", "1.0.0\n");
  check();
  EXPECT_EQ(s.files.request_count("list.z"), 1u) << "the full comparison ran";
  EXPECT_EQ(pending_names(), std::vector<std::string>{"version.txt"});
}

TEST_F(GameCheck, ThePageCommandAnswersTheRecord) {
  install(build_v1(), s.files.entries());
  s.files.set_version_text("1.0.2");
  write_file(game_dir() / "brenthaven.exe", std::string(2999, 'x'));
  auto reply = shell::headless::invoke_wait(SharedShell::get().handle(), "start_check_app", shell::Json::object(), {},
                                            30s);
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(reply.value, record_text(3000, 2, "1.0.2"));

}

TEST_F(GameCheck, AFailedCheckIsAFailureForThePage) {
  // A record to keep: an update is pending.
  install(build_v1(), s.files.entries());
  write_file(game_dir() / "brenthaven.exe", std::string(2999, 'x'));
  ASSERT_TRUE(start_check_app_reply().ok);
  const auto previous = get_update_info();
  ASSERT_EQ(previous, record_text(3000, 2, "1.0.0"));

  // Small limits, so that a trickling list fails within seconds and a small
  // list is past the bound.
  FetchLimits limits;
  limits.low_speed_bytes = 200;
  limits.low_speed_window = 2s;
  limits.max_list_bytes = 100000;
  CheckLimitsGiven given(s, limits);
  const std::string padding(300000, ' ');
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::string error;   // the engine's text in the log: the whole, or its start when it ends with "..."
    ErrorKind kind;      // whose words the page gets
  } cases[] = {
      {"list cut off", [&] { s.files.set_list_fault(ListFault::Truncated); }, "unexpected end of gzip stream",
       ErrorKind::BadList},
      {"list not gzip", [&] { s.files.set_list_fault(ListFault::NotGzip); }, "invalid gzip header", ErrorKind::BadList},
      {"version file 500", [&] { s.files.set_fault("version.txt", FileFault::status_code(500)); },
       "获取内容失败: 500 Internal Server Error", ErrorKind::HttpStatus},
      {"list past the bound", [&] { s.files.set_list_json(R"({"files":[]})" + padding); },
       "获取文件清单失败: 文件清单超过 100000 字节", ErrorKind::BadList},
      {"list trickling", [&] { s.files.set_fault("list.z", FileFault::trickle(10)); },
       "the transfer is too slow: ...", ErrorKind::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.files.clear_faults();
    s.files.set_list_fault(ListFault::None);
    auto changed = build_v1();
    changed.version = "1.0.1";   // the whole list is compared
    changed.include_version_file();
    s.files.publish(changed);
    c.fault();
    auto mark = SharedShell::recorder().mark();
    LogCapture log;
    auto reply = start_check_app_reply();
    ASSERT_FALSE(reply.ok) << reply.value.dump();
    // The player reads the failure's words; the engine's text is in the log.
    EXPECT_EQ(reply.error(), failure_words(c.kind));
    std::string error = c.error;
    if (error.ends_with("...")) error.resize(error.size() - 3);
    EXPECT_EQ(log.matching("获取更新信息失败: " + error).size(), 1u) << log.all();
    EXPECT_EQ(check_failures_since(mark), std::vector<std::string>{std::string(failure_key(c.kind))});
    EXPECT_EQ(events_since(mark, "on_game_update_info"), 0u);
    EXPECT_EQ(get_update_info(), previous);
  }
  s.files.clear_faults();
  s.files.publish(build_v1());
}

TEST_F(GameCheck, ChecksThatOverlapShareOneAndALaterOneRunsAnew) {
  // The list comes slowly, so that the page's check starts while the first
  // one waits for it.
  s.files.set_fault("list.z", FileFault::trickle(100));
  auto first = std::async(std::launch::async, [] { return rt::block_on(check_game_update()); });
  ASSERT_TRUE(s.files.wait_for_requests("list.z", 1, 30s));
  LogCapture log;
  auto reply = start_check_app_reply();
  auto checked = first.get();
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ(checked->size(), 4u);
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(reply.value, get_update_info());
  EXPECT_EQ(s.files.request_count("version.txt"), 1u);
  EXPECT_EQ(s.files.request_count("list.z"), 1u) << "fetched and inflated once";
  EXPECT_EQ(log.matching("检查游戏更新 ").size(), 0u) << "the page's check waited for the first: " << log.all();
  EXPECT_EQ(log.matching("等待正在进行的游戏更新检查").size(), 1u);

  // A check asked for after it ended fetches again.
  s.files.clear_faults();
  check();
  EXPECT_EQ(s.files.request_count("version.txt"), 2u);
  EXPECT_EQ(s.files.request_count("list.z"), 2u);
}

// The player asks for the download while a check runs (the page's own, or
// a timer step's): the record that check stores keeps the request.
TEST_F(GameCheck, ADownloadAskedForDuringACheckStaysAskedFor) {
  check();
  ASSERT_NE(UPDATE_INFO.lock()->update_state, 0);
  s.files.set_fault("list.z", FileFault::trickle(100));
  auto running = std::async(std::launch::async, [] { return rt::block_on(check_game_update()); });
  ASSERT_TRUE(s.files.wait_for_requests("list.z", 2, 30s));
  start_update_app();
  auto checked = running.get();
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_TRUE(UPDATE_INFO.lock()->update_requested) << "the click was lost";
  s.files.clear_faults();
}

TEST_F(GameCheck, AWholeComparisonCompletesALocalListThatLacksEntriesOnce) {
  // A build without a version file: the local version never matches, so
  // every check compares the whole list.
  GameBuild build = build_v1();
  build.files.pop_back();   // the version file
  s.files.publish(build);
  install(build, s.files.entries());
  auto listed = file_infos_of(s.files.entries());
  auto lacking = listed;
  lacking.erase(lacking.begin() + 1);   // data/base.pak: hashed, found good
  ASSERT_TRUE(save_list_file(game_dir().string(), lacking));
  const auto list_pd = game_dir() / "list.pd";
  auto before = inode_of(list_pd);

  EXPECT_EQ(check(), record_text(0, 0, "1.0.0"));
  EXPECT_EQ(read_list_file(game_dir().string()).value(), listed) << "the list completed in remote order";
  auto completed = inode_of(list_pd);
  EXPECT_NE(completed, before);

  // Nothing is hashed now: the list is not written again.
  EXPECT_EQ(check(), record_text(0, 0, "1.0.0"));
  EXPECT_EQ(s.files.request_count("list.z"), 2u) << "both checks compared the whole list";
  EXPECT_EQ(inode_of(list_pd), completed);

  // A file the list lacks that is not in place leaves the list as it is.
  ASSERT_TRUE(save_list_file(game_dir().string(), lacking));
  before = inode_of(list_pd);
  write_file(game_dir() / "data/base.pak", "broken");
  check();
  EXPECT_EQ(pending_names(), std::vector<std::string>{"data/base.pak"});
  EXPECT_EQ(inode_of(list_pd), before);
  s.files.publish(build_v1());
}

TEST_F(GameCheck, AFileListBeyondTheBoundIsRefusedBeforeItIsRead) {
  // A small list inflating past the bound, and a download past it that is
  // not even a gzip stream: both refused with the same text, and reported.
  std::string padding(300000, ' ');
  struct Case {
    const char* what;
    std::function<void()> serve;
  } cases[] = {
      {"inflates past the bound", [&] { s.files.set_list_json(R"({"files":[]})" + padding); }},
      {"is sent past the bound", [&] { s.files.set_list_bytes(padding + padding); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.files.publish(build_v1());
    c.serve();
    LogCapture log;
    FetchLimits limits;
    limits.max_list_bytes = 100000;
    auto result = rt::block_on(compare_file_lists(s.files.base_url(), game_dir().string(), limits));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::BadList);
    EXPECT_EQ(result.error().text, "获取文件清单失败: 文件清单超过 100000 字节");
    EXPECT_EQ(log.matching("获取文件清单失败: 文件清单超过 100000 字节").size(), 1u) << log.all();
  }
  s.files.publish(build_v1());
}

// A caching proxy between the launcher and the server (one that keeps an
// answer for a while by its age, as a proxy's default rule does): the check
// has it ask the server, so that a new build is seen at once.
TEST_F(GameCheck, ACachingProxyOnTheWayAsksTheServerForTheCheck) {
  fakes::FakeCachingProxy proxy;
  FetchLimits limits;
  limits.proxy = platform::http::Proxy::explicit_url(proxy.url());
  CheckLimitsGiven given(s, limits);
  install(build_v1(), s.files.entries());
  EXPECT_EQ(check(), record_text(0, 0, "1.0.0"));

  auto v2 = build_v1();
  v2.version = "1.0.1";
  v2.files[2].content = "hills v2!";
  v2.include_version_file();
  s.files.publish(v2);
  // What the proxy keeps is the old build's: a request that does not ask it
  // to go to the server gets that.
  httplib::Client through(s.files.base_url().substr(0, s.files.base_url().find("/PC")));
  through.set_proxy("127.0.0.1", std::stoi(proxy.url().substr(proxy.url().rfind(':') + 1)));
  auto stale = through.Get("/PC/Win64/version.txt");
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->body, "1.0.0");

  EXPECT_EQ(check(), record_text(9 + 5, 2, "1.0.1"));
  EXPECT_EQ(pending_names(), (std::vector<std::string>{"data/maps/hills.map", "version.txt"}));
  auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 4u) << "version.txt, the stale look, version.txt and list.z";
  for (std::size_t i : {0u, 2u, 3u}) {
    EXPECT_FALSE(asked[i].from_cache) << asked[i].address;
    EXPECT_EQ(asked[i].cache_control, "no-cache") << asked[i].address;
    EXPECT_EQ(asked[i].pragma, "no-cache") << asked[i].address;
  }
  EXPECT_TRUE(asked[1].from_cache);
  EXPECT_TRUE(asked[3].address.ends_with("/list.z"));
}

// A server that compresses every answer whatever it is asked (list.z, a
// gzip stream already, comes compressed twice): the check reads the files
// themselves.
TEST_F(GameCheck, ACompressingServerIsReadForTheFilesThemselves) {
  s.files.set_compress_all(true);
  auto sent = check();
  s.files.set_compress_all(false);
  ASSERT_TRUE(sent) << g_check_error;
  std::uint64_t total = 0;
  for (const auto& e : s.files.entries()) total += e.file_size;
  EXPECT_EQ(*sent, record_text(total, 1, "1.0.0"));
  EXPECT_EQ(pending_names().size(), 4u);
  for (const auto& r : s.files.requests()) {
    EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.name;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << r.name;
  }
  EXPECT_EQ(s.files.request_count("list.z"), 1u);
}
