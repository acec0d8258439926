// The report task against the fake report service.
#include "prelude.hpp"

#include "app/encryptor.hpp"
#include "app/report_task.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/mask.hpp"

#include "report_service.hpp"

#include <mutex>
#include <sstream>
#include <thread>

using namespace launcher::report;
using fakes::FakeReportService;
using fakes::Reply;

namespace {

// With nobody signed in, this id is expected as the fourth request argument and as the second line
// of the uploaded file.
constexpr char kDevice[] = "0b8f1c2e-5d3a-5e41-9f70-6a2b8c4d1e07";

// Blank lines inside the text stay as empty strings, so line indexes hold; a final newline adds no
// entry, so "a\nb\n" gives two.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One reporter per test, its log captured, talking to its own fake service.
class ReportTask : public ::testing::Test {
 protected:
  // Stops the test's task and waits until it has ended, so that nothing of it
  // reaches the next test's log.
  void TearDown() override {
    // Without a started task no stopped line would come, and the wait below would run its full
    // five seconds.
    if (!reporter || !reporter->started()) return;
    // Both the flag and the count are read before stop(). A task that ended by itself logs no
    // second line to wait for, and a count taken later might already include the new line, so it
    // would not grow.
    bool already = reporter->stopped();
    auto before = count_lines(kStoppedLine);
    reporter->stop();
    if (!already) eventually([&] { return count_lines(kStoppedLine) > before; }, 5s);
  }

  static constexpr const char* kStoppedLine = "上报任务已停止，不再处理错误上报";

  // With the default tick of one hour, a test sees just the first tick and the wake-ups; tests
  // that need the queue drained pass 50ms. Without a log file the excerpt comes from the captured
  // log.
  std::shared_ptr<Reporter> make(rt::Millis tick = 1h, std::optional<std::filesystem::path> log_file = {}) {
    Options o;
    // The callbacks hold a bare pointer to the fixture, so the task has to end in TearDown, before
    // the fixture's members are destroyed.
    o.report_url = [this] { return service.url(); };
    o.account = [this]() -> std::optional<std::string> {
      // The reporter may ask from another thread while sign_in writes. The returned copy is made
      // before the lock is released.
      std::lock_guard lock(mutex);
      return account;
    };
    o.log_file = log_file ? *log_file : logs.log_file();
    o.device_id = [] { return std::string(kDevice); };
    o.tick = tick;
    // Short limits keep the scripted cases quick: a 429 costs a pause of 200ms, a hanging reply
    // 400ms.
    o.rate_limit_pause = 200ms;
    o.request_timeout = 400ms;
    // The member keeps the reporter where TearDown can find it; a test calls make() once, since a
    // second call would replace the first one unstopped.
    reporter = Reporter::create(o);
    return reporter;
  }

  // No value means nobody is signed in. An empty string is a different state: signed in, with an
  // empty account.
  void sign_in(std::optional<std::string> name) {
    std::lock_guard lock(mutex);
    account = std::move(name);
  }

  // The message of each upload, in order (the fourth line of the file).
  std::vector<std::string> uploaded_messages() {
    std::vector<std::string> out;
    for (auto& u : service.uploads()) {
      auto lines = split_lines(u.content);
      // A file that is too short gives an empty message instead of being skipped, so the list
      // keeps one entry per upload and positions still match.
      out.push_back(lines.size() > 3 ? lines[3] : "");
    }
    return out;
  }

  std::size_t count_lines(const std::string& text) { return logs.matching(text).size(); }

  // Members are destroyed in reverse order: the fixture lets go of the reporter before the service
  // and the log capture that the reporter uses.
  LogCapture logs;
  FakeReportService service;
  std::shared_ptr<Reporter> reporter;
  std::mutex mutex;
  std::optional<std::string> account;
};

}  // namespace

TEST_F(ReportTask, UploadsASignedReportWithTheLogExcerptOncePerMessage) {
  TempFolder dir;
  std::string log;
  // Numbered lines make it visible which part of the log the excerpt keeps.
  for (int i = 1; i <= 100; ++i) log += "[2024-05-01][12:00:00][launcher_lib][INFO] line " + std::to_string(i) + "\n";
  testing_support::write_file(dir.path() / "console.log", log);
  auto r = make(1h, dir.path() / "console.log");

  r->report_error("connection timed out");
  // An assertion, not an expectation: the code below indexes the first request and the first
  // upload.
  ASSERT_TRUE(service.wait_for_uploads(1, 10s));

  auto gens = service.generate_requests();
  ASSERT_EQ(gens.size(), 1u);
  EXPECT_TRUE(gens[0].sign_ok) << gens[0].sign;
  EXPECT_EQ(gens[0].content_type, "application/json");
  auto body = gens[0].json;
  // Members in order, compact.
  EXPECT_TRUE(gens[0].body.starts_with("{\"req_time\":")) << gens[0].body;
  // This looks at the raw body because the parsed JSON would not show the order of the members or
  // extra blanks.
  EXPECT_NE(gens[0].body.find(",\"func_name\":\"auto_bug_report\",\"args\":[\"launcher\",\""), std::string::npos);
  ASSERT_EQ(body["args"].size(), 4u);
  EXPECT_EQ(body["args"][2], "error");
  EXPECT_EQ(body["args"][3], kDevice) << "nobody signed in: the device id";
  // The time differs from run to run, so it is taken from the request; the uploaded file's name
  // must carry the same text.
  auto entry_secs = body["args"][1].get<std::string>();

  auto up = service.uploads()[0];
  EXPECT_EQ(up.fields, (std::vector<std::pair<std::string, std::string>>{
                           {"key", "reports/launcher"}, {"policy", "eyJleHAiOjF9"}, {"x-signature", "c2lnbmVk"}}));
  // The field list above leaves the file out, so its place, after the other parts, is checked
  // here.
  EXPECT_EQ(up.part_order, (std::vector<std::string>{"key", "policy", "x-signature", "file"}));
  EXPECT_EQ(up.file_field, "file");
  // With nobody signed in the file name says "unknown", while the request's argument falls back to
  // the device id.
  EXPECT_EQ(up.file_name, "unknown-error-" + entry_secs + ".txt");
  EXPECT_EQ(up.file_type, "text/plain");
  auto lines = split_lines(up.content);
  // Four heading lines plus the last 64 lines of the log make 68. Of 100 log lines the first one
  // kept is therefore 100 - 64 + 1 = 37.
  ASSERT_EQ(lines.size(), 68u);
  EXPECT_EQ(lines[0].size(), 23u);
  EXPECT_EQ(lines[1], kDevice);
  EXPECT_EQ(lines[2], "类型: 错误");
  EXPECT_EQ(lines[3], "connection timed out");
  EXPECT_EQ(lines[4], "[2024-05-01][12:00:00][launcher_lib][INFO] line 37");
  EXPECT_EQ(lines[67], "[2024-05-01][12:00:00][launcher_lib][INFO] line 100");
  EXPECT_TRUE(up.content.ends_with("line 100\n"));

  // The fake counts the upload before the task has handled the answer, so the success line has to
  // be awaited before the digest is looked up.
  ASSERT_TRUE(eventually([&] { return count_lines("错误上报成功: " + md5_hex("connection timed out")) == 1u; }));
  EXPECT_TRUE(r->reported(md5_hex("connection timed out")));

  // Delivered once: the same message again is ignored; another case is not.
  r->report_error("connection timed out");
  EXPECT_TRUE(r->pending().empty());
  // The digest covers the exact text, so a capital letter makes this a new message.
  r->report_error("Connection timed out");
  ASSERT_TRUE(service.wait_for_uploads(2, 10s));
  // Time for a wrongly queued duplicate to arrive; without the pause the count of two could be
  // read too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.uploads().size(), 2u);
}

TEST_F(ReportTask, CarriesTheSignedInAccountButNeverLogsIt) {
  const std::string name = "player0123";
  sign_in(name);
  // The sign-in left its line in the log, the account masked.
  log::info("launcher_lib::login", "[LOGIN] 登录成功: {}", mask_name(name));
  // No log file is passed, so the excerpt is drawn from the captured log, which already holds the
  // sign-in line.
  auto r = make();
  // The message opens with [PANIC], and the report is expected as an "exception" instead of an
  // "error", in the request, the file name and the type line.
  r->report_error("[PANIC] at app\\x.cpp:1: boom");
  ASSERT_TRUE(service.wait_for_uploads(1, 10s));
  auto g = service.generate_requests()[0];
  EXPECT_TRUE(g.sign_ok);
  EXPECT_EQ(g.json["args"][2], "exception");
  EXPECT_EQ(g.json["args"][3], name);
  auto up = service.uploads()[0];
  // The account appears in clear in the request and in the file name, as in
  // "player0123-exception-<time>.txt", but must not appear in the file's content.
  EXPECT_EQ(up.file_name, name + "-exception-" + g.json["args"][1].get<std::string>() + ".txt");
  auto lines = split_lines(up.content);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "类型: 异常");
  // The excerpt is the launcher's own log: the account in it is masked, and
  // nothing that the report task logs names the player.
  EXPECT_NE(lines[4].find("[LOGIN] 登录成功: " + mask_name(name)), std::string::npos) << lines[4];
  EXPECT_EQ(up.content.find(name), std::string::npos);
  EXPECT_TRUE(logs.matching(name).empty()) << logs.all();

  // Signed in with an empty account: the name starts with the kind.
  sign_in("");
  r->report_error("second failure");
  ASSERT_TRUE(service.wait_for_uploads(2, 10s));
  auto g2 = service.generate_requests()[1];
  // Finding the task's own start line proves that the second excerpt covers what the task logged,
  // which gives the next check for the name its worth.
  EXPECT_NE(service.uploads()[1].content.find("启动上报任务"), std::string::npos);
  EXPECT_EQ(service.uploads()[1].content.find(name), std::string::npos);
  EXPECT_TRUE(g2.sign_ok);
  // An empty account is sent as it is; the device id does not replace it.
  EXPECT_EQ(g2.json["args"][3], "");
  EXPECT_EQ(service.uploads()[1].file_name, "error-" + g2.json["args"][1].get<std::string>() + ".txt");
}

TEST_F(ReportTask, OneReportPerWakeUpInQueueOrder) {
  // No tick besides the first one: only the first tick and the wake-ups of new
  // reports make the task send.
  auto r = make(1h);
  // The task starts with the first report and may not listen yet when these calls signal it, so
  // the number of wake-ups that count varies from run to run.
  for (auto m : {"first", "second", "third"}) r->report_error(m);
  // A report made before the task listened sent no wake-up (and said so).
  ASSERT_TRUE(service.wait_for_uploads(1, 10s));
  std::this_thread::sleep_for(300ms);
  auto missed = count_lines("发送立即上报触发信号失败: SendError(())");
  // Guards the subtraction below: these are unsigned numbers, and more than three misses would
  // wrap around.
  ASSERT_LE(missed, 3u);
  // One for the first tick plus one per signal that was heard. With one miss that is 1 + 2 = 3
  // uploads; with three misses it is 1, and two reports stay queued; with none it is 4, capped at
  // the three reports there are.
  const std::size_t wakeups = 1 + (3 - missed);
  EXPECT_TRUE(eventually([&] { return service.uploads().size() >= std::min<std::size_t>(wakeups, 3); }));
  // Lets a surplus upload show itself before the count is fixed.
  std::this_thread::sleep_for(300ms);
  auto sent = service.uploads().size();
  EXPECT_EQ(sent, std::min<std::size_t>(wakeups, 3)) << "one report per wake-up";
  EXPECT_EQ(r->pending().size(), 3 - sent);

  // From now on the task listens: each new report wakes it once and one report
  // goes, the oldest first.
  r->report_error("fourth");
  // The wake-up sends the oldest report, not necessarily the new one. If one was sent before,
  // "second" goes now and the queue still holds two: one came in, one left.
  ASSERT_TRUE(service.wait_for_uploads(sent + 1, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.uploads().size(), sent + 1);
  EXPECT_EQ(r->pending().size(), 3 - sent);
  std::vector<std::string> all{"first", "second", "third", "fourth"};
  EXPECT_EQ(uploaded_messages(), std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(sent) + 1));
  // Of the four reports the first started the task; the other three found it running.
  EXPECT_EQ(count_lines("上报任务已启动，直接返回"), 3u);
}

TEST_F(ReportTask, TheTicksDrainTheQueueInOrder) {
  // At 50ms the ticks empty the queue even if no wake-up is heard.
  auto r = make(50ms);
  for (auto m : {"a", "b", "c", "d"}) r->report_error(m);
  ASSERT_TRUE(service.wait_for_uploads(4, 10s));
  EXPECT_EQ(uploaded_messages(), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Each request pair finished before the next began: strictly one at a time.
  auto ups = service.uploads();
  // A report takes two requests, the first step and then the upload. Counted from zero, uploads
  // therefore sit at 1, 3, 5 and 7; interleaved reports would shift these indexes.
  for (std::size_t i = 0; i < ups.size(); ++i) EXPECT_EQ(ups[i].index, 2 * i + 1);
}

TEST_F(ReportTask, RateLimitedUploadGoesToTheBackAndPauses) {
  // The script covers one upload; the later ones get the fake's normal answer.
  service.script_upload({Reply::status_code(429, "slow down")});
  auto r = make(50ms);
  for (auto m : {"a", "b", "c"}) r->report_error(m);
  ASSERT_TRUE(service.wait_for_uploads(4, 10s));
  // The limited "a" is queued again behind "b" and "c", so it is the fourth upload as well as the
  // first.
  EXPECT_EQ(uploaded_messages(), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(count_lines("错误上报失败，状态码: 429 (Too Many Requests)，将延迟上报。响应: slow down"), 1u);
  EXPECT_EQ(count_lines("单个上报失败: RATE_LIMIT"), 1u);
  EXPECT_EQ(count_lines("遇到429限流，延迟上报"), 1u);
  // The digest is recorded after the second try succeeds, which may be a moment after the fake has
  // counted that upload.
  EXPECT_TRUE(eventually([&] { return r->reported(md5_hex("a")); }));
}

TEST_F(ReportTask, OtherClientErrorsDropTheReportForGood) {
  service.script_upload({Reply::status_code(400, "bad form")});
  auto r = make(50ms);
  r->report_error("rejected one");
  ASSERT_TRUE(service.wait_for_uploads(1, 10s));
  // A 400 records the digest although nothing was delivered; that is what keeps the same message
  // from being tried again.
  ASSERT_TRUE(eventually([&] { return r->reported(md5_hex("rejected one")); }));
  EXPECT_EQ(count_lines("错误上报失败，状态码: 400 Bad Request，丢弃该错误。响应: bad form"), 1u);
  EXPECT_EQ(count_lines("单个上报失败: 错误上报失败，状态码: 400 Bad Request，已丢弃"), 1u);
  r->report_error("rejected one");
  EXPECT_TRUE(r->pending().empty()) << "its digest was recorded";
  // A different message still goes out, so dropping one report leaves the task running.
  r->report_error("next one");
  ASSERT_TRUE(service.wait_for_uploads(2, 10s));
  EXPECT_FALSE(r->stopped());
}

TEST_F(ReportTask, NotFoundOrServerErrorStopsReportingForGood) {
  // A stop is final for its reporter, so each status gets a reporter and a service of its own. The
  // fixture's reporter stays null and TearDown has nothing to do; the loop waits for the stop
  // itself.
  for (int status : {404, 503}) {
    SCOPED_TRACE(status);
    FakeReportService svc;
    svc.script_upload({Reply::status_code(status, "gone")});
    Options o;
    o.report_url = [&svc] { return svc.url(); };
    o.log_file = logs.log_file();
    o.device_id = [] { return std::string(kDevice); };
    o.tick = 50ms;
    o.request_timeout = 400ms;
    // Both rounds write to the same captured log, so the stopped line is counted against this
    // earlier value.
    auto before = count_lines(kStoppedLine);
    auto r = Reporter::create(o);
    r->report_error("stopper " + std::to_string(status));
    r->report_error("queued behind " + std::to_string(status));
    ASSERT_TRUE(svc.wait_for_uploads(1, 10s));
    ASSERT_TRUE(eventually([&] { return count_lines(kStoppedLine) > before; }));
    EXPECT_TRUE(r->stopped());
    auto st = status == 404 ? std::string("404 Not Found") : std::string("503 Service Unavailable");
    EXPECT_EQ(count_lines("错误上报失败，状态码: " + st + "，停止上报任务。响应: gone"), 1u);
    EXPECT_EQ(count_lines("单个上报失败: 错误上报失败，状态码: " + st + "，已停止上报任务"), 1u);
    EXPECT_EQ(count_lines("上报任务已停止: 错误上报失败，状态码: " + st + "，已停止上报任务"), 1u);
    // Unlike a 400, a stop leaves the digest unrecorded.
    EXPECT_FALSE(r->reported(md5_hex("stopper " + std::to_string(status))));

    // Nothing is sent any more, and new reports are not queued; each still
    // logs that the task runs and that nobody took its wake-up.
    EXPECT_EQ(r->pending().size(), 1u);
    // The level is part of the searched text, so the checks below also pin the severity of both
    // lines.
    const std::string started = "[INFO] 上报任务已启动，直接返回", unheard = "[WARN] 发送立即上报触发信号失败: SendError(())";
    const auto unheard_at_stop = count_lines(unheard);
    // A wake-up may still be taken shortly after the stopped line is logged. Polling until one
    // goes unheard makes sure the 50 reports below add exactly 50 to both counts.
    ASSERT_TRUE(eventually([&] {
      r->report_error("after the stop, until the task is gone " + std::to_string(count_lines(unheard)));
      return count_lines(unheard) > unheard_at_stop;
    })) << logs.all();
    const auto started_before = count_lines(started), unheard_before = count_lines(unheard);
    for (int i = 0; i < 50; ++i) r->report_error("after the stop " + std::to_string(i));
    EXPECT_EQ(r->pending().size(), 1u);
    EXPECT_EQ(count_lines(started), started_before + 50);
    EXPECT_EQ(count_lines(unheard), unheard_before + 50);
    std::this_thread::sleep_for(300ms);
    // The two requests are the first step and the upload of the stopper; the report queued behind
    // it made none.
    EXPECT_EQ(svc.request_count(), 2u);
  }
}

TEST_F(ReportTask, FailuresOfTheFirstStepDropOnlyThatReport) {
  // The replies are used up in order: "one" gets the 500, "two" the unreadable body, "three" the
  // closed connection, "four" the hang. "five" gets the normal answer.
  service.script_generate({Reply::status_code(500, "oops"), Reply::garbage(), Reply::close(), Reply::hang()});
  auto r = make(50ms);
  for (auto m : {"one", "two", "three", "four", "five"}) r->report_error(m);
  ASSERT_TRUE(service.wait_for_uploads(1, 20s));
  EXPECT_EQ(uploaded_messages(), (std::vector<std::string>{"five"}));
  EXPECT_FALSE(r->stopped());
  EXPECT_EQ(count_lines("单个上报失败: 生成上报URL失败，状态码: 500 Internal Server Error, 响应: oops"), 1u);
  EXPECT_EQ(count_lines("单个上报失败: 解析生成上报URL响应失败: "), 1u);
  EXPECT_EQ(count_lines("单个上报失败: 发送生成上报URL请求失败: "), 2u) << logs.all();   // closed, and timed out
  // The hang was scripted last, so the last matching line is the time-out. Leaving off the first
  // letter accepts both "Timed out" and "timed out".
  EXPECT_EQ(logs.matching("单个上报失败: 发送生成上报URL请求失败: ").back().find("imed out") != std::string::npos, true);

  // Their digests were not recorded: the same message is queued and sent again.
  r->report_error("one");
  ASSERT_TRUE(service.wait_for_uploads(2, 10s));
  EXPECT_EQ(uploaded_messages().back(), "one");
}

TEST_F(ReportTask, AStopWordInTheFirstAnswerStopsTheTask) {
  // A 500 at this step just drops its report, as the test before shows. Here the answer's words
  // end up in the failure text, and the task ends.
  service.script_generate({Reply::status_code(400, "服务端已停止上报任务")});
  auto r = make(50ms);
  r->report_error("x");
  ASSERT_TRUE(eventually([&] { return r->stopped(); }));
  EXPECT_EQ(count_lines("上报任务已停止: 生成上报URL失败，状态码: 400 Bad Request, 响应: 服务端已停止上报任务"), 1u);
}

TEST_F(ReportTask, UploadFailuresAndRefusedAddresses) {
  // Kept because the address is replaced below and needed again for the list answer.
  const auto real_upload_url = service.upload_url();
  service.script_upload({Reply::hang(), Reply::close()});
  auto r = make(50ms);
  r->report_error("hung upload");
  r->report_error("closed upload");
  ASSERT_TRUE(eventually([&] { return count_lines("单个上报失败: 发送错误上报请求失败: ") == 2u; }, 20s)) << logs.all();
  EXPECT_FALSE(r->stopped());

  // An upload address that is not http or https is refused before any request.
  service.set_upload_url("file:///tmp/launcher-report-target");
  r->report_error("odd address");
  ASSERT_TRUE(eventually([&] {
    return count_lines("单个上报失败: 发送错误上报请求失败: 上报地址必须使用 http 或 https 协议") == 1u;
  }));
  // The hung and the closed upload did reach the fake and count; the refused address added
  // nothing.
  EXPECT_EQ(service.uploads().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists("/tmp/launcher-report-target"));

  // The answer may also come as a list of its members.
  service.set_upload_url(real_upload_url);
  // In the list form the upload address comes first, then the form fields as pairs of name and
  // value.
  service.script_generate({Reply::status_code(200, "[\"" + real_upload_url + "\", [[\"k\", \"v\"]]]")});
  r->report_error("list answer");
  ASSERT_TRUE(service.wait_for_uploads(3, 10s));
  EXPECT_EQ(service.uploads()[2].fields, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
}
