// The group download task against the fake game file server, into a real game
// folder: resume, the answers to ranged requests, retries, digests, gzip
// entries, pause, hostile names and write failures.
#include "prelude.hpp"

#include "app/updater/downloader.hpp"

#include "base/crypto.hpp"
#include "game_services.hpp"

#include <sys/resource.h>

#include <csignal>
#include <future>
#include <random>
#include <thread>

using fakes::FileFault;
using fakes::GameBuild;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Registered during static initialisation because GoogleTest wants its environments added before
// the tests run; GoogleTest then owns and deletes the object. The progress tests read their events
// from the recorder that this shared shell holds.
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell());

// Keeps the low byte of each draw. The standard fixes the output of mt19937, so the same size and
// seed give the same bytes everywhere, and a test can build its expected content again instead of
// keeping it. A longer string with the same seed begins with the shorter one, so use another seed
// where two contents must differ. Such bytes hardly compress, which is why the gzip tests add runs
// of one letter.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// GoogleTest builds a new fixture for each test, so the server, the folder, the counters and the
// settings start fresh. The shell's recorder does not: it is shared, and tests that read events
// take a mark first. A usual test publishes files, prepares faults and leftovers on disk, calls
// run, then compares the result, the disk and the server's request log.
struct DownloaderTest : ::testing::Test {
  fakes::FakeGameFileServer server;
  TempFolder root;
  std::shared_ptr<DownloadProgress> progress = std::make_shared<DownloadProgress>(0);
  // Held by pointer and handed to the task, so a test adjusts limits and retries here before it
  // starts a run. No proxy is used, so a proxy set in the environment cannot come between the task
  // and the local server.
  std::shared_ptr<DownloadSettings> settings = [] {
    auto c = std::make_shared<DownloadSettings>();
    c->proxy = platform::http::Proxy::none();
    return c;
  }();
  // The page's pause, as the download's pause source reads it.
  std::shared_ptr<rt::Switch> page_paused = std::make_shared<rt::Switch>(false);
  // Built from page_paused, so it has to be declared after it: members are initialised in the
  // order of declaration. A test flips the switch from its own thread while the download runs in
  // another.
  PauseSource pause_source{page_paused};

  // Names the folder without making it; a run has to create it. It lies two levels below the root,
  // so a name that climbs out, such as "../x", would end at Games/x and still show up in
  // files_below_root.
  fs::path game() const { return root.path() / "Games" / "brenthaven"; }
  std::string file(const std::string& name) const { return read_file(game() / name); }

  // Publishes the files and answers their list entries, in order.
  std::vector<FileInfo> publish(std::vector<fakes::GameFile> files) {
    GameBuild b;
    b.files = std::move(files);
    server.publish(b);
    std::vector<FileInfo> out;
    // The entries are read back from the server's list rather than built from the arguments, so
    // they carry the names and sizes it serves. A gzip file given as data/maps/a.map comes back
    // with file_name data/maps/a.map.gz and flag 1.
    for (const auto& e : server.entries()) out.push_back(testing_support::file_info_of(e));
    return out;
  }
  FileInfo entry(const std::string& name) {
    for (const auto& e : server.entries()) {
      if (e.origin_name == name) return testing_support::file_info_of(e);
    }
    throw std::runtime_error("no entry " + name);
  }

  // Not a coroutine itself: it hands back the task, which the caller must run or await. Groups
  // exclude each other on a path when they are given the same locks; without an argument each call
  // gets its own. The progress and settings pointers are taken at the call, so replacing one later
  // does not reach a task already made.
  rt::Task<GroupResult> group(std::vector<FileInfo> entries, std::shared_ptr<PathLocks> locks = nullptr) {
    return download_group_task(game().string(), server.base_url(), std::move(entries), progress, settings,
                               locks ? std::move(locks) : std::make_shared<PathLocks>(), pause_source);
  }
  // Blocks the calling thread until the whole group is finished. Tests that must pause, change the
  // speed or watch in the middle therefore call it through std::async.
  GroupResult run(std::vector<FileInfo> entries) { return rt::block_on(group(std::move(entries))); }

  // One element per request in the order of the server's log, with "(none)" for a request that had
  // no Range header. Comparing the whole vector thus checks the number of requests as well as
  // their ranges.
  std::vector<std::string> ranges_for(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_for(name)) out.push_back(r.range.value_or("(none)"));
    return out;
  }
  // Every file below the game folder's parent, as paths relative to it.
  std::vector<std::string> files_below_root() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), root.path()).string());
    }
    // Directory iteration has no defined order, so the paths are sorted to be compared with a
    // literal list. Such a comparison also catches leftovers that nobody thought to name.
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::vector<std::string> names_of(const std::vector<FileInfo>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.origin_name);
  return out;
}

}  // namespace

// Covers the plain path from list to disk in one run: a body of 3 MiB, a nested gzip file, a name
// with non-ASCII characters and a space, and one with percent signs. The listing at the end is
// complete, so a forgotten temporary file fails the test.
TEST_F(DownloaderTest, DownloadsPlainNestedAndGzipFilesAndLeavesNothingElse) {
  const auto big = bytes_of(3 << 20, 1);
  // The run of one letter packs well and the random tail does not, so the packed and the plain
  // size differ clearly and mixing them up would show in the progress figure.
  const auto map = std::string(70000, 'm') + bytes_of(1000, 2);
  auto entries = publish(
      {{"game.exe", big}, {"data/maps/a.map", map, true}, {"中文/说明 1.txt", "hello"}, {"%2e%2e/pct.bin", "pct"}});
  ASSERT_EQ(entries[1].file_name, "data/maps/a.map.gz");
  ASSERT_EQ(entries[1].flag, 1);

  auto result = run(entries);
  EXPECT_TRUE(result.failed.empty()) << result.failed[0].second.text;
  EXPECT_EQ(result.downloaded, entries);
  EXPECT_EQ(file("game.exe"), big);
  EXPECT_EQ(file("data/maps/a.map"), map);
  EXPECT_EQ(file("中文/说明 1.txt"), "hello");
  EXPECT_EQ(file("%2e%2e/pct.bin"), "pct");
  EXPECT_EQ(files_below_root(), (std::vector<std::string>{"Games/brenthaven/%2e%2e/pct.bin",
                                                           "Games/brenthaven/data/maps/a.map",
                                                           "Games/brenthaven/game.exe",
                                                           "Games/brenthaven/中文/说明 1.txt"}))
      << "no .part, no compressed download, no temporary file";
  EXPECT_EQ(ranges_for("game.exe"), (std::vector<std::string>{"bytes=0-"}));
  // A percent sign is a character of the name: the server is asked for that
  // name, not for one a level up.
  EXPECT_EQ(server.request_count("%2e%2e/pct.bin"), 1u);
  // Progress counts bytes as transferred, so the gzip entry adds its packed file_size and not the
  // size of the inflated map. The 5 and 3 are the lengths of "hello" and "pct".
  EXPECT_EQ(progress->downloaded.load(), big.size() + entries[1].file_size + 5 + 3);
}

// Breaks four transfers, two by a closed connection and two by silence, and expects each to go on
// from the byte it had reached. The ranges prove it: a drop after 300000 bytes must be followed by
// a request for "bytes=300000-", so nothing received is lost or asked for twice.
TEST_F(DownloaderTest, ResumesWhereTheConnectionDroppedAndAfterAStall) {
  LogCapture log;
  const auto content = bytes_of(1 << 20, 3);
  // Small files too, whose bodies are held in memory until their transfer
  // ends: what arrived before the break is kept for the next attempt.
  const auto small = bytes_of(100000, 4);
  auto entries = publish(
      {{"drop.bin", content}, {"stall.bin", content}, {"small-drop.bin", small}, {"small-stall.bin", small}});
  server.set_fault("drop.bin", FileFault::close_after(300000, 1));
  server.set_fault("stall.bin", FileFault::stall(200000, 1));
  server.set_fault("small-drop.bin", FileFault::close_after(40000, 1));
  server.set_fault("small-stall.bin", FileFault::stall(30000, 1));
  // Set well below the time a test should wait: the two stalled files are noticed by this limit
  // alone, since their connections stay open.
  settings->stall_timeout = 1s;

  auto result = run(entries);
  ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text;
  EXPECT_EQ(file("drop.bin"), content);
  EXPECT_EQ(file("stall.bin"), content);
  EXPECT_EQ(file("small-drop.bin"), small);
  EXPECT_EQ(file("small-stall.bin"), small);
  EXPECT_EQ(ranges_for("drop.bin"), (std::vector<std::string>{"bytes=0-", "bytes=300000-"}));
  EXPECT_EQ(ranges_for("stall.bin"), (std::vector<std::string>{"bytes=0-", "bytes=200000-"}));
  EXPECT_EQ(ranges_for("small-drop.bin"), (std::vector<std::string>{"bytes=0-", "bytes=40000-"}));
  EXPECT_EQ(ranges_for("small-stall.bin"), (std::vector<std::string>{"bytes=0-", "bytes=30000-"}));
  // Each resume names the file it continues.
  for (const char* name : {"drop.bin", "small-drop.bin"}) {
    // The first request has nothing on disk to continue, so it carries no If-Range. The second
    // sends the ETag of the first answer, which lets the server send the whole file if it has
    // changed meanwhile.
    auto asked = server.requests_for(name);
    EXPECT_EQ(asked[0].header("If-Range"), std::nullopt) << name;
    EXPECT_EQ(asked[1].header("If-Range"), server.etag(name)) << name;
  }
  // Four files fail once each, giving four first-retry lines; two of those failures are stalls,
  // hence the two matches below.
  EXPECT_EQ(log.matching("失败(1/3), 500ms 后重试: ").size(), 4u) << log.all();
  EXPECT_EQ(log.matching("stalled").size(), 2u) << log.all();
  for (const char* name : {"drop.bin", "small-drop.bin"}) EXPECT_FALSE(fs::exists(game() / (std::string(name) + ".part")));
}

// Each row gives what is on disk, how the server misbehaves and the exact requests that must
// follow. In each case the file ends up right and no entry fails; what differs is whether a second
// request, a notice or a retry was needed. A second request without Range belongs to the same
// attempt, so those rows expect no retry line.
TEST_F(DownloaderTest, AnswersToRangedRequests) {
  const auto content = bytes_of(5000, 4);
  struct Case {
    const char* what;
    // Written to f.bin.part before the run; nullopt leaves no such file. The overlong case holds
    // 5000 + 4 bytes, so the task asks for "bytes=5004-", which lies past the end and is answered
    // with 416, then asks again without a range.
    std::optional<std::string> partial;        // left from an earlier attempt
    std::optional<FileFault> fault;
    // An empty list means that no request may be sent: a partial file of the full size is checked
    // by its digest and put in place directly.
    std::vector<std::string> want_ranges;
    bool info_line;                            // "the server does not resume"
    // Set for the last row. Its partial file has the right size of 5000 bytes but another seed, so
    // the digest fails before any request, the file is dropped, and the retry sends the one
    // request from 0.
    bool retried = false;                      // a first attempt failed
  } cases[] = {
      {"no partial file", std::nullopt, std::nullopt, {"bytes=0-"}, false},
      {"a good partial file is continued", content.substr(0, 1000), std::nullopt, {"bytes=1000-"}, false},
      {"a server that ignores Range", content.substr(0, 1000), FileFault::ignore_range(), {"bytes=1000-"}, true},
      {"416 for a partial file longer than the file", content + "tail", std::nullopt, {"bytes=5004-", "(none)"}, false},
      {"a 206 from another start", content.substr(0, 1000), FileFault::wrong_range_start(0), {"bytes=1000-", "(none)"},
       false},
      {"a 206 from another start, no partial file", std::nullopt, FileFault::wrong_range_start(10),
       {"bytes=0-", "(none)"}, false},
      {"a 200 to a request from 0 is asked again", std::nullopt, FileFault::ignore_range(), {"bytes=0-", "(none)"},
       false},
      {"a partial file that holds the whole file is placed with no request", content, std::nullopt, {}, false},
      {"a partial file of the file's size with other bytes is dropped and fetched", bytes_of(5000, 5), std::nullopt,
       {"bytes=0-"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The rows share one fixture. The finished file, the faults and the request log of the row
    // before are cleared, or ranges_for would return requests of earlier rows too.
    fs::remove_all(game());
    auto entries = publish({{"f.bin", content}});
    server.clear_faults();
    server.clear_log();
    if (c.partial) write_file(game() / "f.bin.part", *c.partial);
    if (c.fault) server.set_fault("f.bin", *c.fault);
    auto result = run(entries);
    ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text;
    EXPECT_EQ(file("f.bin"), content);
    EXPECT_EQ(ranges_for("f.bin"), c.want_ranges);
    EXPECT_EQ(log.matching("服务器不支持断点续传，重新下载中").size(), c.info_line ? 1u : 0u);
    EXPECT_EQ(log.matching("重试").size(), c.retried ? 1u : 0u) << log.all();
    EXPECT_EQ(log.matching("文件 MD5 校验失败，预期").size(), c.retried ? 1u : 0u) << log.all();
  }
}

// Two files with the same content, one spoiled in its first answer and one in each answer. It pins
// down the retry count, the growing waits, the log lines and the rule that the digest is checked
// before the file in place is touched.
TEST_F(DownloaderTest, WrongBytesAreRetriedAndAGoodFileIsNeverReplacedByABadOne) {
  LogCapture log;
  const auto content = bytes_of(200000, 5);
  auto entries = publish({{"once.bin", content}, {"always.bin", content}});
  write_file(game() / "always.bin", "the old good file");
  server.set_fault("once.bin", FileFault::wrong_bytes_once());
  server.set_fault("always.bin", FileFault::wrong_bytes());

  auto result = run(entries);
  EXPECT_EQ(names_of(result.downloaded), (std::vector<std::string>{"once.bin"}));
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].first.origin_name, "always.bin");
  EXPECT_EQ(result.failed[0].second.text, "文件 MD5 校验失败");
  EXPECT_EQ(file("once.bin"), content);
  EXPECT_EQ(file("always.bin"), "the old good file");
  EXPECT_FALSE(fs::exists(game() / "always.bin.part"));
  // The first attempt and three retries, with waits of 500, 1000 and 2000 ms between them. The
  // other file needs one retry, hence two requests.
  EXPECT_EQ(server.request_count("always.bin"), 4u);
  EXPECT_EQ(server.request_count("once.bin"), 2u);
  auto url = server.url("always.bin");
  for (const char* retry : {"失败(1/3), 500ms 后重试: 文件 MD5 校验失败", "失败(2/3), 1000ms 后重试: 文件 MD5 校验失败",
                            "失败(3/3), 2000ms 后重试: 文件 MD5 校验失败"}) {
    EXPECT_EQ(log.matching("下载 " + url + " " + retry).size(), 1u) << retry << "\n" << log.all();
  }
  // Five mismatches: four from always.bin and one from once.bin. Both files share their content,
  // so one expected digest matches the lines of both.
  EXPECT_EQ(log.matching("[ERROR] 文件 MD5 校验失败，预期: " + md5_hex(content) + ", 实际: ").size(), 5u) << "reported each time";
}

// The overlong partial file leads to a 416, and the request without a range that follows gets an
// HTML page with status 503. That page must reach neither the partial file nor the finished one,
// and the error must name the status.
TEST_F(DownloaderTest, AnErrorPageToTheRequestWithoutRangeIsNeverWritten) {
  const auto content = bytes_of(4000, 6);
  auto entries = publish({{"f.bin", content}});
  write_file(game() / "f.bin", "old good");
  write_file(game() / "f.bin.part", content + "more than the file");   // answered with 416
  server.set_fault("f.bin", FileFault::no_range_html_503());

  auto result = run(entries);
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].second.text, "获取内容失败: 503 Service Unavailable");
  EXPECT_EQ(file("f.bin"), "old good");
  EXPECT_EQ(file("f.bin.part"), content + "more than the file");
  // The 4000 bytes of the file and the 18 of the added text make 4018. The partial file survives
  // each failure, so all four attempts repeat the same pair of requests, eight in total.
  EXPECT_EQ(ranges_for("f.bin"), (std::vector<std::string>{"bytes=4018-", "(none)", "bytes=4018-", "(none)",
                                                            "bytes=4018-", "(none)", "bytes=4018-", "(none)"}));
}

// A gzip entry has two names, one for the packed download and one for the inflated file, and they
// may be equal. The inflated bytes go to a temporary file and replace the old one after the
// checks, so equal names do no harm and a broken stream leaves the old file as it was.
TEST_F(DownloaderTest, GzipEntriesAreInflatedBesideTheirFileAndCheckedBeforeTheyReplaceIt) {
  const auto plain = bytes_of(100000, 7) + std::string(100000, 'z');
  const auto gz = fakes::gzip_bytes(plain);
  auto entries = publish({{"normal.dat", plain, true}});
  // The same name for the download and the file, as a list may give it.
  auto broken = gz;
  // A gzip stream ends with four CRC bytes and four length bytes, so the sixth byte from the end
  // is the third of the CRC. The data itself still inflates completely; the check at the very end
  // is what fails.
  broken[broken.size() - 6] ^= 0x01;   // the CRC in the trailer
  server.set_file("same.dat", gz);
  server.set_file("bad.dat", broken);
  server.set_file("bad.map.gz", broken);
  // The digest and the second size are those of the inflated content, the first size is that of
  // the packed download, and flag 1 marks the entry as gzip.
  entries.push_back(FileInfo{"same.dat", "same.dat", md5_hex(plain), gz.size(), plain.size(), 1});
  entries.push_back(FileInfo{"bad.dat", "bad.dat", md5_hex(plain), broken.size(), plain.size(), 1});
  entries.push_back(FileInfo{"bad.map.gz", "bad.map", md5_hex(plain), broken.size(), plain.size(), 1});
  write_file(game() / "same.dat", "old same");
  write_file(game() / "bad.dat", "old bad");

  auto result = run(entries);
  EXPECT_EQ(names_of(result.downloaded), (std::vector<std::string>{"normal.dat", "same.dat"}));
  ASSERT_EQ(result.failed.size(), 2u);
  EXPECT_EQ(result.failed[0].first.origin_name, "bad.dat");
  EXPECT_EQ(result.failed[1].first.origin_name, "bad.map");
  EXPECT_EQ(file("normal.dat"), plain);
  EXPECT_EQ(file("same.dat"), plain);
  EXPECT_EQ(file("bad.dat"), "old bad") << "a stream that fails its check replaces nothing";
  EXPECT_EQ(files_below_root(), (std::vector<std::string>{"Games/brenthaven/bad.dat", "Games/brenthaven/normal.dat",
                                                           "Games/brenthaven/same.dat"}))
      << "no compressed download (bad.map.gz) and no part of an inflated file stays";
}

// Both names of an entry are taken from the list, so each bad name is tried once as the download's
// name and once as the file's. The eight names cover climbing up, absolute and drive paths,
// backslashes, a control character, the empty name and the folder itself.
TEST_F(DownloaderTest, HostileNamesFailWithoutTouchingTheDiskOrTheServer) {
  auto entries = publish({{"good.txt", "fine"}});
  const auto good = entries[0];
  for (std::string name : std::vector<std::string>{"../x", "/abs", "a\\..\\b", "", "a/../../x", "C:/x", "n\x01l", "."}) {
    entries.push_back(FileInfo{name, "ok.txt", md5_hex("x"), 1, 1, 0});
    entries.push_back(FileInfo{"ok.txt", name, md5_hex("x"), 1, 1, 0});
  }
  write_file(root.path() / "x", "outside");
  auto result = run(entries);
  EXPECT_EQ(result.downloaded, std::vector<FileInfo>{good});
  // Eight names in two positions give 16 failures beside the one good entry, 17 entries in all.
  // The good file must still arrive.
  EXPECT_EQ(result.failed.size(), entries.size() - 1);
  for (const auto& [e, error] : result.failed) {
    EXPECT_NE(error.text.find("文件名不安全"), std::string::npos) << error.text;
    EXPECT_EQ(error.kind, ErrorKind::BadList) << "the list is at fault";
  }
  EXPECT_EQ(files_below_root(), (std::vector<std::string>{"Games/brenthaven/good.txt", "x"}));
  EXPECT_EQ(read_file(root.path() / "x"), "outside");
  // The single request is the one for good.txt: a bad entry is refused before anything is sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A listed size of 0 is settled without a request. With the digest of empty content the file is
// made empty, replacing what was there and creating its folder if needed; with another digest the
// entry is neither downloaded nor failed.
TEST_F(DownloaderTest, EmptyFiles) {
  auto entries = publish({{"a.txt", "a"}});
  entries.push_back(FileInfo{"empty.txt", "sub/empty.txt", md5_hex(""), 0, 0, 0});
  entries.push_back(FileInfo{"odd.txt", "odd.txt", md5_hex("not empty"), 0, 0, 0});
  write_file(game() / "sub" / "empty.txt", "was not empty");
  auto result = run(entries);
  EXPECT_EQ(names_of(result.downloaded), (std::vector<std::string>{"a.txt", "sub/empty.txt"}));
  EXPECT_TRUE(result.failed.empty());
  EXPECT_EQ(file("sub/empty.txt"), "");
  EXPECT_FALSE(fs::exists(game() / "odd.txt")) << "an entry of size 0 with another digest is skipped";
  // The request for a.txt. Neither entry of size 0 asks the server for anything.
  EXPECT_EQ(server.requests().size(), 1u);
}

// At 300000 bytes a second the body of 600000 takes about two seconds, long enough to pause in the
// middle. While paused, the counter, the size of the partial file and the events must all stand
// still; afterwards the same request has to finish the file.
TEST_F(DownloaderTest, PauseStopsTheReadsAndSendsNothingUntilResumed) {
  const auto content = bytes_of(600000, 8);
  auto entries = publish({{"slow.bin", content}});
  server.set_throttle(300000);
  auto& rec = SharedShell::recorder();
  auto done = std::async(std::launch::async, [&] { return run(entries); });
  // Waits until bytes have arrived, so that the pause meets a running body and not the time before
  // the request.
  ASSERT_TRUE(eventually([&] { return progress->downloaded.load() > 100000; }, 30s));
  page_paused->set(true);
  std::this_thread::sleep_for(300ms);   // the piece at hand is handled
  auto got = progress->downloaded.load();
  auto part = fs::file_size(game() / "slow.bin.part");
  auto mark = rec.mark();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(progress->downloaded.load(), got);
  EXPECT_EQ(fs::file_size(game() / "slow.bin.part"), part);
  EXPECT_TRUE(rec.events("update_downloader").empty() || rec.events("update_downloader").back().seq < mark)
      << "no progress while paused";
  // A zero wait tells whether the run is over without blocking: the timeout means the download is
  // still held by the pause.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  page_paused->set(false);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text;
  EXPECT_EQ(file("slow.bin"), content);
  EXPECT_EQ(server.request_count("slow.bin"), 1u) << "the same request and connection went on";
}

// A server closes a connection whose client has stopped reading: the failure
// surfaces once the player resumes, and it costs no attempt.
TEST_F(DownloaderTest, AConnectionClosedDuringAPauseCostsNoAttempt) {
  LogCapture log;
  const auto content = bytes_of(900000, 32);
  auto entries = publish({{"paused.bin", content}});
  server.set_fault("paused.bin", FileFault::close_when_idle(300000, 800ms, 1));
  // The strictest setting for this test: if the broken connection were counted as a failed
  // attempt, nothing would be left to fetch the rest and the entry would fail.
  settings->retries.retries = 0;   // one attempt: a failure that counts fails the file
  auto done = std::async(std::launch::async, [&] { return run(entries); });
  ASSERT_TRUE(eventually([&] { return progress->downloaded.load() > 150000; }, 30s));
  page_paused->set(true);
  ASSERT_TRUE(eventually(
      [&] {
        auto asked = server.requests_for("paused.bin");
        return !asked.empty() && asked[0].finished;
      },
      30s))
      << "the server closed the paused connection";
  page_paused->set(false);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto result = done.get();
  ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text << "\n" << log.all();
  EXPECT_EQ(file("paused.bin"), content);
  auto asked = server.requests_for("paused.bin");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_LT(asked[0].bytes_sent, content.size());
  ASSERT_TRUE(asked[1].range && asked[1].range->starts_with("bytes=")) << "continued from the partial file";
  // Skipping the six characters of "bytes=" leaves the start offset, and stoull stops at the dash:
  // "bytes=250000-" would give 250000. It has to exceed the 150000 bytes already seen before the
  // pause.
  EXPECT_GT(std::stoull(asked[1].range->substr(6)), 150000u) << *asked[1].range;
  EXPECT_TRUE(log.matching("后重试").empty()) << log.all();
  EXPECT_EQ(log.matching("下载 " + server.url("paused.bin") + " 暂停时连接中断, 继续下载: ").size(), 1u) << log.all();
  // The bytes before and after the break add up to exactly one file, so continuing counted nothing
  // twice.
  EXPECT_EQ(progress->downloaded.load(), content.size());
}

// Every attempt of a file that stays wrong fetches it whole again: the strip
// counts its bytes once, so its figure never passes the total nor goes back.
TEST_F(DownloaderTest, AFileFetchedAgainCountsItsBytesOnce) {
  const auto wrong = bytes_of(400000, 33);
  const auto good = bytes_of(100000, 34);
  auto entries = publish({{"wrong.bin", wrong}, {"good.bin", good}});
  server.set_fault("wrong.bin", FileFault::wrong_bytes());
  server.set_throttle(1000000);   // paced reports while the attempts go on
  // Keeps the three waits between the four attempts short, as they are not what is measured here.
  settings->retries.base_wait = 50ms;
  // The fixture's counter has a total of 0, against which the comparison with total_size below
  // would fail at the first byte. Here the total is 400000 + 100000.
  progress = std::make_shared<DownloadProgress>(wrong.size() + good.size());
  auto& rec = SharedShell::recorder();
  auto mark = rec.mark();
  auto result = run(entries);
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(server.request_count("wrong.bin"), 4u);
  // The server sends about 1700000 bytes, four times 400000 and once 100000, yet the figure ends
  // at 500000. The file that failed for good counts as well, so the figure still reaches its
  // total.
  EXPECT_EQ(progress->downloaded.load(), wrong.size() + good.size());
  std::uint64_t last = 0;
  std::size_t seen = 0;
  for (const auto& e : rec.events("update_downloader")) {
    if (e.seq < mark) continue;
    // The payload is a JSON string that itself holds a JSON text, so the string is taken out first
    // and then parsed.
    auto record = nlohmann::json::parse(e.payload.get<std::string>());
    auto downloaded = record["downloaded"].get<std::uint64_t>();
    EXPECT_LE(downloaded, record["total_size"].get<std::uint64_t>()) << record.dump();
    EXPECT_GE(downloaded, last) << record.dump();
    last = downloaded;
    ++seen;
  }
  EXPECT_GE(seen, 2u) << "paced reports and the good file's";
}

// Checks how often progress is sent, not just its figures: a 900000-byte file at 250000 bytes a
// second for the timed reports, and a ten-byte file whose report can come only from its end.
TEST_F(DownloaderTest, ProgressIsPacedToAboutOnceASecondAndOncePerFile) {
  auto entries = publish({{"a.bin", bytes_of(900000, 9)}, {"b.bin", bytes_of(10, 10)}});
  server.set_throttle(250000);
  auto& rec = SharedShell::recorder();
  auto mark = rec.mark();
  auto result = run(entries);
  ASSERT_TRUE(result.failed.empty());
  std::vector<nlohmann::json> seen;
  for (const auto& e : rec.events("update_downloader")) {
    if (e.seq >= mark) seen.push_back(nlohmann::json::parse(e.payload.get<std::string>()));
  }
  // About 3.6 s of bytes: 3 or 4 paced reports, then one per finished file.
  ASSERT_GE(seen.size(), 4u);
  ASSERT_LE(seen.size(), 7u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i]["downloaded"], seen[i - 1]["downloaded"]);
  }
  // Leaves out the last two reports, which mark the ends of the files and may cover a very short
  // time. The timed ones should show roughly 250 KB/s; the wide bounds allow for a busy machine.
  for (std::size_t i = 0; i + 2 < seen.size(); ++i) {
    EXPECT_GT(seen[i]["speed_kbs"].get<int>(), 100) << i;
    EXPECT_LT(seen[i]["speed_kbs"].get<int>(), 400) << i;
  }
  EXPECT_EQ(seen.back()["downloaded"], 900010);
  // The second file's request goes out once the first file's body is in, so
  // its bytes may already count when the first file's end is reported.
  EXPECT_GE(seen[seen.size() - 2]["downloaded"], 900000) << "the first file's end";
}

// Two groups run at once with the same entry and the same locks. The throttle stretches each
// transfer to about half a second, so without the lock the two requests would overlap.
TEST_F(DownloaderTest, TwoEntriesWithTheSamePathNeverWriteItAtTheSameTime) {
  auto entries = publish({{"shared.bin", bytes_of(200000, 11)}});
  server.set_throttle(400000);
  auto locks = std::make_shared<PathLocks>();
  std::promise<GroupResult> a, b;
  // The lambda captures nothing and takes everything as parameters, because a coroutine copies its
  // parameters into its frame, whereas captures would die with the temporary lambda at the end of
  // the statement. The promise is passed by reference and has to outlive the task; waiting on both
  // futures below sees to that.
  rt::spawn([](DownloaderTest* t, std::vector<FileInfo> e, std::shared_ptr<PathLocks> l,
               std::promise<GroupResult>& out) -> rt::Task<void> { out.set_value(co_await t->group(e, l)); }(
      this, entries, locks, a));
  rt::spawn([](DownloaderTest* t, std::vector<FileInfo> e, std::shared_ptr<PathLocks> l,
               std::promise<GroupResult>& out) -> rt::Task<void> { out.set_value(co_await t->group(e, l)); }(
      this, entries, locks, b));
  auto ra = a.get_future().get(), rb = b.get_future().get();
  EXPECT_TRUE(ra.failed.empty());
  EXPECT_TRUE(rb.failed.empty());
  auto log = server.requests_for("shared.bin");
  ASSERT_EQ(log.size(), 2u);
  // The count includes the request itself, so 1 means that it was alone. Two requests in the log
  // show that the second group fetched the file again after its wait.
  EXPECT_EQ(log[0].in_flight, 1u);
  EXPECT_EQ(log[1].in_flight, 1u) << "the second waited for the first";
  EXPECT_EQ(file("shared.bin"), bytes_of(200000, 11));
}

// A group sends one request at a time, in the entries' order, and the next one
// goes out as soon as the body before it is in: while that file is still
// written, hashed and put in place. A retry waits for its turn like any
// request, and the result keeps the entries' order.
TEST_F(DownloaderTest, TheNextRequestGoesOutWhileAFileIsPutInPlaceButNeverBesideAnother) {
  auto entries = publish({{"first.bin", bytes_of(1 << 20, 21)},
                          {"retried.bin", bytes_of(200000, 22)},
                          {"third.bin", bytes_of(300000, 23)},
                          {"fourth.bin", bytes_of(300000, 24)}});
  server.set_fault("retried.bin", FileFault::wrong_bytes_once());
  std::atomic<bool> asked_while_placing{false};
  PlacedHook placed = [&](const FileInfo& e, const DownloadTarget&) {
    // The first file is in place but not yet reported: the next request is
    // already out (a group that waited for the report would never send it).
    if (e.origin_name == "first.bin") {
      // Holds the first file's completion until the next request has been seen. A group that sent
      // it only after this hook returned would run into the 20 seconds and leave the flag false.
      asked_while_placing = eventually([&] { return server.request_count("retried.bin") > 0; }, 20s);
    }
  };
  // Calls the task directly because the fixture's group function passes no hook.
  auto result = rt::block_on(download_group_task(game().string(), server.base_url(), entries, progress, settings,
                                                 std::make_shared<PathLocks>(), pause_source, placed));
  ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text;
  EXPECT_TRUE(asked_while_placing);
  // The second file needs two requests and may be finished after later ones, yet it keeps its
  // place from the list.
  EXPECT_EQ(names_of(result.downloaded),
            (std::vector<std::string>{"first.bin", "retried.bin", "third.bin", "fourth.bin"}));
  EXPECT_EQ(server.request_count("retried.bin"), 2u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.in_flight, 1u) << r.name << " was sent beside another request";
  EXPECT_EQ(file("retried.bin"), bytes_of(200000, 22));
  EXPECT_EQ(file("fourth.bin"), bytes_of(300000, 24));
}

// Uses the process's file size limit to make a real write fail halfway: the limit is 3 MiB and the
// file 4 MiB. Passing the limit raises SIGXFSZ, which would end the program by default; with the
// signal ignored, the write returns EFBIG instead.
TEST_F(DownloaderTest, AFailedWriteFailsThatFileAndTheOthersArrive) {
  // Files beyond this size cannot be written by the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // The old limit is kept so it can be restored after the run. Lowering just the soft limit makes
  // that possible without privileges, since it may be raised again up to the unchanged hard limit.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 3 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto large = bytes_of(4 << 20, 12);
  auto entries = publish({{"first.txt", "1"}, {"large.bin", large}, {"last.txt", "3"}});
  auto result = run(entries);
  ::setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(names_of(result.downloaded), (std::vector<std::string>{"first.txt", "last.txt"}));
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].first.origin_name, "large.bin");
  // The entry carries the system's own message for EFBIG, so the expected text is taken from the
  // same source and not written out.
  EXPECT_EQ(result.failed[0].second.text, std::error_code(EFBIG, std::generic_category()).message());
  EXPECT_FALSE(fs::exists(game() / "large.bin"));
  EXPECT_EQ(file("last.txt"), "3");
}

// A plain file stands where the parent folder is needed, so no folder can be made below it. The
// run must report each entry as failed and send no request, since there would be nowhere to put
// the answer.
TEST_F(DownloaderTest, AGameFolderThatCannotBeMadeFailsEveryEntry) {
  auto entries = publish({{"a.txt", "a"}, {"d/b.txt", "b"}});
  write_file(root.path() / "Games", "a file where the games folder should be");
  auto result = run(entries);
  EXPECT_TRUE(result.downloaded.empty());
  EXPECT_EQ(result.failed.size(), 2u);
  EXPECT_TRUE(server.requests().empty());
}

// The listed size bounds what an attempt may write, both for the transfer and for inflating. Going
// past it ends the attempt and drops what was written, so four attempts each begin at 0, and the
// file in place survives.
TEST_F(DownloaderTest, ABodyPastTheListedSizeIsCutOffAndDroppedLikeAWrongDigest) {
  // Content far larger than the list says: a plain file, a gzip download
  // larger than its listed size, and a gzip stream that inflates to more than
  // its file's size.
  const auto huge = std::string(32u << 20, 'h');
  // Stands in the game folder before each case under the name of the final file, to show that an
  // oversized download never replaces it.
  const auto small = std::string(200000, 's');
  struct Case {
    const char* name;
    fakes::GameFile file;
    const char* error;
  } cases[] = {
      {"plain", {"plain.bin", huge, false, std::nullopt, std::nullopt, 100000}, "文件大小超出清单"},
      {"gzip download", {"packed.bin", bytes_of(300000, 11), true, std::nullopt, 1000}, "文件大小超出清单"},
      {"gzip content", {"bomb.bin", huge, true, std::nullopt, std::nullopt, 100000},
       "the inflated file is larger than the list says"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path() / "Games");
    write_file(game() / c.file.origin_name, small);
    auto entries = publish({c.file});
    LogCapture log;
    auto result = run(entries);
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].second.text, c.error);
    EXPECT_EQ(server.request_count(entries[0].file_name), 4u) << "each attempt starts again";
    for (const auto& r : server.requests_for(entries[0].file_name)) EXPECT_EQ(r.range, "bytes=0-");
    EXPECT_EQ(file(c.file.origin_name), small) << "the file in place stays";
    EXPECT_EQ(files_below_root(), std::vector<std::string>{"Games/brenthaven/" + c.file.origin_name});
    if (std::string(c.error) == "文件大小超出清单") {
      // The limit in the log line depends on the kind of entry: a gzip download is held to its
      // packed size, 1000 here, and a plain file to its final size, 100000. The third case passes
      // the transfer and fails while inflating, with another message, so it is left out.
      EXPECT_EQ(log.matching("文件大小超出清单，预期: " + std::to_string(entries[0].flag ? entries[0].file_size
                                                                                          : entries[0].origin_size) +
                             " 字节").size(),
                4u)
          << log.all();
    }
  }
  // The transfer stopped long before the server had sent it all.
  for (const auto& r : server.requests_for("plain.bin")) EXPECT_LT(r.bytes_sent, huge.size());
}

// Separates a server that is too slow from a player who paused. The first half starves the
// transfer until the attempt is given up, the second stops it for longer than the window and
// expects no failure.
TEST_F(DownloaderTest, ATrickleFailsTheAttemptAndAPauseDoesNotCount) {
  // A 700 ms window carries about 3500 bytes at the first half's speed of 5000 a second, and about
  // 105000 at the second's 150000. The limit of 20000 lies well between them.
  settings->low_speed_bytes = 20000;
  settings->low_speed_window = 700ms;
  const auto content = bytes_of(400000, 12);
  auto entries = publish({{"trickle.bin", content}});
  std::vector<std::string> ranges;
  {
    // A few thousand bytes a second: the attempt fails and is retried, from
    // where the disk has it, once the server is fast again.
    LogCapture log;
    server.set_throttle(5000);
    auto trickled = std::async(std::launch::async, [&] { return run(entries); });
    ASSERT_TRUE(eventually([&] { return !log.matching("the transfer is too slow").empty(); }, 30s)) << log.all();
    // Lifted as soon as the failure is logged, so the retry can finish quickly instead of being
    // given up as well.
    server.set_throttle(0);
    ASSERT_EQ(trickled.wait_for(60s), std::future_status::ready);
    auto result = trickled.get();
    ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text;
    EXPECT_EQ(file("trickle.bin"), content);
    ranges = ranges_for("trickle.bin");
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_NE(ranges[1], "bytes=0-") << "resumed";
  }
  {
    // A pause of several windows is not slowness.
    LogCapture log;
    fs::remove_all(root.path() / "Games");
    // The old counter already stands past 100000, so the wait below would end at once and the
    // pause might come before the transfer had begun.
    progress = std::make_shared<DownloadProgress>(0);
    server.set_throttle(150000);
    auto paused = std::async(std::launch::async, [&] { return run(entries); });
    ASSERT_TRUE(eventually([&] { return progress->downloaded.load() > 100000; }, 30s));
    page_paused->set(true);
    std::this_thread::sleep_for(2500ms);
    page_paused->set(false);
    ASSERT_EQ(paused.wait_for(60s), std::future_status::ready);
    auto result = paused.get();
    ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text;
    EXPECT_TRUE(log.matching("too slow").empty()) << log.all();
    // The server's log still holds the requests of the first half, so their number is added. The
    // paused download itself accounts for exactly one.
    EXPECT_EQ(server.request_count("trickle.bin"), 1u + ranges.size());
  }
}

// Someone may have left links under the names the task uses for its own temporary files. Writing
// through them would change files outside the game folder, so the targets must keep their text
// while both downloads still succeed.
TEST_F(DownloaderTest, ALinkInPlaceOfAPartialOrTemporaryFileIsNotFollowed) {
  const auto content = bytes_of(50000, 13);
  const auto packed = std::string(60000, 'p');
  auto entries = publish({{"a.bin", content}, {"b.map", packed, true}});
  write_file(root.path() / "outside-1", "outside one");
  write_file(root.path() / "outside-2", "outside two");
  // The links need the folder to exist, and no run has made it yet.
  fs::create_directories(game());
  fs::create_symlink(root.path() / "outside-1", game() / "a.bin.part");
  // The name under which b.map is inflated before it is put in place.
  fs::create_symlink(root.path() / "outside-2", game() / "b.map.tmp");
  auto result = run(entries);
  ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text;
  EXPECT_EQ(file("a.bin"), content);
  EXPECT_EQ(file("b.map"), packed);
  EXPECT_EQ(read_file(root.path() / "outside-1"), "outside one");
  EXPECT_EQ(read_file(root.path() / "outside-2"), "outside two");
  EXPECT_EQ(ranges_for("a.bin"), std::vector<std::string>{"bytes=0-"}) << "a link is no partial download";
  EXPECT_EQ(files_below_root(), (std::vector<std::string>{"Games/brenthaven/a.bin", "Games/brenthaven/b.map",
                                                           "outside-1", "outside-2"}));
}

// As a server with compression forced on for everything answers: every
// answer gzip-coded whatever the request asked, ranged ones too (their
// ranges then count the coded bytes).
TEST_F(DownloaderTest, ACompressingServerGivesTheFilesThemselves) {
  LogCapture log;
  server.set_compress_all(true);
  // Half random and half one letter, so the coded form is about half the size of the file. Offsets
  // in the coded bytes and in the file are then far apart, and joining the two would spoil the
  // digest.
  const auto big = bytes_of(1 << 20, 31) + std::string(1 << 20, 'c');
  const auto small = std::string(50000, 's') + bytes_of(1000, 32);
  const auto packed = bytes_of(200000, 33) + std::string(100000, 'p');
  auto entries = publish({{"big.bin", big},
                          {"small.txt", small},
                          {"data/packed.map", packed, true},
                          {"resumed.bin", big},
                          {"broken.bin", big}});
  // A partial file of an earlier run, and a transfer that breaks off: their
  // resumes meet coded ranges, and the files start again from 0.
  write_file(game() / "resumed.bin.part", big.substr(0, 100000));
  // Breaks the coded body, so the bytes decoded so far are on disk when the resume is sent.
  server.set_fault("broken.bin", FileFault::close_after(150000, 1));

  auto result = run(entries);
  ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text;
  EXPECT_EQ(file("big.bin"), big);
  EXPECT_EQ(file("small.txt"), small);
  EXPECT_EQ(file("data/packed.map"), packed);
  EXPECT_EQ(file("resumed.bin"), big);
  EXPECT_EQ(file("broken.bin"), big);
  EXPECT_EQ(files_below_root(), (std::vector<std::string>{"Games/brenthaven/big.bin", "Games/brenthaven/broken.bin",
                                                           "Games/brenthaven/data/packed.map",
                                                           "Games/brenthaven/resumed.bin", "Games/brenthaven/small.txt"}));
  // The task asks for uncompressed bytes each time; this server ignores that, which is why
  // decoding has to work all the same.
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.name;
  EXPECT_EQ(ranges_for("big.bin"), std::vector<std::string>{"bytes=0-"}) << "a coded range from 0 is the whole file";
  // The answer to the resume counts coded bytes and cannot be joined to the 100000 plain bytes on
  // disk, so the file is asked for once more without a range.
  EXPECT_EQ(ranges_for("resumed.bin"), (std::vector<std::string>{"bytes=100000-", "(none)"}));
  auto broken = ranges_for("broken.bin");
  // The first transfer breaks off, the resume meets a coded range, and the third request fetches
  // the whole file.
  ASSERT_EQ(broken.size(), 3u);
  EXPECT_EQ(broken[0], "bytes=0-");
  EXPECT_NE(broken[1], "bytes=0-") << "resumed from the decoded bytes on disk";
  EXPECT_EQ(broken[2], "(none)");
  // One line for resumed.bin and one for broken.bin. No digest error may follow, since the coded
  // ranges are recognised before they are added to a partial file.
  EXPECT_EQ(log.matching("服务器压缩了续传的内容").size(), 2u) << log.all();
  EXPECT_TRUE(log.matching("MD5").empty()) << log.all();
}

// A run ended in the middle of a file, and the next build changed it: the
// next run's resume names the validator of the first answer (kept beside the
// partial file), and the server's 200 with the new file starts it again,
// with no failed attempt and nothing fetched twice.
TEST_F(DownloaderTest, APartialFileOfAnOlderBuildIsFetchedWholeWithoutAFalseError) {
  using fakes::Validators;
  const auto v1 = bytes_of(1 << 20, 41);
  const auto v2 = bytes_of(1 << 20, 42);
  struct Case {
    const char* what;
    Validators validators;
    // Whether the first answer gave something that If-Range may carry. HTTP allows a strong ETag
    // or a date there but no weak ETag, so the weak case resumes without a condition.
    bool if_range;
  } cases[] = {
      {"a strong ETag", Validators::Strong, true},
      {"only a date", Validators::LastModified, true},
      {"a weak ETag: nothing to name", Validators::Weak, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root.path() / "Games");
    server.set_validators(c.validators);
    auto first = publish({{"f.bin", v1}});
    server.set_fault("f.bin", FileFault::close_after(300000, 1));
    // No retries, so the broken transfer ends the first run and leaves its 300000 bytes behind, as
    // a launcher closed in the middle would. The default policy is put back before the second run,
    // because the weak case needs a retry.
    settings->retries = RetryPolicy{.retries = 0};
    ASSERT_EQ(run(first).failed.size(), 1u);
    ASSERT_EQ(fs::file_size(game() / "f.bin.part"), 300000u);
    EXPECT_EQ(fs::exists(game() / "f.bin.part.tag"), c.if_range);
    // Read before the new build is published, since publishing other content changes what the
    // server reports for the file.
    const auto first_validator = c.validators == Validators::Strong ? server.etag("f.bin") : server.last_modified("f.bin");

    settings->retries = RetryPolicy{};
    auto second = publish({{"f.bin", v2}});
    server.clear_log();
    // A running total, so the difference afterwards gives the body bytes sent for the second run
    // alone.
    const auto sent_before = server.body_bytes_sent();
    LogCapture log;
    auto result = run(second);
    ASSERT_TRUE(result.failed.empty()) << result.failed[0].second.text;
    EXPECT_EQ(file("f.bin"), v2);
    EXPECT_FALSE(fs::exists(game() / "f.bin.part.tag"));
    auto asked = server.requests_for("f.bin");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].range, "bytes=300000-");
    if (c.if_range) {
      EXPECT_EQ(asked[0].header("If-Range"), first_validator);
      EXPECT_EQ(asked.size(), 1u);
      // The condition fails on the changed file, so the answer to "bytes=300000-" is the whole new
      // file, and its 1048576 bytes are the only ones sent.
      EXPECT_EQ(server.body_bytes_sent() - sent_before, v2.size()) << "no byte fetched twice";
      EXPECT_TRUE(log.matching("MD5").empty()) << log.all();
      EXPECT_TRUE(log.matching("重试").empty()) << log.all();
      EXPECT_EQ(log.matching("服务器上的文件已更新").size(), 1u) << log.all();
    } else {
      // The new tail after the old head: a digest that fails, and the file again.
      EXPECT_EQ(asked[0].header("If-Range"), std::nullopt);
      // The server sends the last 748576 bytes of the new file, which are added to 300000 of the
      // old. The size is right and the digest is not, so the retry fetches everything with a
      // second request.
      EXPECT_EQ(asked.size(), 2u);
      EXPECT_EQ(log.matching("文件 MD5 校验失败，预期").size(), 1u) << log.all();
    }
  }
  server.set_validators(Validators::Strong);

  // A validator file without its partial file is left from a run that ended
  // in between: it is not sent, and the new one takes its place.
  fs::remove_all(root.path() / "Games");
  // Left without f.bin.part, so there is nothing to continue. Sending this validator would tie the
  // request to a file that is not on disk.
  write_file(game() / "f.bin.part.tag", "\"stale\"");
  server.clear_log();
  ASSERT_TRUE(run(publish({{"f.bin", v1}})).failed.empty());
  EXPECT_EQ(ranges_for("f.bin"), std::vector<std::string>{"bytes=0-"});
  EXPECT_EQ(server.requests_for("f.bin")[0].header("If-Range"), std::nullopt);
  EXPECT_FALSE(fs::exists(game() / "f.bin.part.tag"));
}
