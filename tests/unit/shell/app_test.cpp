// The application core through the headless backend: page-call routing,
// events to the page, resources, window requests across threads, the builder,
// the process plug-in, window close and tray events.
#include "app/app_config.hpp"
#include "platform/process.hpp"
#include "support/headless_harness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using shell::Json;
namespace hl = shell::headless;

// A log of the calls that reached a handler. Handlers append to it while the test reads it from
// its own thread, so both sides take the mutex. The two vectors grow together: entry i of each
// belongs to the same call.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<std::optional<Json>> scopes;
  void add(const shell::Invoke& call) {
    std::lock_guard lock(mutex);
    commands.push_back(call.command);
    scopes.push_back(call.scope);
  }
};

// A router that knows "ping" (answers at once), "later" (answers from another
// thread) and "drop" (claims the call and never answers).
shell::InvokeHandler router(Seen& seen) {
  // The handler keeps a reference, so the Seen must outlive the application; the tests declare it
  // first for that reason. The returned bool says whether the call was claimed, not whether it
  // succeeded: a rejected "ping" still returns true, while false leaves the call to the core,
  // which rejects it by name.
  return [&seen](shell::Invoke& call) {
    // Logged before the name is looked at, so a command that is then declined counts as seen as
    // well.
    seen.add(call);
    if (call.command == "ping") {
      // A missing n or one that is not an integer, such as 1.5, ends in a rejection whose text
      // names the argument.
      auto n = shell::arg_int(call, "n");
      if (!n) {
        call.responder.reject(n.error().text);
        return true;
      }
      call.responder.resolve(*n + 1);
      return true;
    }
    if (call.command == "later") {
      // The thread takes its own copy of the responder, because call is only a reference and the
      // handler returns long before the answer is sent.
      std::thread([r = call.responder] {
        std::this_thread::sleep_for(10ms);
        r.resolve("late answer");
      }).detach();
      return true;
    }
    // Claimed without an answer; the page must still get a rejection, which then has to come from
    // the core.
    if (call.command == "drop") return true;
    return false;
  };
}

shell::Plugin demo_plugin(Seen& seen) {
  shell::Plugin p;
  p.name = "demo";
  p.page_script = "/* demo page script */";
  // "other" and "scoped" are logged here and then declined, which lets a test look at the scope of
  // a call that ends in a rejection.
  p.invoke = [&seen](shell::Invoke& call) {
    seen.add(call);
    if (call.command != "hello") return false;
    call.responder.resolve("hi");
    return true;
  };
  return p;
}

shell::Config config_with_grants() {
  auto config = hl::test_config();
  // "plugin:demo|ungranted" is left out on purpose: the routing test needs one command of a known
  // plug-in that has no grant.
  hl::grant(config, {"plugin:demo|hello", "plugin:demo|other", "plugin:event|listen", "plugin:event|emit",
                     "plugin:resources|close", "plugin:process|exit", "plugin:process|restart"});
  // The last argument is the scope handed to the handler along with the call; it reads back as
  // allow[0].url.
  hl::grant(config, {"plugin:demo|scoped"}, "main", Json{{"allow", {{{"url", "https://*"}}}}});
  return config;
}

TEST(ShellApp, RoutesPageCalls) {
  Seen seen;
  auto backend = hl::make_backend();
  auto app = shell::Builder(backend).plugin(demo_plugin(seen)).invoke_handler(router(seen)).build(config_with_grants());
  ASSERT_TRUE(app) << app.error();
  // The application moves into Running, so from here on the test reaches it through the handle
  // only.
  hl::Running running(std::move(*app));
  ASSERT_TRUE(running.serving());
  auto h = running.handle();

  // Own commands go to the router by their bare names.
  auto r = hl::invoke_wait(h, "ping", {{"n", 41}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(r.value, 42);
  r = hl::invoke_wait(h, "ping", {{"n", 1.5}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("`n`"), std::string::npos);
  // The answer comes from the detached thread about 10 ms later, so this also shows that a call
  // outlives its handler.
  r = hl::invoke_wait(h, "later");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "late answer");

  // Unknown names, a name differing only in case, and a handler that claims a
  // call but drops it: each gets a rejection naming the command.
  for (auto name : {"nosuch", "Ping", "ping "}) {
    r = hl::invoke_wait(h, name, {{"n", 1}});
    EXPECT_FALSE(r.ok) << name;
    // The backticks pin the exact name: for "ping " the trailing space has to appear in the text.
    EXPECT_NE(r.error().find(std::string("`") + name + "`"), std::string::npos) << r.error();
  }
  r = hl::invoke_wait(h, "drop");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("`drop`"), std::string::npos) << r.error();

  // Plug-in commands: the plug-in sees the bare name and the grant's scope.
  r = hl::invoke_wait(h, "plugin:demo|hello");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "hi");
  // Granted, so it passes the permission check, and then declined by the plug-in: the rejection
  // comes from a later step than that of an ungranted command.
  r = hl::invoke_wait(h, "plugin:demo|other");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("other"), std::string::npos);
  r = hl::invoke_wait(h, "plugin:demo|scoped");
  EXPECT_FALSE(r.ok);
  {
    // The block ends the lock before the next call; a handler that logs would otherwise wait for
    // the mutex while this thread waits for its answer.
    std::lock_guard lock(seen.mutex);
    ASSERT_GE(seen.commands.size(), 2u);
    // The router and the plug-in share one log, so the newest entry is the call just made, under
    // its bare name.
    EXPECT_EQ(seen.commands.back(), "scoped");
    ASSERT_TRUE(seen.scopes.back());
    EXPECT_EQ(seen.scopes.back()->at("allow")[0].at("url"), "https://*");
  }

  // The permission check and the origin rule come before any handler.
  const auto before = [&] {
    // Counted in a lambda run on the spot, so that the lock is released again before the calls
    // below.
    std::lock_guard lock(seen.mutex);
    return seen.commands.size();
  }();
  // The full text is compared here, as the page sees it, with the plug-in prefix kept in the name.
  r = hl::invoke_wait(h, "plugin:demo|ungranted");
  EXPECT_EQ(r.error(), "Command plugin:demo|ungranted not allowed by ACL");
  r = hl::invoke_wait(h, "plugin:process|exit", {{"code", 3}}, {.window = "other"});
  EXPECT_FALSE(r.ok);   // no window "other"
  // "ping" with a valid n would succeed from the window's own page, so only the origin can be the
  // reason; the next call does the same for a frame that is not the main one.
  r = hl::invoke_wait(h, "ping", {{"n", 1}}, {.local_origin = false});
  EXPECT_FALSE(r.ok);
  r = hl::invoke_wait(h, "ping", {{"n", 1}}, {.main_frame = false});
  EXPECT_FALSE(r.ok);
  // A plug-in name without a "|command" part names no command at all.
  r = hl::invoke_wait(h, "plugin:demo", {});
  EXPECT_FALSE(r.ok);
  {
    std::lock_guard lock(seen.mutex);
    // None of the five calls since the count was taken got as far as a handler that logs.
    EXPECT_EQ(seen.commands.size(), before);
  }
}

TEST(ShellApp, InitScriptIsBridgeThenPluginScriptsInOrder) {
  Seen seen;
  auto backend = hl::make_backend();
  auto app = shell::Builder(backend).plugin(demo_plugin(seen)).plugin(shell::process_plugin()).build(hl::test_config());
  ASSERT_TRUE(app);
  // The loop is never started in this test: the script is complete as soon as build returns.
  const std::string& s = app->handle().core()->init_script();
  auto bridge = s.find("Object.defineProperty(window, '__LAUNCHER__'");
  auto demo = s.find("/* demo page script */");
  auto process = s.find("plugin:process|restart");
  // These checks are needed before the order is compared: npos is the largest value of its type,
  // so a missing last script would pass as coming after the others.
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(demo, std::string::npos);
  ASSERT_NE(process, std::string::npos);
  EXPECT_LT(bridge, demo);
  EXPECT_LT(demo, process);
}

TEST(ShellApp, EventsReachEveryPageWithTheirPayloadIntact) {
  auto config = config_with_grants();
  // A copy, not a reference: push_back may move the vector's elements. Everything but the label
  // stays equal to the first window.
  auto second = config.windows.front();
  second.label = "aux";
  config.windows.push_back(second);
  // The second window gets a grant of its own for the emit it makes at the end of the test.
  hl::grant(config, {"plugin:event|emit"}, "aux");
  hl::grant(config, {"plugin:event|emit_to"});
  auto backend = hl::make_backend();
  auto app = shell::Builder(backend).build(config);
  ASSERT_TRUE(app);
  hl::Running running(std::move(*app));
  auto h = running.handle();

  auto r = hl::invoke_wait(h, "plugin:event|listen", {{"event", "x"}, {"handler", 7}});
  EXPECT_TRUE(r.ok);
  // The reply to listen is the handler number the page passed in.
  EXPECT_EQ(r.value, 7);

  // Quotes, a backslash, a closing script tag and U+2028 are the characters that can break a text
  // placed inside a script.
  const Json payload = {{"text", "游戏正在运行中，\"确定\"要关闭吗？\\ </script>"}, {"sep", "a\u2028b"}, {"n", 1}};
  r = hl::invoke_wait(h, "plugin:event|emit", {{"event", "close_window_confirm"}, {"payload", payload}});
  ASSERT_TRUE(r.ok) << r.error();
  auto events = backend->recorder().events("close_window_confirm");
  ASSERT_EQ(events.size(), 2u);   // one per window
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[1].window, "aux");
  // Compared as parsed values, so any escaping on the way has to be undone completely at the other
  // end.
  for (const auto& e : events) EXPECT_EQ(e.payload, payload);
  // U+2028 ends a line inside a string literal in JavaScript engines older than ES2019, so it must
  // be escaped in each script, although the payload above still arrives with it.
  for (const auto& s : backend->recorder().scripts()) EXPECT_EQ(s.script.find("\u2028"), std::string::npos);

  // Native emits: a window's own and the application's; a plain text payload.
  const auto mark = backend->recorder().mark();
  ASSERT_TRUE(h.get_window("main")->emit("uri-launch", "velkorgame://launchgame/12"));
  // The search starts at the mark taken before the emit, so the event is found even if it was
  // recorded before this wait began.
  auto one = backend->recorder().wait_for_event("uri-launch", 1s, mark);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->payload, "velkorgame://launchgame/12");
  // The window's own emit reaches one page, while the application's emit below reaches both.
  EXPECT_EQ(backend->recorder().events("uri-launch").size(), 1u);
  ASSERT_TRUE(h.emit("send_app_ready", nullptr));
  EXPECT_EQ(backend->recorder().events("send_app_ready").size(), 2u);

  // emit_to reaches one window's page only.
  r = hl::invoke_wait(h, "plugin:event|emit_to", {{"target", "aux"}, {"event", "only_aux"}, {"payload", 5}});
  ASSERT_TRUE(r.ok) << r.error();
  auto only = backend->recorder().events("only_aux");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].window, "aux");
  EXPECT_EQ(only[0].payload, 5);

  // A missing event name is an argument error; an emit from "aux" is granted too.
  r = hl::invoke_wait(h, "plugin:event|emit", {{"payload", 1}});
  EXPECT_FALSE(r.ok);
  r = hl::invoke_wait(h, "plugin:event|emit", {{"event", "from_aux"}}, {.window = "aux"});
  EXPECT_TRUE(r.ok) << r.error();
  // An emit without a payload arrives as null. at(0) throws if no event was recorded, so a lost
  // event cannot pass unnoticed.
  EXPECT_EQ(backend->recorder().events("from_aux").at(0).payload, nullptr);
}

TEST(ShellApp, ChannelMessagesAndResources) {
  auto backend = hl::make_backend();
  shell::InvokeHandler handler = [](shell::Invoke& call) {
    if (call.command != "progress") return false;
    // The page passes a channel as the text "__CHANNEL__:5"; the messages sent here are later
    // found under number 5.
    auto ch = shell::arg_channel(call, "onEvent");
    if (!ch) {
      call.responder.reject(ch.error().text);
      return true;
    }
    ch->send({{"event", "Started"}, {"data", {{"contentLength", 10}}}});
    ch->send({{"event", "Finished"}});
    // The object goes into the table of the calling window and the page receives only its id, with
    // which it can close it later.
    call.responder.resolve(call.window.resources().add(std::make_shared<std::string>("bytes")));
    return true;
  };
  auto app = shell::Builder(backend).invoke_handler(handler).build(config_with_grants());
  ASSERT_TRUE(app);
  hl::Running running(std::move(*app));
  auto h = running.handle();

  auto r = hl::invoke_wait(h, "progress", {{"onEvent", "__CHANNEL__:5"}});
  ASSERT_TRUE(r.ok) << r.error();
  // Read without waiting: both messages were sent before the call was resolved, and the reply is
  // already here.
  auto messages = backend->recorder().channel_messages(5);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].message.at("event"), "Started");
  EXPECT_EQ(messages[1].message.at("event"), "Finished");

  const auto rid = r.value.get<std::uint32_t>();
  EXPECT_TRUE(h.get_window("main")->resources().get<std::string>(rid));
  // Asking with the wrong type finds nothing and leaves the entry in place, as the successful
  // close below shows.
  EXPECT_FALSE(h.get_window("main")->resources().get<int>(rid));   // another type
  r = hl::invoke_wait(h, "plugin:resources|close", {{"rid", rid}});
  EXPECT_TRUE(r.ok) << r.error();
  EXPECT_FALSE(h.get_window("main")->resources().get<std::string>(rid));
  // Closing is not repeatable: the id went with the first close, and the second one reports it as
  // invalid.
  r = hl::invoke_wait(h, "plugin:resources|close", {{"rid", rid}});
  EXPECT_EQ(r.error(), "The resource id " + std::to_string(rid) + " is invalid.");
}

TEST(ShellApp, WindowRequestsFromAnyThread) {
  // Both are atomic because the event handler writes them on the loop's thread while the test
  // reads them on its own.
  std::atomic<int> resized{0};
  std::atomic<bool> handler_on_loop{true};
  auto backend = hl::make_backend();
  auto app = shell::Builder(backend)
                 .on_window_event([&](shell::Window& w, shell::WindowEvent& e) {
                   if (e.kind == shell::WindowEvent::Kind::Resized) ++resized;
                   // The flag starts as true and is only ever cleared, so a single event delivered
                   // on a wrong thread fails the check at the end.
                   if (!w.app_handle().on_main_thread()) handler_on_loop = false;
                 })
                 .build(hl::test_config());
  ASSERT_TRUE(app);
  hl::Running running(std::move(*app));
  auto h = running.handle();
  auto w = h.get_window("main");
  ASSERT_TRUE(w);
  // Running drives the loop on another thread, so the requests below really cross from one thread
  // to the other.
  EXPECT_FALSE(h.on_main_thread());

  EXPECT_EQ(w->outer_size().value(), (shell::PhysicalSize{1080, 640}));
  EXPECT_EQ(w->is_resizable().value(), false);
  EXPECT_EQ(w->title().value(), launcher::kMainWindowTitle);   // the window of the harness is the launcher's own
  ASSERT_TRUE(w->set_size({300, 200}));   // works on a window that is not resizable
  ASSERT_TRUE(w->set_position({-10, 20}));
  ASSERT_TRUE(w->hide());
  EXPECT_EQ(w->is_visible().value(), false);
  ASSERT_TRUE(w->minimize());
  EXPECT_EQ(w->is_minimized().value(), true);
  ASSERT_TRUE(w->set_title("Tessarine启动器 v1.2.0"));
  auto monitor = w->primary_monitor().value();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->work_area_size, (shell::PhysicalSize{1920, 1040}));

  // Read from the backend and not through the window, to show that the requests arrived there and
  // were not just remembered on this side.
  auto state = backend->window_state("main").value();
  EXPECT_EQ(state.size, (shell::PhysicalSize{300, 200}));
  EXPECT_EQ(state.position, (shell::PhysicalPosition{-10, 20}));
  EXPECT_EQ(state.title, "Tessarine启动器 v1.2.0");
  EXPECT_EQ(backend->recorder().requests("set_size").at(0).detail, Json({{"width", 300}, {"height", 200}}));

  // Requests from the loop thread run at once (no self-deadlock).
  std::promise<launcher::Outcome<shell::PhysicalSize>> on_loop;
  // The lambda refers to locals of the test; that holds because the get below waits until it has
  // delivered its result.
  h.run_on_main_thread([&] { on_loop.set_value(w->outer_size()); });
  EXPECT_EQ(on_loop.get_future().get().value(), (shell::PhysicalSize{300, 200}));

  backend->fail_request("main", "set_position", "no position today");
  // The backend's text has to come through unchanged, with nothing put in front of it.
  EXPECT_EQ(w->set_position({1, 1}).error().text, "no position today");
  backend->set_primary_monitor(std::nullopt);
  // Having no monitor is a success that holds an empty optional. An error would make value() throw
  // instead.
  EXPECT_FALSE(w->primary_monitor().value());

  running.handle().exit(0);
  // The wait returns after the loop has ended, so the counters below no longer change.
  EXPECT_EQ(running.wait().value(), 0);
  EXPECT_GE(resized.load(), 1);
  EXPECT_TRUE(handler_on_loop);
  // After the loop: an error, never a hang.
  EXPECT_FALSE(w->outer_size());
  // h and w are still held after the application's end, so later use must be answered with nothing
  // or an error.
  EXPECT_FALSE(h.get_window("main"));
  EXPECT_FALSE(hl::invoke_wait(h, "anything").ok);
}

TEST(ShellApp, BuilderRunsPluginInitsInOrder) {
  std::vector<std::string> order;
  // Makes a plug-in whose init logs its name and settings. The init runs later, inside build, so
  // it copies name and fail and refers only to order, which outlives the builders.
  auto plugin = [&](std::string name, bool fail) {
    shell::Plugin p;
    p.name = name;
    p.init = [&order, name, fail](shell::AppHandle app, const Json& settings) -> launcher::Outcome<void> {
      // Logged before the failure is returned, so a failing init leaves its entry too.
      order.push_back(name + "=" + settings.dump());
      if (!app.valid()) return launcher::fail(launcher::ErrorKind::Other, "no handle");
      if (fail) return launcher::fail(launcher::ErrorKind::Other, std::string("cannot start ") + name);
      return {};
    };
    return p;
  };
  auto config = hl::test_config();
  // Only "b" has settings; "a" is therefore expected to receive null instead of not being started.
  config.plugins["b"] = Json{{"active", true}};

  auto app = shell::Builder(hl::make_backend()).plugin(plugin("a", false)).plugin(plugin("b", false)).build(config);
  ASSERT_TRUE(app);
  EXPECT_EQ(order, (std::vector<std::string>{"a=null", R"(b={"active":true})"}));

  // The next build appends to the same vector, so the count below needs it empty.
  order.clear();
  auto failed = shell::Builder(hl::make_backend())
                    .plugin(plugin("a", true))
                    .plugin(plugin("b", false))
                    .build(config);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("cannot start a"), std::string::npos);
  // The one entry is that of "a": its failure stops build before the init of "b".
  EXPECT_EQ(order.size(), 1u);

  // Two plug-ins of one name are refused, though each would start on its own.
  auto twice = shell::Builder(hl::make_backend()).plugin(plugin("a", false)).plugin(plugin("a", false)).build(config);
  EXPECT_FALSE(twice);
}

TEST(ShellApp, SetupFailureAndExitCodes) {
  // A setup hook's error comes back from run.
  auto failing = shell::Builder(hl::make_backend())
                     .setup([](shell::App&) -> launcher::Outcome<void> { return launcher::fail(launcher::ErrorKind::Other, "no tray"); })
                     .build(hl::test_config());
  // The setup hook has not run yet at this point, so build succeeds and the error shows only in
  // run.
  ASSERT_TRUE(failing);
  // Called directly on the test's thread, without Running: the failed setup makes it return
  // instead of staying in the loop.
  auto r = failing->run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no tray");

  // process exit {code}: the page's call is answered, then run answers the code.
  auto config = config_with_grants();
  auto backend = hl::make_backend();
  auto app = shell::Builder(backend).plugin(shell::process_plugin()).build(config);
  ASSERT_TRUE(app);
  {
    hl::Running running(std::move(*app));
    auto reply = hl::invoke_wait(running.handle(), "plugin:process|exit", {{"code", 7}});
    // The page's call must not be lost when the loop ends, so its reply is checked apart from the
    // exit code.
    EXPECT_TRUE(reply.ok) << reply.error();
    EXPECT_EQ(running.wait().value(), 7);
  }

  // restart: the loop ends and the program is started again with its arguments.
  shell::set_process_args({"/opt/launcher", "velkorgame://launchgame/3"});
  // A new backend, so the relaunch count below belongs to this application alone.
  backend = hl::make_backend();
  app = shell::Builder(backend).plugin(shell::process_plugin()).build(config);
  ASSERT_TRUE(app);
  {
    hl::Running running(std::move(*app));
    EXPECT_TRUE(hl::invoke_wait(running.handle(), "plugin:process|restart").ok);
    EXPECT_TRUE(running.wait());
  }
  // The headless backend only notes the restart. Replacing the process would end the test run,
  // which is why the real one is tried in a child further down.
  EXPECT_EQ(backend->relaunch_count(), 1);
  EXPECT_EQ(backend->relaunch_args(), (std::vector<std::string>{"/opt/launcher", "velkorgame://launchgame/3"}));
}

TEST(ShellApp, CloseRequestsAndTray) {
  // The test changes this from its own thread between the two close requests, while the handler
  // reads it on the loop.
  std::atomic<bool> prevent{true};
  std::vector<shell::WindowEvent::Kind> kinds;
  std::mutex mutex;
  std::atomic<int> clicks{0};
  auto backend = hl::make_backend();
  auto app = shell::Builder(backend)
                 .on_window_event([&](shell::Window&, shell::WindowEvent& e) {
                   {
                     // kinds is a plain vector shared by two threads; the lock covers only the
                     // append, not the decision below it.
                     std::lock_guard lock(mutex);
                     kinds.push_back(e.kind);
                   }
                   if (e.kind == shell::WindowEvent::Kind::CloseRequested && prevent) e.prevent_close();
                 })
                 .setup([&](shell::App& a) -> launcher::Outcome<void> {
                   shell::TrayOptions options;
                   // One pixel, 1 by 1, with its four RGBA bytes; the size of 4 is checked below.
                   options.icon = {1, 1, {1, 2, 3, 4}};
                   // The callback outlives the setup hook, so it holds a handle by value; clicks
                   // is a local of the test and may be taken by reference.
                   options.on_event = [&, h = a.handle()](shell::TrayIcon&, const shell::TrayEvent& e) {
                     // Only a click that arrives on the loop's thread is counted, so the single
                     // check for 1 covers both the kind and the thread.
                     if (h.on_main_thread() && e.kind == shell::TrayEvent::Kind::Click) ++clicks;
                   };
                   auto tray = a.handle().create_tray(std::move(options));
                   if (!tray) return std::unexpected(tray.error());
                   return {};
                 })
                 .build(hl::test_config());
  ASSERT_TRUE(app);
  hl::Running running(std::move(*app));

  ASSERT_EQ(backend->trays().size(), 1u);
  EXPECT_EQ(backend->trays()[0].icon.rgba.size(), 4u);
  // get waits until the event has been handled, so the count can be read right after it.
  EXPECT_TRUE(backend->fire_tray_event("", {}).get());
  EXPECT_EQ(clicks.load(), 1);
  EXPECT_FALSE(backend->fire_tray_event("nosuch", {}).get());

  shell::WindowEvent close;
  close.kind = shell::WindowEvent::Kind::CloseRequested;
  // What comes back is the event after the handlers have seen it; close itself is unchanged and is
  // sent again below.
  auto handled = backend->fire_window_event("main", close).get();
  ASSERT_TRUE(handled);
  EXPECT_TRUE(handled->close_prevented());
  // The prevented request must leave the window alive, otherwise the second request would have
  // nothing to close.
  EXPECT_TRUE(backend->window_state("main")->alive);

  prevent = false;
  handled = backend->fire_window_event("main", close).get();
  ASSERT_TRUE(handled);
  EXPECT_FALSE(handled->close_prevented());
  EXPECT_EQ(running.wait().value(), 0);   // the last window went: the application ends
  EXPECT_FALSE(backend->window_state("main")->alive);
  std::lock_guard lock(mutex);
  // At least the two close requests and the final Destroyed.
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.back(), shell::WindowEvent::Kind::Destroyed);
}

// The real restart replaces the process image with the same program and the
// given arguments. The helper below runs in a child started by the test.
TEST(ShellRelaunchHelper, Main) {
  const auto& args = shell::process_args();
  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  // Second stage, after the restart: 42 if the argument with quotes and non-ASCII text arrived in
  // one piece, 43 if not. _exit ends the process at once, so the test framework cannot put its own
  // exit code in place of this one.
  if (has("--relaunched")) ::_exit(has("启动 \"参数\"") ? 42 : 43);
  // An ordinary test run has neither flag and skips here, which keeps it from replacing itself.
  if (!has("--relaunch-me")) GTEST_SKIP() << "runs only as a helper process";
  auto backend = hl::make_backend();
  // --relaunch-me is left out, so the new image takes the first branch and does not restart again.
  // The filter keeps out the other tests, one of which overwrites the process arguments.
  std::vector<std::string> again = {args[0], "--gtest_filter=ShellRelaunchHelper.Main", "--relaunched",
                                    "启动 \"参数\""};
  // The qualified name calls the base version directly and goes past any override in the headless
  // backend. On success it does not return, so the exit below is reached only when the process was
  // not replaced.
  auto r = backend->shell::Backend::relaunch(again);   // the default: replace the process
  ::_exit(r ? 44 : 45);
}

TEST(ShellApp, DefaultRelaunchStartsTheProgramAgainInPlace) {
  // On Linux this link names the running program, so the child is this same test binary wherever
  // it lies.
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  auto child = platform::spawn(exe.string(), {"--gtest_filter=ShellRelaunchHelper.Main", "--relaunch-me"});
  ASSERT_TRUE(child) << child.error();
  const auto pid = child->pid();
  auto status = child->wait();
  ASSERT_TRUE(status);
  // Replacing the image keeps the process id, so waiting for the first child yields the code of
  // the second stage.
  EXPECT_EQ(status->describe(), "exit code 42");   // same process, new image, same arguments
  EXPECT_GT(pid, 0);
}

}  // namespace
