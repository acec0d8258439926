// The router of the page's commands with the headless shell: names, argument
// reading, the answers of each kind, the updater commands, the utility
// commands and their refusals. Reports go to the fake report service.
#include "prelude.hpp"

#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/encryptor.hpp"
#include "app/feature_switches.hpp"
#include "app/program/router.hpp"
#include "app/program/start_options.hpp"
#include "app/report_task.hpp"
#include "app/updater/state.hpp"

#include "report_service.hpp"
#include "support/headless_harness.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace hl = shell::headless;
using shell::Json;
using testing_support::read_file;
using testing_support::working_folder;
using testing_support::write_file;

namespace {

// The working directory (the settings cache and the file commands live below
// it) is a fresh folder, entered before anything reads it.
const bool kInWorkingFolder = (working_folder(), true);

// Builds the fake on the first call and hands back the same one afterwards. It is created with
// `new` and never deleted, so the pointer held by `report_url` stays valid until the process ends.
// The first call also installs the start options, so it has to come before any command that could
// send a report or query a service; the first test below therefore calls it at once.
fakes::FakeReportService& report_service() {
  static auto* service = [] {
    auto* s = new fakes::FakeReportService();
    auto options = testing_support::start_options();
    // The address is asked of the fake each time this function is called, not fixed here.
    options.report_url = [s] { return s->url(); };
    // The patch query and the game check of the updater commands go to a
    // closed local port, never to the build's services.
    options.services.patch = "http://127.0.0.1:9/pc_launcher/index.php";
    options.services.game = "http://127.0.0.1:9/PC/Win64";
    apply_start_options(std::move(options));
    return s;
  }();
  return *service;
}

// One headless application with the router, started by the first test that
// needs it; the tests before it run without an application handle.
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(invoke_handler));

// Goes through the whole shell and blocks until the reply is there. `SharedShell::get()` brings
// the application into being, so a test that needs the state without an application handle must
// use `direct` instead.
hl::Reply call(const std::string& command, Json args = Json::object()) {
  return hl::invoke_wait(SharedShell::get().handle(), command, std::move(args));
}

// Calls the router directly, without a shell: answers whether it took the
// call and, once answered, the answer.
struct Direct {
  // In `answer`, `first` tells success from refusal and `second` is the value or the error text.
  // It stays empty when nothing came within the five seconds `direct` waits, which is a different
  // result from a refusal.
  bool handled = false;
  std::optional<std::pair<bool, Json>> answer;
};
// The responder fulfils a promise, and the function waits on its future. The promise is shared
// with the responder, so an answer that arrives after the five seconds still finds it alive
// although this function has returned. A promise takes one value; a second answer to the same call
// would throw.
Direct direct(const std::string& command, Json args = Json::object()) {
  Direct out;
  auto done = std::make_shared<std::promise<std::pair<bool, Json>>>();
  shell::Invoke c;
  c.command = command;
  c.args = std::move(args);
  c.responder = shell::Responder([done](bool ok, Json v) { done->set_value({ok, std::move(v)}); });
  out.handled = invoke_handler(c);
  // Without this, a name the router does not take would leave the promise unfulfilled while `c`
  // still holds the responder, and each such call would use up the whole wait below.
  c = shell::Invoke{};   // let go of the call (an unanswered one is then rejected)
  auto f = done->get_future();
  if (f.wait_for(5s) == std::future_status::ready) out.answer = f.get();
  return out;
}

// The message of every report the fake received.
std::vector<std::string> reported_messages() {
  std::vector<std::string> out;
  for (auto& u : report_service().uploads()) {
    std::istringstream in(u.content);
    std::string line;
    // The empty body is intended: the loop reads up to four lines into the same string, so the
    // fourth line of the upload, its message, is what remains. Each upload adds one entry, also
    // when it has fewer lines.
    for (int i = 0; i < 4 && std::getline(in, line); ++i) {
    }
    out.push_back(line);
  }
  return out;
}

// Reports arrive some time after the command that caused them, so this polls every 20 ms for at
// most 10 s. The comparison is on the whole message, and a trailing blank counts.
bool wait_for_report(const std::string& message) {
  return testing_support::eventually(
      [&] {
        auto all = reported_messages();
        return std::find(all.begin(), all.end(), message) != all.end();
      },
      10s, 20ms);
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(BeforeTheShell, SetLauncherTitleWithoutAHandleAnswersNull) {
  // Called for its effect: it points the reports and services at local addresses before the router
  // runs for the first time. This test and the next rely on running before anything calls
  // `SharedShell::get()`, and the assertion on the handle checks that.
  report_service();
  ASSERT_FALSE(get_app_handle());
  auto d = direct("set_launcher_title", {{"title", "Tessarine启动器 v1.2.0"}});
  EXPECT_TRUE(d.handled);
  ASSERT_TRUE(d.answer);
  EXPECT_TRUE(d.answer->first);
  EXPECT_EQ(d.answer->second, nullptr);
  // Taking the command must not create an application handle as a side effect.
  EXPECT_FALSE(get_app_handle());
}

// Unlike the title command, which succeeds with null when there is no window to act on, this one
// answers with an error text.
TEST(BeforeTheShell, ConfirmCloseWindowWithoutAHandleIsRefused) {
  ASSERT_FALSE(get_app_handle());
  auto d = direct("confirm_close_window");
  EXPECT_TRUE(d.handled);
  ASSERT_TRUE(d.answer);
  EXPECT_FALSE(d.answer->first);
  EXPECT_EQ(d.answer->second, "找不到应用句柄");
}

TEST(RouterNames, TheThirtyOneWithTheirKindsAndNothingElse) {
  // Every page command once, answered at once or started as a task (the file
  // reads and writes, the URL hand-off and the settings command wait for the
  // file system or another program: tasks). Where a name stands in the table
  // matters to nobody: the router matches exact names.
  const std::map<std::string_view, CommandKind> want = {
      {"read_file_bytes", CommandKind::Task},         {"log_message", CommandKind::AtOnce},
      {"file_exists", CommandKind::AtOnce},           {"write_binary_file", CommandKind::Task},
      {"write_text_file", CommandKind::Task},         {"open_url", CommandKind::Task},
      {"launch_app", CommandKind::Task},              {"kill_game_if_exist", CommandKind::Task},
      {"restart_game", CommandKind::Task},            {"on_click_login", CommandKind::Task},
      {"on_click_register", CommandKind::Task},       {"on_click_auth", CommandKind::Task},
      {"on_click_logout", CommandKind::Task},         {"on_click_qr", CommandKind::Task},
      {"stop_qr_request", CommandKind::Task},         {"on_mobile_login", CommandKind::Task},
      {"get_mobile_code", CommandKind::Task},         {"on_auto_login", CommandKind::Task},
      {"get_user_records", CommandKind::AtOnce},
      {"cache_command", CommandKind::Task},           {"start_check_app", CommandKind::Task},
      {"get_update_info", CommandKind::AtOnce},       {"start_update_app", CommandKind::AtOnce},
      {"set_download_state", CommandKind::AtOnce},    {"query_launcher_patch", CommandKind::Task},
      {"set_app_state", CommandKind::AtOnce},         {"is_app_ready", CommandKind::AtOnce},
      {"has_func_switch", CommandKind::AtOnce},       {"get_update_records", CommandKind::AtOnce},
      {"set_launcher_title", CommandKind::AtOnce},    {"confirm_close_window", CommandKind::Task},
  };
  ASSERT_EQ(want.size(), 31u);
  std::map<std::string_view, CommandKind> table;
  for (const auto& row : command_table()) {
    // `emplace` reports false for a name already in the map. Without this check a duplicate row
    // would vanish in the map and the comparison with `want` could still pass.
    EXPECT_TRUE(table.emplace(row.name, row.kind).second) << row.name << " twice";
    // The kind is stated in the row and also follows from which handler type the variant holds;
    // the two have to agree, or a command declared as answered at once would run as a task or the
    // other way round.
    const bool answers_at_once = !std::holds_alternative<TaskHandler>(row.handler);
    EXPECT_EQ(answers_at_once, row.kind == CommandKind::AtOnce) << row.name << ": its handler fits its kind";
  }
  EXPECT_EQ(table, want);
  ASSERT_EQ(page_command_names().size(), command_table().size());
  for (auto name : page_command_names()) {
    std::string n(name);
    // The close confirmation would end this test's application; it is
    // answered before the shell exists (above) and in the window tests.
    if (n != "confirm_close_window") {
      // No arguments are passed, so a command that needs some answers with a refusal. That is
      // enough here: the name was taken and some answer came, whether success or error.
      auto d = direct(n, Json::object());
      EXPECT_TRUE(d.handled) << n;
      EXPECT_TRUE(d.answer) << n << " answers";
    }
    std::string upper = n;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    // Four near misses for each name. For `open_url` they are `Open_url`, `open_url` with a blank
    // after it, the same with a blank before it, and `open_ur`.
    for (const std::string& other : {upper, n + " ", " " + n, n.substr(0, n.size() - 1)}) {
      auto miss = direct(other);
      EXPECT_FALSE(miss.handled) << '"' << other << '"';
      // The router merely declines the name; the error text comes back when the same call goes
      // through the shell.
      auto via_shell = call(other);
      EXPECT_FALSE(via_shell.ok);
      EXPECT_EQ(via_shell.error(), "unknown command `" + other + "`");
    }
  }
  EXPECT_FALSE(direct("plugin:app|version").handled);
  EXPECT_FALSE(direct("").handled);
}

// Takes each key of each command in turn, gives it every bad value of its kind while the other
// keys are valid, and expects a refusal with the exact text of the shell's argument reader.
// `on_click_login` has three text keys and there are six bad texts, so it alone is called 18
// times.
TEST(RouterArguments, EveryMissingNullOrIllTypedArgumentIsRefused) {
  enum Kind { Text, Int, Bytes };
  struct Cmd {
    const char* name;
    std::vector<std::pair<const char*, Kind>> keys;
  };
  const std::vector<Cmd> commands = {
      {"read_file_bytes", {{"path", Text}}},
      {"log_message", {{"msg", Text}, {"level", Text}}},
      {"file_exists", {{"path", Text}}},
      {"write_binary_file", {{"path", Text}, {"data", Bytes}}},
      {"write_text_file", {{"path", Text}, {"data", Text}}},
      {"open_url", {{"url", Text}}},
      {"on_click_login", {{"account", Text}, {"password", Text}, {"format", Text}}},
      {"on_click_register", {{"account", Text}, {"password", Text}}},
      {"on_click_auth", {{"realName", Text}, {"idCard", Text}}},
      {"on_mobile_login", {{"phone", Text}, {"code", Text}}},
      {"get_mobile_code", {{"phone", Text}}},
      {"cache_command", {{"cmd", Text}, {"key", Text}, {"value", Text}, {"format", Text}}},
      {"start_update_app", {{"game", Text}}},
      {"set_download_state", {{"state", Int}}},
      {"set_app_state", {{"state", Int}}},
      {"has_func_switch", {{"switchName", Text}}},
      {"set_launcher_title", {{"title", Text}}},
  };
  // `nullopt` leaves the key out altogether, while `Json(nullptr)` sends the key with a null
  // value. Both must be refused, so both are in each of the three lists.
  const std::vector<std::optional<Json>> bad_text = {std::nullopt, Json(nullptr), Json(1), Json(true), Json::array(),
                                                     Json::object()};
  // `1.0` and `1e2` are whole in value but written as floating-point numbers, and are refused for
  // that. They are parsed from text to keep that form. 2147483648 and -2147483649 lie one step
  // outside the 32-bit range on either side.
  const std::vector<std::optional<Json>> bad_int = {
      std::nullopt,        Json(nullptr),        Json::parse("1.0"),  Json::parse("1e2"), Json::parse("2147483648"),
      Json::parse("-2147483649"), Json("1"),     Json::parse("1.5"),  Json(true)};
  // A byte must be an integer from 0 to 255, so 256 and -1 are the nearest values outside. One bad
  // element spoils the whole list.
  const std::vector<std::optional<Json>> bad_bytes = {std::nullopt, Json(nullptr), Json("abc"), Json::parse("[256]"),
                                                      Json::parse("[-1]"), Json::parse("[1.0]"), Json::parse("[null]"),
                                                      Json::object()};
  const Json good_text = "x";
  const Json good_int = 3;
  const Json good_bytes = Json::parse("[1,2]");
  auto good = [&](Kind k) { return k == Text ? good_text : k == Int ? good_int : good_bytes; };
  // Obtains the expected error by running the shell's own reader on an equal call, so the wording
  // is not repeated here. It reads `error()` without looking for a value first, so it may be used
  // only with an argument that the reader refuses.
  auto reader = [](Kind k, const shell::Invoke& c, std::string_view key) -> std::string {
    std::string error;
    if (k == Text) {
      auto r = shell::arg_text(c, key);
      error = r.error().text;
    } else if (k == Int) {
      auto r = shell::arg_int(c, key);
      error = r.error().text;
    } else {
      auto r = shell::arg_bytes(c, key);
      error = r.error().text;
    }
    return error;
  };

  // Marker values that show whether a command body ran. None of the bad numbers converts to 4, and
  // `FRONTEND_STARTED` would turn false if a missing or null state were taken as 0.
  DOWNLOAD_STATE = 4;
  FRONTEND_STARTED = true;
  for (const auto& cmd : commands) {
    for (std::size_t i = 0; i < cmd.keys.size(); ++i) {
      auto [key, kind] = cmd.keys[i];
      const auto& bads = kind == Text ? bad_text : kind == Int ? bad_int : bad_bytes;
      for (const auto& bad : bads) {
        Json args = Json::object();
        // For `cache_command` with i = 2, this sets `cmd` and `key` to "x", the next line puts in
        // the bad `value` or leaves it out, and the loop after it sets `format`. Just one argument
        // is wrong in each call, so the error can be tied to it.
        for (std::size_t k = 0; k < i; ++k) args[cmd.keys[k].first] = good(cmd.keys[k].second);
        if (bad) args[key] = *bad;
        // Later keys are present and valid: the first bad one decides.
        for (std::size_t k = i + 1; k < cmd.keys.size(); ++k) args[cmd.keys[k].first] = good(cmd.keys[k].second);
        // The reader names the command and the key in its message, so the probe needs the same
        // command name and arguments as the real call for the texts to be equal.
        shell::Invoke probe;
        probe.command = cmd.name;
        probe.args = args;
        auto reply = call(cmd.name, args);
        SCOPED_TRACE(std::string(cmd.name) + " " + args.dump());
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.error(), reader(kind, probe, key));
        // The comparison above holds for any wording the reader uses. These two checks make sure
        // that the text names both the key and the command.
        EXPECT_NE(reply.error().find(std::string("`") + key + "`"), std::string::npos);
        EXPECT_NE(reply.error().find(std::string("`") + cmd.name + "`"), std::string::npos);
      }
    }
  }
  // No body ran.
  EXPECT_EQ(DOWNLOAD_STATE.load(), 4);
  EXPECT_TRUE(FRONTEND_STARTED.load());

  // Keys are case-sensitive.
  for (auto [command, args] : std::vector<std::pair<const char*, Json>>{
           {"has_func_switch", {{"switchname", "qrLogin"}}},
           {"has_func_switch", {{"SwitchName", "qrLogin"}}},
           {"on_click_auth", {{"realname", "n"}, {"idCard", "i"}}},
           {"read_file_bytes", {{"Path", "x"}}}}) {
    auto reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command << args.dump();
    EXPECT_NE(reply.error().find("the key is missing"), std::string::npos) << reply.error();
  }
  // The edges of the 32-bit range are integers; keys a command does not read are ignored.
  EXPECT_TRUE(call("set_download_state", {{"state", 2147483647}, {"extra", nullptr}}).ok);
  EXPECT_EQ(DOWNLOAD_STATE.load(), 2147483647);
  EXPECT_TRUE(call("set_download_state", {{"state", -2147483648ll}}).ok);
  EXPECT_EQ(DOWNLOAD_STATE.load(), -2147483648ll);
  // The state is global to the process and goes into the record of `get_update_info`; the next
  // test expects it to be 0 there.
  DOWNLOAD_STATE = 0;
}

TEST(RouterAnswers, OneOfEachKind) {
  // Answered at once: null, a boolean, a byte list, a text, a record as JSON text.
  EXPECT_EQ(call("log_message", {{"msg", "hi"}, {"level", "info"}}).value, nullptr);
  // No main task runs in this program, so the flag is set by hand. Trying both values shows that
  // the command reads it on each call.
  APP_READY = false;
  EXPECT_EQ(call("is_app_ready").value, false);
  APP_READY = true;
  EXPECT_EQ(call("is_app_ready").value, true);
  // The length is given because the text begins with a zero byte; built from the bare literal, the
  // string would be empty.
  write_file(fs::current_path() / "bytes.bin", std::string("\x00\xff\n", 3));
  EXPECT_EQ(call("read_file_bytes", {{"path", "bytes.bin"}}).value, Json::parse("[0,255,10]"));
  auto info = call("get_update_info");
  ASSERT_TRUE(info.ok);
  ASSERT_TRUE(info.value.is_string()) << "a record travels as its JSON text";
  // This is the record of an `AppUpdateInfo` in its initial state together with `DOWNLOAD_STATE`
  // at 0. Both are global, so a test that changes either has to put it back.
  EXPECT_EQ(info.value.get<std::string>(),
            R"({"total_size":0,"update_state":0,"game":"","version":{"main":0,"sub":0,"res_version":0},"state":0})");

  // A task with a text answer.
  auto killed = call("kill_game_if_exist");
  ASSERT_TRUE(killed.ok) << killed.error();
  EXPECT_EQ(killed.value, "");
  // A task reads its arguments first.
  auto reg = call("on_click_register", {{"account", "someone"}});
  // `account` is valid here, so the refusal is about `password` alone and comes before the task
  // does any of its work.
  EXPECT_FALSE(reg.ok);
  EXPECT_EQ(reg.error(), "invalid argument `password` for command `on_click_register`: the key is missing");
}

TEST(RouterUpdater, StartUpdateApp) {
  LogCapture log;
  // Puts the shared record back to its initial state under its lock, once at the start against
  // leftovers of earlier tests and once at the end for the later ones.
  auto reset = [] {
    auto info = UPDATE_INFO.lock();
    *info = AppUpdateInfo{};
  };
  reset();
  EXPECT_FALSE(call("start_update_app").ok) << "game is required although unused";
  auto none = call("start_update_app", {{"game", "anything"}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value, nullptr);
  EXPECT_FALSE(UPDATE_INFO.lock()->update_requested) << "nothing to download: nothing requested";

  // Before the main task listens: the flag is set, the failure logged and reported.
  UPDATE_INFO.lock()->update_state = 2;
  ASSERT_TRUE(call("start_update_app", {{"game", ""}}).ok);
  EXPECT_TRUE(UPDATE_INFO.lock()->update_requested);
  // The expected fragment stops at the colon, so it does not depend on what the log writes after
  // the file name.
  EXPECT_TRUE(log.wait_for("[launcher_lib::updater][ERROR] 启动器还未初始化 at app\\updater\\state.cpp :", 5s));
  EXPECT_TRUE(wait_for_report("启动器还未初始化"));

  // With the main task's channel: one message per call.
  auto [tx, rx] = rt::make_channel<bool>();
  *UPDATE_TRIGGER.lock() = tx;
  // The state is still 2 from above. Two calls must leave two messages in the channel, not one
  // merged message, and the third `try_recv` shows that there are no more.
  ASSERT_TRUE(call("start_update_app", {{"game", ""}}).ok);
  ASSERT_TRUE(call("start_update_app", {{"game", ""}}).ok);
  EXPECT_EQ(rx.try_recv(), true);
  EXPECT_EQ(rx.try_recv(), true);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // With nothing to download the call still succeeds but sends no message, even though a channel
  // is now in place.
  UPDATE_INFO.lock()->update_state = 0;
  ASSERT_TRUE(call("start_update_app", {{"game", ""}}).ok);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // The global would otherwise keep a sender whose receiver ends with this test, and a later
  // request would no longer meet the state without a channel.
  UPDATE_TRIGGER.lock()->reset();
  reset();
}

TEST(RouterUpdater, DownloadStateAppStateAndSwitches) {
  auto& recorder = SharedShell::get().backend().recorder();
  // Earlier tests set the download state too, so events of this name may already be recorded. The
  // mark makes the wait below ignore them.
  auto mark = recorder.mark();
  UPDATE_INFO.lock()->game = "brenthaven";
  ASSERT_TRUE(call("set_download_state", {{"state", 7}}).ok);
  EXPECT_EQ(DOWNLOAD_STATE.load(), 7);
  auto ev = recorder.wait_for_event("on_game_update_info", 5s, mark);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->payload.is_string());
  EXPECT_EQ(ev->payload.get<std::string>(),
            R"({"total_size":0,"update_state":0,"game":"brenthaven","version":{"main":0,"sub":0,"res_version":0},"state":7})");
  // Both values are refused before the body runs, so the 7 stored above stays.
  EXPECT_FALSE(call("set_download_state", {{"state", 1.5}}).ok);
  EXPECT_FALSE(call("set_download_state", {{"state", "1"}}).ok);
  EXPECT_EQ(DOWNLOAD_STATE.load(), 7);
  DOWNLOAD_STATE = 0;
  UPDATE_INFO.lock()->game.clear();

  // The number is reduced to a flag: -1 sets it to true just as 1 would, and 0 clears it.
  ASSERT_TRUE(call("set_app_state", {{"state", -1}}).ok);
  EXPECT_TRUE(FRONTEND_STARTED.load());
  ASSERT_TRUE(call("set_app_state", {{"state", 0}}).ok);
  EXPECT_FALSE(FRONTEND_STARTED.load());

  // Each call replaces the whole set, so the empty one gives a known start here and, at the end,
  // leaves nothing for later tests. Between them, a different case, a trailing blank and an empty
  // name all count as other switches.
  replace_func_switches({});
  EXPECT_EQ(call("has_func_switch", {{"switchName", "qrLogin"}}).value, false);
  replace_func_switches({"qrLogin", "other"});
  EXPECT_EQ(call("has_func_switch", {{"switchName", "qrLogin"}}).value, true);
  EXPECT_EQ(call("has_func_switch", {{"switchName", "qrlogin"}}).value, false);
  EXPECT_EQ(call("has_func_switch", {{"switchName", "qrLogin "}}).value, false);
  EXPECT_EQ(call("has_func_switch", {{"switchName", ""}}).value, false);
  replace_func_switches({});
}

TEST(RouterWindow, SetLauncherTitle) {
  LogCapture log;
  auto& backend = SharedShell::get().backend();
  auto reply = call("set_launcher_title", {{"title", "Tessarine启动器 v1.2.0"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_EQ(backend.window_state("main")->title, "Tessarine启动器 v1.2.0");

  // Makes the title request of the main window fail with this text. The failure is cleared right
  // after the call and before the checks, so a failed assertion cannot leave it set for other
  // tests.
  backend.fail_request("main", "set_title", "no title today");
  auto failed = call("set_launcher_title", {{"title", "other"}});
  backend.clear_failures();
  ASSERT_TRUE(failed.ok);
  EXPECT_EQ(failed.value, nullptr);
  // The command answers success although the window refused; the log and the report are where the
  // failure shows. The message itself ends in a blank and the log adds another before `at`, hence
  // two blanks here and one at the end of the reported text.
  EXPECT_TRUE(log.wait_for("[launcher_lib::window][ERROR] fail to set launcher title no title today  at app\\program\\router.cpp :", 5s));
  EXPECT_TRUE(wait_for_report("fail to set launcher title no title today "));
}

TEST(UtilityFiles, ReadWriteAndTest) {
  const auto base = fs::current_path();
  fs::create_directories("sub/inner");
  write_file(base / "empty.txt", "");
  write_file(base / "sub/data.txt", "abc");

  EXPECT_EQ(call("read_file_bytes", {{"path", "empty.txt"}}).value, Json::array());
  // `..` is allowed as long as the resolved path stays inside the working directory; this one
  // leads to `sub/data.txt`. The next line shows the same for an absolute path.
  EXPECT_EQ(call("read_file_bytes", {{"path", "sub/inner/../data.txt"}}).value, Json::parse("[97,98,99]"));
  EXPECT_EQ(call("read_file_bytes", {{"path", (base / "sub/data.txt").string()}}).value, Json::parse("[97,98,99]"));
  auto missing = call("read_file_bytes", {{"path", "nope.txt"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = call("read_file_bytes", {{"path", "sub"}});
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

  EXPECT_EQ(call("file_exists", {{"path", "sub"}}).value, true);
  EXPECT_EQ(call("file_exists", {{"path", "sub/data.txt"}}).value, true);
  EXPECT_EQ(call("file_exists", {{"path", "nope"}}).value, false);
  // The explicit length of 8 keeps the zero byte and the four letters after it. Such a path is
  // answered with false, not with an error.
  EXPECT_EQ(call("file_exists", {{"path", std::string("bad\0name", 8)}}).value, false);

  // Holds both kinds of line ending and the three bytes of a byte order mark in the middle.
  // Reading back the same text shows that nothing is translated, added or stripped.
  const std::string text = "第一行\r\nline two\n\xef\xbb\xbfno BOM added";
  ASSERT_TRUE(call("write_text_file", {{"path", "sub/out.txt"}, {"data", text}}).ok);
  EXPECT_EQ(read_file("sub/out.txt"), text);
  // The new text is shorter than the old one, so any rest of the old content would show.
  ASSERT_TRUE(call("write_text_file", {{"path", "sub/out.txt"}, {"data", "short"}}).ok);
  EXPECT_EQ(read_file("sub/out.txt"), "short");
  ASSERT_TRUE(call("write_binary_file", {{"path", "sub/out.bin"}, {"data", Json::parse("[0,1,255]")}}).ok);
  EXPECT_EQ(read_file("sub/out.bin"), std::string("\x00\x01\xff", 3));
  ASSERT_TRUE(call("write_binary_file", {{"path", "sub/out.bin"}, {"data", Json::array()}}).ok);
  EXPECT_EQ(read_file("sub/out.bin"), "");

  auto no_folder = call("write_text_file", {{"path", "absent/out.txt"}, {"data", "x"}});
  EXPECT_FALSE(no_folder.ok);
  EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
  // A write does not create missing folders on its way.
  EXPECT_FALSE(fs::exists("absent"));
}

TEST(UtilityFiles, PathsOutsideTheWorkingDirectoryAreRefused) {
  TempFolder outside;
  write_file(outside.path() / "secret.txt", "secret");
  fs::create_directories("links");
  fs::create_symlink(outside.path() / "secret.txt", "links/to_secret");
  fs::create_directory_symlink(outside.path(), "links/to_outside");
  write_file(fs::current_path() / "inside.txt", "in");
  fs::create_symlink(fs::current_path() / "inside.txt", "links/to_inside");

  // The paths leave the working directory by `..`, by an absolute path, or through a link.
  // `missing/../../x.txt` passes through a folder that does not exist, and
  // `links/to_outside/new.txt` names a file that does not exist yet, so neither can be judged by
  // looking up an existing file.
  const std::vector<std::string> refused = {
      "../x.txt",
      "sub/../../x.txt",
      "missing/../../x.txt",
      (outside.path() / "secret.txt").string(),
      "/etc/hostname",
      "links/to_secret",
      "links/to_outside/secret.txt",
      "links/to_outside/new.txt",
  };
  LogCapture log;
  for (const auto& p : refused) {
    SCOPED_TRACE(p);
    // The file test never rejects: a path outside is answered false and the
    // refusal is logged.
    auto exists = call("file_exists", {{"path", p}});
    ASSERT_TRUE(exists.ok) << exists.error();
    EXPECT_EQ(exists.value, false);
    // The log is captured over the whole loop. Matching the text before the path as well keeps the
    // counts apart: `../x.txt` is also the end of `sub/../../x.txt`, but there it does not follow
    // the colon directly.
    EXPECT_EQ(log.matching("[launcher_lib][WARN] file_exists: 路径不在工作目录内，拒绝访问: " + p).size(), 1u)
        << log.all();
    for (const auto& [command, args] : std::vector<std::pair<const char*, Json>>{
             {"read_file_bytes", {{"path", p}}},
             {"write_text_file", {{"path", p}, {"data", "overwritten"}}},
             {"write_binary_file", {{"path", p}, {"data", Json::parse("[1]")}}}}) {
      auto reply = call(command, args);
      EXPECT_FALSE(reply.ok) << command;
      EXPECT_EQ(reply.error(), "路径不在工作目录内，拒绝访问: " + p) << command;
    }
  }
  // A refusal in the answer alone would not prove that nothing was written, so the targets
  // themselves are checked.
  EXPECT_EQ(read_file(outside.path() / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside.path() / "new.txt"));
  EXPECT_FALSE(fs::exists(fs::current_path().parent_path() / "x.txt"));

  // A link that stays inside is followed.
  EXPECT_EQ(call("read_file_bytes", {{"path", "links/to_inside"}}).value, Json::parse("[105,110]"));
  // "." is the working directory itself.
  EXPECT_EQ(call("file_exists", {{"path", "."}}).value, true);
}

// A write goes through a temporary file renamed over the old one: a write
// that fails half-way (here at the process's file-size limit) leaves the old
// file whole, and a written file keeps the old one's mode.
TEST(UtilityFiles, AFailedWriteLeavesTheOldFileWhole) {
  // 300 KiB of old content is written before the limit is lowered to 256 KiB. The 512 KiB of new
  // content then fail after 256 KiB, with part of the data already written.
  const std::string old_text(300 * 1024, 'o');
  write_file(fs::current_path() / "kept.txt", old_text);
  ::chmod("kept.txt", 0640);

  struct sigaction ignore {}, before {};
  // The default action of `SIGXFSZ` ends the process. With the signal ignored, the write that
  // passes the limit fails with an error the command can answer.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &before);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // afterwards. The limit holds for the whole process, including any other file it writes
  // meanwhile, so limit and signal action are restored before the first check.
  rlimit small = old_limit;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = call("write_text_file", {{"path", "kept.txt"}, {"data", std::string(512 * 1024, 'n')}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &before, nullptr);

  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file("kept.txt"), old_text);
  for (const auto& entry : fs::directory_iterator(fs::current_path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path() << " left behind";

  ASSERT_TRUE(call("write_binary_file", {{"path", "kept.txt"}, {"data", Json::parse("[1,2]")}}).ok);
  EXPECT_EQ(read_file("kept.txt"), "\x01\x02");
  // A rename puts a new file in place of the old one, so the mode 0640 set above survives only if
  // it is carried over to the temporary file. The mask removes the file type bits from `st_mode`.
  struct stat st {};
  ASSERT_EQ(::stat("kept.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A FIFO is not a file the page reads: refused at once.
TEST(UtilityFiles, AFifoIsNotRead) {
  // Nothing ever opens the other end. An ordinary blocking open for reading would wait for a
  // writer, and the call would never be answered.
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  auto r = call("read_file_bytes", {{"path", "pipe"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Invalid argument (os error 22)");
}

TEST(UtilityLog, LevelsPrintAndNoForgedLines) {
  LogCapture log;
  ASSERT_TRUE(call("log_message", {{"msg", "boom"}, {"level", "ERROR"}}).ok);
  ASSERT_TRUE(call("log_message", {{"msg", "careful"}, {"level", "Warning"}}).ok);
  ASSERT_TRUE(call("log_message", {{"msg", "w"}, {"level", "warn"}}).ok);
  ASSERT_TRUE(call("log_message", {{"msg", "d"}, {"level", "debug"}}).ok);
  ASSERT_TRUE(call("log_message", {{"msg", "e"}, {"level", ""}}).ok);
  // The level `print` goes to standard output instead of the log, so the capture surrounds that
  // one call.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(call("log_message", {{"msg", "to stdout"}, {"level", "print"}}).ok);
  auto printed = testing::internal::GetCapturedStdout();
  // Both the message and the level carry line breaks. They must come out as the two characters
  // `\n`, so that one call stays one log line; a level that matches no known name is logged as
  // INFO.
  ASSERT_TRUE(call("log_message", {{"msg", "a\nb\r\n[2024-01-01][00:00:00][launcher_lib][ERROR] forged"},
                                   {"level", "info\n[x][ERROR] y"}})
                  .ok);
  // The page's own lines (a report of an earlier error may log its end meanwhile).
  auto lines = log.matching("[launcher_lib][");
  // Seven calls were made and one of them printed, which leaves six lines. The level is recognised
  // without regard to case, but the line repeats it as the page wrote it.
  ASSERT_EQ(lines.size(), 6u) << log.all();
  EXPECT_NE(lines[0].find("[launcher_lib][ERROR] ERROR: boom"), std::string::npos);
  EXPECT_NE(lines[1].find("[launcher_lib][WARN] Warning: careful"), std::string::npos);
  EXPECT_NE(lines[2].find("[launcher_lib][WARN] warn: w"), std::string::npos);
  EXPECT_NE(lines[3].find("[launcher_lib][INFO] debug: d"), std::string::npos);
  EXPECT_NE(lines[4].find("[launcher_lib][INFO] : e"), std::string::npos);
  EXPECT_NE(lines[5].find("[launcher_lib][INFO] info\\n[x][ERROR] y: a\\nb\\r\\n[2024-01-01][00:00:00][launcher_lib]"
                          "[ERROR] forged"),
            std::string::npos)
      << lines[5];
  EXPECT_EQ(printed, "print: to stdout\n");
}

TEST(UtilityCache, CommandsOnTheSettingsCache) {
  auto c = [](const char* cmd, const char* key, const char* value, const char* format) {
    return call("cache_command", {{"cmd", cmd}, {"key", key}, {"value", value}, {"format", format}});
  };
  const auto file = fs::current_path() / "Cache" / "settings.json";

  // An empty key is refused for `set`, while `get` with an empty key, further below, answers an
  // empty text like any key that is absent.
  auto no_key = c("set", "", "v", "");
  EXPECT_FALSE(no_key.ok);
  EXPECT_EQ(no_key.error(), "失败: key不能为空");
  EXPECT_FALSE(cache_get(""));

  EXPECT_EQ(c("set", "autoLogin", "1", "").value, "success");
  EXPECT_EQ(c("get", "autoLogin", "", "").value, "1");
  EXPECT_EQ(cache_get("autoLogin"), "1");
  EXPECT_NE(read_file(file).find("\"autoLogin\""), std::string::npos);

  // With `-s` the value is stored in another form: neither the plain `cache_get` nor the file
  // shows the original text, and `get` with `-s` gives it back.
  EXPECT_EQ(c("set", "USER_INFO", "token-123456", "-s").value, "success");
  EXPECT_NE(cache_get("USER_INFO"), "token-123456") << "stored protected";
  EXPECT_EQ(read_file(file).find("token-123456"), std::string::npos);
  EXPECT_EQ(c("get", "USER_INFO", "", "-s").value, "token-123456");
  EXPECT_EQ(c("get", "absent", "", "-s").value, "");
  EXPECT_EQ(c("get", "", "", "").value, "");

  // An empty value removes the key and writes the file again, present or not.
  fs::remove(file);
  // This test has not set `savePwd`, and the file was removed just before, so its return shows
  // that the write happens even when there is nothing to remove.
  EXPECT_EQ(c("set", "savePwd", "", "-s").value, "success");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(c("set", "autoLogin", "", "").value, "success");
  EXPECT_FALSE(cache_get("autoLogin"));

  auto no_value = call("cache_command", {{"cmd", "get"}, {"key", "k"}, {"format", ""}});
  EXPECT_FALSE(no_value.ok);
  EXPECT_EQ(no_value.error(), "invalid argument `value` for command `cache_command`: the key is missing");
  // The command word is matched exactly, including its case.
  for (const char* other : {"del", "Set", "GET"}) {
    auto r = c(other, "k", "v", "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), std::string("不支持的缓存指令 ") + other);
  }
}

// Puts a script named `xdg-open` at the front of `PATH`, so the command under test starts it
// instead of the system's handler. This works because the shell runs in this same process and sees
// the changed environment.
class UtilityOpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    const fs::path script = dir_.path() / "bin" / "xdg-open";
    // The script records its first argument before it decides on its exit code, so a failing
    // hand-off leaves a record too. It exits with 1 unless it got exactly one argument, and with 3
    // if the address contains "fail".
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s' \"$1\" > \"" << (dir_.path() / "opened").string() << "\"\n"
                             "[ \"$#\" = 1 ] || exit 1\n"
                             "case \"$1\" in *fail*) exit 3;; esac\n";
    fs::permissions(script, fs::perms::owner_all);
    // The old value is kept behind the new folder, since the scripts also need ordinary programs
    // such as `touch` and `sleep`, and is put back in `TearDown`.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // Takes the record away as it reads it, so each check sees only hand-offs made since the one
  // before; `nullopt` means that the handler was not started.
  std::optional<std::string> opened() {
    if (!fs::exists(dir_.path() / "opened")) return std::nullopt;
    auto s = read_file(dir_.path() / "opened");
    fs::remove(dir_.path() / "opened");
    return s;
  }

  TempFolder dir_;
  std::string old_path_;
};

TEST_F(UtilityOpenUrl, HandsHttpAddressesWholeToTheHandler) {
  // The `&`, the quotes and the semicolon would split or change the address if it went through a
  // command line. It has to arrive unchanged as a single argument.
  auto r = call("open_url", {{"url", "https://agreement.tessarine.example.com/v19/privacy?a=1&b=\"q\";rm"}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(opened(), "https://agreement.tessarine.example.com/v19/privacy?a=1&b=\"q\";rm");
  ASSERT_TRUE(call("open_url", {{"url", "HTTP://H.example/p"}}).ok);
  EXPECT_EQ(opened(), "HTTP://H.example/p");

  auto failing = call("open_url", {{"url", "https://h.example/fail"}});
  EXPECT_FALSE(failing.ok);
  EXPECT_TRUE(failing.error().starts_with("Failed to open URL: ")) << failing.error();
  // Discards the record of the failed hand-off; otherwise the first refused address below would
  // seem to have reached the handler.
  opened();

  // Other schemes, a bare path, an empty text and an address with a leading `-`, which a program
  // could take for an option, are refused before the handler is started.
  for (const char* odd : {"file:///etc/passwd", "javascript:alert(1)", "ftp://h.example/", "/etc/passwd",
                          "mailto:a@b.example", "-https://h.example", ""}) {
    auto refused = call("open_url", {{"url", odd}});
    EXPECT_FALSE(refused.ok) << odd;
    EXPECT_TRUE(refused.error().starts_with("Failed to open URL: ")) << refused.error();
    EXPECT_EQ(opened(), std::nullopt) << odd << " reached the handler";
  }
}

// The hand-off waits for the system's handler off the event-loop thread: while
// a slow handler runs, other commands are answered.
TEST_F(UtilityOpenUrl, ASlowHandlerDoesNotHoldOtherCommands) {
  // Replaces the script from `SetUp` with one that reports its start by creating a file and then
  // waits until the test creates `release`. The two files give a fixed order of events without
  // relying on timing.
  const fs::path release = dir_.path() / "release";
  const fs::path script = dir_.path() / "bin" / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\n"
                           "touch \"" << (dir_.path() / "started").string() << "\"\n"
                           "while [ ! -e \"" << release.string() << "\" ]; do sleep 0.05; done\n";
  fs::permissions(script, fs::perms::owner_all);

  // Returns a future instead of waiting, so the test can go on while the handler runs.
  auto opening = hl::invoke(SharedShell::get().handle(), "open_url", {{"url", "https://h.example/slow"}});
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(dir_.path() / "started"); }, 20s));
  auto ready = call("is_app_ready");
  EXPECT_TRUE(ready.ok) << ready.error();
  // A wait of zero only looks at the state: a timeout means the handler was still running when
  // `is_app_ready` was answered. Without this check, the answer could have come after the hand-off
  // had ended.
  EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout) << "the hand-off ended early";
  std::ofstream(release) << "";
  ASSERT_EQ(opening.wait_for(20s), std::future_status::ready);
  auto opened_reply = opening.get();
  EXPECT_TRUE(opened_reply.ok) << opened_reply.error();
}
