// The main task's retries of a download that keeps failing, against the fake
// patch service and the fake game file server: each automatic retry waits
// longer than the one before, after four of them the launcher waits for the
// player's click (the page is told so), and the click asks again at once.
// Short update periods; the download steps are seen in the server's request
// log (each one compares the whole list, so each asks for "list.z" once). The
// main task never ends, so this program holds one test and ends the process
// itself at its end.
#include "prelude.hpp"

#include "app/config.hpp"
#include "app/context.hpp"
#include "app/program/main_task.hpp"
#include "app/program/router.hpp"
#include "app/program/start_options.hpp"
#include "app/updater/state.hpp"

#include "game_file_server.hpp"
#include "patch_service.hpp"

#include <cstdio>
#include <cstdlib>

namespace hl = shell::headless;

namespace {

const bool kInWorkingFolder = (testing_support::working_folder(), true);
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(invoke_handler));

hl::Reply call(const std::string& command, shell::Json args = shell::Json::object()) {
  return hl::invoke_wait(SharedShell::get().handle(), command, std::move(args));
}

}  // namespace

TEST(MainTaskRetries, AFileThatStaysWrongIsAskedForLessOftenThenOnlyAfterTheClick) {
  fakes::FakeGameFileServer files;
  fakes::GameBuild game;
  game.version = "3.0.0";
  game.files = {{"brenthaven.exe", "exe"}, {"data/a.pak", std::string(4000, 'a')}};
  game.include_version_file();
  files.publish(game);
  files.set_fault("data/a.pak", fakes::FileFault::wrong_bytes());
  fakes::FakePatchService patch;
  fakes::PatchAnswer answer;
  answer.sdk_url = "http://127.0.0.1:9";
  answer.game_urls = {files.base_url()};
  patch.set_answer(answer);
  auto options = testing_support::start_options();
  options.download.retries = {.retries = 0, .base_wait = 10ms};   // a run fails at the first wrong body
  apply_start_options(std::move(options));
  apply_command_line({"launcher", "start_mode=test", "patch_url=" + patch.url()});

  LogCapture log;
  MainTaskPeriods periods;
  periods.patch = 60s;
  periods.update = 250ms;
  SharedShell::get();
  rt::spawn(run_main_task(periods));
  auto& recorder = SharedShell::recorder();
  ASSERT_TRUE(recorder.wait_for_event("send_app_ready", 20s));
  ASSERT_TRUE(call("set_app_state", {{"state", 1}}).ok);
  ASSERT_TRUE(eventually([] { return UPDATE_INFO.lock()->update_state == 1; }, 20s));
  const auto list_asked = [&] { return files.request_count("list.z"); };
  ASSERT_EQ(list_asked(), 1u) << "the first check";

  // The click, then four automatic retries: five failed runs.
  ASSERT_TRUE(call("start_update_app", {{"game", ""}}).ok);
  ASSERT_TRUE(eventually([&] { return log.matching("下载多次失败, 等待玩家重试").size() == 1; }, 60s)) << log.all();
  // The page is told that no further run comes by itself, and a page loaded
  // again finds it in the records beside the run's failed files.
  auto stopped = recorder.wait_for_event("download_retries_stopped", 20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(shell::Json::parse(stopped->payload.get<std::string>()), shell::Json::parse(R"({"failed_runs":5})"));
  EXPECT_EQ(recorder.events("download_retries_stopped").size(), 1u);
  auto records = call("get_update_records").value;
  EXPECT_EQ(records["retries_stopped"], stopped->payload);
  EXPECT_EQ(records["download_errors"], recorder.events("download_errors").back().payload);
  EXPECT_TRUE(records["progress"].is_string()) << records.dump();
  EXPECT_EQ(recorder.events("download_errors").size(), 5u);
  EXPECT_FALSE(UPDATE_INFO.lock()->update_requested) << "withdrawn: the timer steps do nothing";
  EXPECT_EQ(UPDATE_INFO.lock()->update_state, 1);
  auto steps = files.requests_for("list.z");
  ASSERT_EQ(steps.size(), 6u);
  // Each retry waits at least twice as long as the one before: 1, 2, 4 and
  // 8 periods after the end of the step before it.
  for (std::size_t k = 2; k < steps.size(); ++k) {
    auto waited = steps[k].at - steps[k - 1].at;
    EXPECT_GE(waited, periods.update * (1 << (k - 2))) << "retry " << k - 1;
  }

  // Nothing more until the player clicks: no request, and nothing that would
  // take the failure and its retry button off the page.
  const auto quiet = recorder.mark();
  std::this_thread::sleep_for(periods.update * 12);
  EXPECT_EQ(list_asked(), 6u);
  EXPECT_EQ(files.request_count("data/a.pak"), 5u);
  for (const auto& e : recorder.events()) {
    if (e.seq < quiet) continue;
    EXPECT_TRUE(e.event != "download_errors" && e.event != "update_downloader" && e.event != "on_game_update_info" &&
                e.event != "game_check_failed" && e.event != "download_retries_stopped")
        << e.event;
  }

  // The click asks again at once, and starts the series anew: an automatic
  // retry follows one period after it.
  ASSERT_TRUE(call("start_update_app", {{"game", ""}}).ok);
  EXPECT_EQ(call("get_update_records").value["retries_stopped"], nullptr);
  EXPECT_TRUE(eventually([&] { return list_asked() == 7u; }, 20s));
  EXPECT_TRUE(eventually([&] { return list_asked() == 8u; }, 20s));
  EXPECT_TRUE(eventually([&] { return recorder.events("download_errors").size() >= 7u; }, 20s));

  // The main task never ends: the program ends here, as the launcher does,
  // without running static destructors under it.
  std::fflush(stdout);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}
