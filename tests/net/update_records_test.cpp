// get_update_records with the headless shell: each record is the payload its
// event sent last, a download run starts them afresh, a check that answers
// takes the check failure away, a click the stopped retries; and the answer,
// posted as the window posts it into the queue of the events, takes its place
// among them however fast the events come.
#include "prelude.hpp"

#include "app/context.hpp"
#include "app/program/router.hpp"
#include "app/updater/download_events.hpp"
#include "app/updater/state.hpp"

#include "support/headless_harness.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace hl = shell::headless;
using shell::Json;

namespace {

const bool kInWorkingFolder = (testing_support::working_folder(), true);
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(invoke_handler));

hl::Reply call(const std::string& command, Json args = Json::object()) {
  return hl::invoke_wait(SharedShell::get().handle(), command, std::move(args));
}

Json records() {
  auto reply = call("get_update_records");
  EXPECT_TRUE(reply.ok) << reply.text;
  return reply.value;
}

// The payload the event of that name sent last, or null.
Json last_sent(std::string_view event) {
  auto sent = SharedShell::recorder().events(event);
  return sent.empty() ? Json(nullptr) : sent.back().payload;
}

// What the answer holds, beside what the events sent last.
struct Held {
  Json answer;
  std::map<std::string, Json> sent;
};
Held held() {
  Held out{records(), {}};
  for (const char* event : {"on_game_update_info", "update_downloader", "download_errors", "download_retries_stopped",
                            "game_check_failed"}) {
    out.sent[event] = last_sent(event);
  }
  return out;
}

// The check's answer: the record becomes the core's and is sent.
void publish(const AppUpdateInfo& info) {
  auto live = UPDATE_INFO.lock();
  *live = info;
  emit_game_update_info(*live);
}

}  // namespace

TEST(UpdateRecords, EachRecordIsWhatItsEventSentLastUntilItsEnd) {
  SharedShell::get();
  auto answer = records();
  EXPECT_EQ(answer, Json::parse(R"({"update_info":null,"progress":null,"paused":false,"download_errors":null,
                                    "retries_stopped":null,"check_failed":null})"))
      << "nothing sent yet";

  // A check fails, then one answers with an update.
  emit_game_check_failed("无法连接游戏文件服务器", "connect");
  auto h = held();
  EXPECT_EQ(h.answer["check_failed"], h.sent["game_check_failed"]);
  ASSERT_TRUE(h.answer["check_failed"].is_string());
  AppUpdateInfo info;
  info.game = "brenthaven";
  info.update_state = 2;
  info.total_size = 4096;
  publish(info);
  h = held();
  EXPECT_EQ(h.answer["update_info"], h.sent["on_game_update_info"]);
  EXPECT_EQ(h.answer["check_failed"], nullptr) << "a check answered";

  // A run: its progress, its failed files, the stopped retries.
  DownloadProgress first(4096);
  emit_download_run_start(first);
  first.downloaded.store(1024);
  emit_download_progress(first);
  emit_download_errors(2, "connect", "共 2 个文件下载失败");
  emit_download_retries_stopped(5);
  emit_game_check_failed("游戏文件服务器响应异常", "server_error");
  h = held();
  EXPECT_EQ(h.answer["progress"], h.sent["update_downloader"]);
  EXPECT_NE(h.answer["progress"].get<std::string>().find("\"downloaded\": 1024"), std::string::npos)
      << h.answer["progress"];
  EXPECT_EQ(h.answer["download_errors"], h.sent["download_errors"]);
  EXPECT_EQ(Json::parse(h.answer["retries_stopped"].get<std::string>()), Json::parse(R"({"failed_runs":5})"));
  EXPECT_EQ(h.answer["retries_stopped"], h.sent["download_retries_stopped"]);
  EXPECT_EQ(h.answer["check_failed"], h.sent["game_check_failed"]);

  // The pause: the core's download state, and the record it sends.
  ASSERT_TRUE(call("set_download_state", {{"state", 1}}).ok);
  h = held();
  EXPECT_EQ(h.answer["paused"], true);
  EXPECT_EQ(h.answer["update_info"], h.sent["on_game_update_info"]);
  EXPECT_EQ(Json::parse(h.answer["update_info"].get<std::string>())["state"], 1);
  ASSERT_TRUE(call("set_download_state", {{"state", 0}}).ok);
  EXPECT_EQ(records()["paused"], false);

  // The next run starts afresh: nothing of the run before, no check failure
  // (its comparison read the server); the stopped retries wait for a click.
  DownloadProgress second(4096);
  emit_download_run_start(second);
  h = held();
  EXPECT_EQ(h.answer["progress"], h.sent["update_downloader"]);
  EXPECT_NE(h.answer["progress"].get<std::string>().find("\"downloaded\": 0"), std::string::npos);
  EXPECT_EQ(h.answer["download_errors"], nullptr);
  EXPECT_EQ(h.answer["check_failed"], nullptr);
  EXPECT_TRUE(h.answer["retries_stopped"].is_string());

  // The click forgets them; the same click with nothing to fetch does not.
  auto [sender, wake_ups] = rt::make_channel<bool>();
  *UPDATE_TRIGGER.lock() = std::move(sender);
  ASSERT_TRUE(call("start_update_app", {{"game", ""}}).ok);
  EXPECT_EQ(records()["retries_stopped"], nullptr);
  EXPECT_EQ(wake_ups.try_recv(), std::optional<bool>(true));

  // The complete record ends the run: nothing of it shows any more.
  second.downloaded.store(4096);
  second.complete.store(true);
  emit_download_progress(second);
  h = held();
  EXPECT_EQ(h.answer["progress"], nullptr);
  EXPECT_EQ(h.answer["download_errors"], nullptr);
  EXPECT_NE(h.sent["update_downloader"].get<std::string>().find("\"complete\": true"), std::string::npos);

  // A run whose files failed, then a record with nothing to fetch: that run,
  // its failure and the stopped retries are over.
  DownloadProgress third(4096);
  emit_download_run_start(third);
  emit_download_errors(1, "connect", "共 1 个文件下载失败");
  emit_download_retries_stopped(5);
  info.update_state = 0;
  info.total_size = 0;
  publish(info);
  h = held();
  EXPECT_EQ(h.answer["update_info"], h.sent["on_game_update_info"]);
  EXPECT_EQ(h.answer["progress"], nullptr);
  EXPECT_EQ(h.answer["download_errors"], nullptr);
  EXPECT_EQ(h.answer["retries_stopped"], nullptr);
  *UPDATE_TRIGGER.lock() = std::nullopt;
}

// The window posts an answer into the same queue as the events (the headless
// window records both in one sequence). While another thread sends progress as
// fast as it can, every answer holds the progress of the last event before it.
TEST(UpdateRecords, TheAnswerTakesItsPlaceAmongTheEvents) {
  auto& running = SharedShell::get();
  auto& recorder = SharedShell::recorder();
  const auto since = recorder.mark();
  DownloadProgress progress(std::uint64_t(1) << 40);
  emit_download_run_start(progress);

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (std::uint64_t n = 1; !stop.load() && n < 100'000; ++n) {
      progress.downloaded.store(n);
      emit_download_progress(progress);
    }
  });

  std::mutex mutex;
  std::map<std::string, Json> answers;   // answer script -> the records it carried
  constexpr int kCalls = 1000;
  auto core = running.handle().core();
  for (int i = 0; i < kCalls; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    shell::detail::PageCall page_call;
    page_call.window_label = "main";
    page_call.webview_label = "main";
    page_call.command = "get_update_records";
    page_call.reply = [&, done, id = "records-" + std::to_string(i)](bool ok, shell::OrderedJson value) {
      auto script = shell::detail::answer_script(id, shell::detail::reply_text(ok, value));
      {
        std::lock_guard lock(mutex);
        answers[script] = Json::parse(value.dump());
      }
      recorder.record_script("main", std::move(script));
      done->set_value();
    };
    ASSERT_TRUE(core->backend().post([core, page_call = std::move(page_call)]() mutable {
      core->dispatch(std::move(page_call));
    }));
    ASSERT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
  }
  stop.store(true);
  sender.join();

  // In the order of the queue: each answer's progress is the last one sent before it.
  std::map<std::size_t, Json> sent;
  for (const auto& e : recorder.events("update_downloader"))
    if (e.seq >= since) sent[e.seq] = e.payload;
  std::size_t checked = 0, among = 0;
  for (const auto& s : recorder.scripts()) {
    if (s.seq < since) continue;
    auto it = answers.find(s.script);
    if (it == answers.end()) continue;
    ++checked;
    auto before = sent.lower_bound(s.seq);
    ASSERT_NE(before, sent.begin()) << "the run's first record came before";
    --before;
    EXPECT_EQ(it->second["progress"], before->second) << "answer at " << s.seq << ", event at " << before->first;
    if (before != sent.begin() && sent.upper_bound(s.seq) != sent.end()) ++among;
  }
  EXPECT_EQ(checked, std::size_t(kCalls));
  std::printf("%zu answers, %zu of them between two progress events, %zu events\n", checked, among, sent.size());
}
