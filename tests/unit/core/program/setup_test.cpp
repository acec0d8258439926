// The setup hook, the second-start hand-over, the app plug-in and the interim
// router, against the headless shell (the main task has its own net test).
#include "app/app_config.hpp"
#include "app/context.hpp"
#include "app/launcher/running.hpp"
#include "app/launcher/uri.hpp"
#include "app/program/lib.hpp"
#include "app/program/router.hpp"
#include "app/program/window_events.hpp"
#include "app/sign_in_hooks.hpp"
#include "support/headless_harness.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace launcher;
using namespace std::chrono_literals;
namespace headless = shell::headless;

namespace {

// Runs the whole launcher on a headless backend, with the plug-in, window event handler, invoke
// handler and setup hook attached. Tests drive it through handle() and read the outcome from the
// backend. Members are destroyed in reverse order, so the running app goes before this struct lets
// go of the backend.
struct Launcher {
  std::shared_ptr<headless::HeadlessBackend> backend = headless::make_backend();
  std::unique_ptr<headless::Running> running;

  explicit Launcher(std::vector<std::string> args) {
    // The test's command line gets in only here, so it has to be set before the app is built and
    // its setup hook runs.
    shell::set_process_args(std::move(args));
    auto app = shell::Builder(backend)
                   .plugin(app_plugin())
                   .on_window_event(on_main_window_event)
                   .invoke_handler(invoke_handler)
                   .setup(app_setup)
                   .build(build_app_config());
    // A gtest ASSERT cannot be used in a constructor, because it returns from the function. The
    // error text is evaluated only when the check fails.
    EXPECT_TRUE(app.has_value()) << app.error().text;
    running = std::make_unique<headless::Running>(std::move(*app));
  }
  shell::AppHandle handle() const { return running->handle(); }
};

}  // namespace

TEST(Setup, LastParsingLaunchAddressBecomesThePendingList) {
  // The pending list belongs to the process and outlives a Launcher, so whatever an earlier test
  // left is taken out first.
  take_pending_launch_uris();
  // Of the three addresses only the first parses: "abc" is not a numeric id and the scheme in
  // capitals is not recognised. The two later ones therefore do not replace game 12.
  Launcher launcher({"/opt/launcher/launcher", "start_mode=test", "velkorgame://launchgame/12?a=1&b=2",
                     "velkorgame://launchgame/abc", "VELKORGAME://launchgame/9"});
  ASSERT_TRUE(launcher.running->serving());
  // The id comes first as game_id=12, then the query pairs in their order. Taking the list also
  // empties it.
  EXPECT_EQ(take_pending_launch_uris(), (std::vector<std::string>{"game_id=12", "a=1", "b=2"}));

  // The tray icon is the window icon, with no menu, tooltip or title.
  auto trays = launcher.backend->trays();
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].icon.width, 256u);
  EXPECT_EQ(trays[0].icon.rgba, default_window_icon()->rgba);
  EXPECT_FALSE(trays[0].menu_on_left_click);
  EXPECT_FALSE(trays[0].tooltip.has_value());
  EXPECT_FALSE(trays[0].title.has_value());

  // The handle is stored: the main task can go on.
  auto stored = get_app_handle();
  ASSERT_TRUE(stored.has_value());
  // Comparing the cores shows that the stored handle belongs to this launcher and is not one left
  // by an earlier test.
  EXPECT_EQ(stored->core(), launcher.handle().core());
}

TEST(Setup, StartWithoutLaunchAddressLeavesNoPendingList) {
  take_pending_launch_uris();
  // The prefix is right but no id follows it, so the address does not parse and nothing is stored.
  Launcher launcher({"/opt/launcher/launcher", "velkorgame://launchgame/"});
  ASSERT_TRUE(launcher.running->serving());
  EXPECT_TRUE(take_pending_launch_uris().empty());
}

// The setup hook sets the sign-in hooks: a sign-in takes the launch that
// waited for it and starts it, a sign-out stops the launch under way.
TEST(Setup, SetsTheSignInHooks) {
  // Hooks are process-wide too. Empty ones replace those an earlier Launcher installed, otherwise
  // the "no hook" check below would depend on the order of the tests.
  set_signed_in_hook({});
  set_signed_out_hook({});
  take_pending_launch_uris();
  set_pending_launch_uris({"game_id=7"});
  run_signed_in_hook();
  EXPECT_EQ(take_pending_launch_uris(), std::vector<std::string>{"game_id=7"}) << "no hook before the setup hook";

  Launcher launcher({"/opt/launcher/launcher"});
  ASSERT_TRUE(launcher.running->serving());
  testing_support::LogCapture log;
  set_pending_launch_uris({"game_id=7"});
  run_signed_in_hook();
  // Checked without waiting: the hook takes the list before it returns. The launch may fail later,
  // which is why the log line gets up to 5 s.
  EXPECT_TRUE(take_pending_launch_uris().empty());
  // No player and no game here: the launch fails and says so.
  EXPECT_TRUE(log.wait_for("处理待启动的 URI 参数失败", 5s)) << log.all();

  // Holding the gate's ticket plays the part of a launch under way. release() answers true here
  // because the sign-out came while the ticket was held.
  auto ticket = enter_launch_gate();
  ASSERT_TRUE(ticket);
  run_signed_out_hook();
  EXPECT_TRUE(ticket->release()) << "a sign-out stops the game of the launch under way";
}

TEST(SecondInstance, LaunchAddressBeforeSignInWaitsAsPendingAndShowsTheWindow) {
  Launcher launcher({"/opt/launcher/launcher"});
  ASSERT_TRUE(launcher.running->serving());
  take_pending_launch_uris();
  // Hidden and without focus, the window can pass the checks below only if the hand-over really
  // shows and focuses it.
  launcher.backend->update_window("main", [](headless::WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
  // Events and requests of the start-up are recorded as well; the mark separates them from what
  // the second start causes.
  auto mark = launcher.backend->recorder().mark();

  // The lambda keeps its own copy of the handle. The effects are awaited below instead of being
  // read straight after this call.
  launcher.handle().run_on_main_thread([app = launcher.handle()] {
    on_second_instance(app, {"/opt/launcher/launcher", "velkorgame://launchgame/1000001?x=y", "velkorgame://x"},
                       "/home/player");
  });
  auto event = launcher.backend->recorder().wait_for_event("uri-launch", 5s, mark);
  ASSERT_TRUE(event.has_value());
  // The event carries the address as it was given, not the parsed list.
  EXPECT_EQ(event->payload, "velkorgame://launchgame/1000001?x=y");

  std::vector<std::string> pending;
  // The list may be filled after the event is seen, so this polls for up to 2 s (200 times 10 ms).
  // A take empties the list, so the loop must stop at the first one that returns something.
  for (int i = 0; i < 200 && pending.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    pending = take_pending_launch_uris();
  }
  EXPECT_EQ(pending, (std::vector<std::string>{"game_id=1000001", "x=y"}));
  // The focus is requested after the show, so waiting for the focus covers both.
  for (int i = 0; i < 200 && !launcher.backend->window_state("main")->focused; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(launcher.backend->window_state("main")->visible);
  EXPECT_TRUE(launcher.backend->window_state("main")->focused);
  std::vector<std::string> requests;
  for (const auto& r : launcher.backend->recorder().requests())
    if (r.seq > mark) requests.push_back(r.name);
  EXPECT_EQ(requests, (std::vector<std::string>{"show", "set_focus"}));
  // Both addresses carry the prefix: each is announced; the one that does not parse changes nothing.
  EXPECT_EQ(launcher.backend->recorder().events("uri-launch").size(), 2u);
}

// Without a launch address (the scheme in capitals is none) a later start
// launches nothing; it only asks for the window, which is shown already and
// gets the focus.
TEST(SecondInstance, ArgumentsWithoutTheSchemeOnlyAskForTheWindow) {
  Launcher launcher({"/opt/launcher/launcher"});
  ASSERT_TRUE(launcher.running->serving());
  take_pending_launch_uris();
  auto mark = launcher.backend->recorder().mark();
  launcher.handle().run_on_main_thread([app = launcher.handle()] {
    on_second_instance(app, {"/opt/launcher/launcher", "VELKORGAME://launchgame/1"}, "/tmp");
  });
  // Nothing signals that no launch happened, so a fixed wait gives a wrong event time to appear
  // before its absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(launcher.backend->recorder().events("uri-launch").empty());
  std::vector<std::string> requests;
  for (const auto& r : launcher.backend->recorder().requests())
    if (r.seq >= mark) requests.push_back(r.name);
  // The first two requests only ask about the state. The window is visible and not minimized, so
  // no show follows.
  EXPECT_EQ(requests, (std::vector<std::string>{"is_visible", "is_minimized", "set_focus"}));
  EXPECT_TRUE(take_pending_launch_uris().empty());
}

TEST(AppPlugin, VersionAnsweredShowRefusedByThePermissionTable) {
  Launcher launcher({"/opt/launcher/launcher"});
  auto version = headless::invoke_wait(launcher.handle(), "plugin:app|version");
  ASSERT_TRUE(version.ok) << version.error();
  EXPECT_EQ(version.value, std::string(kAppVersion));
  auto name = headless::invoke_wait(launcher.handle(), "plugin:app|name");
  EXPECT_EQ(name.value, "Tessarine");
  auto shell_version = headless::invoke_wait(launcher.handle(), "plugin:app|shell_version");
  EXPECT_EQ(shell_version.value, shell::kShellVersion);
  auto show = headless::invoke_wait(launcher.handle(), "plugin:app|show");
  EXPECT_FALSE(show.ok);
  EXPECT_EQ(show.error(), "Command plugin:app|show not allowed by ACL");
  // The same command was answered above for the main window. Permission depends on the calling
  // window, and "other" has none for it.
  auto other_window = headless::invoke_wait(launcher.handle(), "plugin:app|version", shell::Json::object(),
                                            headless::CallFrom{"other"});
  EXPECT_FALSE(other_window.ok);
}

TEST(Router, ThePageCommandsReachTheRouter) {
  Launcher launcher({"/opt/launcher/launcher"});
  auto reply = headless::invoke_wait(launcher.handle(), "cache_command", {{"cmd", "get"}});
  EXPECT_FALSE(reply.ok);
  // A complaint about the missing key proves that the command was found and its arguments were
  // being read.
  EXPECT_EQ(reply.error(), "invalid argument `key` for command `cache_command`: the key is missing");
  // Command names are matched exactly, so one capital letter makes the name unknown.
  auto unknown = headless::invoke_wait(launcher.handle(), "Cache_command");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error(), "unknown command `Cache_command`");
}

TEST(UriLaunch, SignedInLaunchStartsTheGameOfTheId) {
  Launcher launcher({"/opt/launcher/launcher"});
  take_pending_launch_uris();
  // With a user set, the launch goes ahead instead of being kept as pending.
  lock_app_context()->logged_in_user = UserLoginData{.account = "player"};
  auto window = launcher.handle().get_window("main");
  ASSERT_TRUE(window.has_value());
  auto result = rt::block_on(handle_uri_launch(*window, "velkorgame://launchgame/1000001?x=y"));
  // The context is shared by the whole process, so the user is removed before the ASSERT lines,
  // which could leave the test early and keep it signed in for later tests.
  lock_app_context()->logged_in_user.reset();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "应用文件不存在");   // this folder holds no game
  EXPECT_TRUE(take_pending_launch_uris().empty());

  // Nobody is signed in any more, yet the answer is the path error: a malformed address is refused
  // and not kept for a later sign-in.
  auto bad = rt::block_on(handle_uri_launch(*window, "velkorgame://open/1"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "URI 路径格式错误，应为: velkorgame://launchgame/<游戏ID>");
}
