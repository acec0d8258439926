// The tests' harness of the headless shell (shell/headless/headless.hpp): a
// test configuration and grants, calls as the page makes them, and an
// application whose loop runs on a thread of its own.
//
// A typical test:
//
//   auto backend = shell::headless::make_backend();
//   shell::Config config = shell::headless::test_config();   // one window "main"
//   auto app = shell::Builder(backend).invoke_handler(router).build(config);
//   shell::headless::Running running(std::move(*app));       // loop on its own thread, setup done
//   auto reply = shell::headless::invoke_wait(running.handle(), "is_app_ready");
//   EXPECT_TRUE(reply.ok);
//   auto ev = backend->recorder().wait_for_event("send_app_ready", 2s);
//   ASSERT_TRUE(ev);  EXPECT_EQ(ev->payload, nullptr);
#pragma once

#include "shell/headless/headless.hpp"

#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace shell::headless {

// A configuration with one 1080 x 640 window "main" (title "Tessarine") and
// the identifier "com.tessarine.launcher.test"; tests add grants and plug-in
// settings to it.
Config test_config();

// Grants the plug-in commands to windows labelled `window` on the local page.
void grant(Config& config, std::initializer_list<std::string_view> commands, std::string window = "main",
           std::optional<Json> scope = std::nullopt);

// ---------------------------------------------------------------------------
// Calling commands as the page would
// ---------------------------------------------------------------------------

// The page's answer: `ok` with the resolved value, or not with the rejection
// value (the error text as a JSON string); `text` is the answer's JSON text as
// the page receives it (empty when the call got no answer of the shell's).
struct Reply {
  bool ok = false;
  Json value;
  std::string text;
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// Where a call comes from; the default is the main frame of window "main" on
// the launcher's own page.
struct CallFrom {
  std::string window = "main";
  std::string webview;          // empty: the window's label
  bool main_frame = true;
  bool local_origin = true;
};

// Delivers one page call on the loop thread. The future is always answered:
// by the command, by the shell's rejection, or with a rejection when the loop
// is not running or ends before the call was delivered.
std::future<Reply> invoke(const AppHandle& app, std::string command, Json args = Json::object(), CallFrom from = {});

// The same, waiting for the answer; a call still unanswered after `timeout`
// gives a rejection "no answer within the time-out".
Reply invoke_wait(const AppHandle& app, std::string command, Json args = Json::object(), CallFrom from = {},
                  Millis timeout = 10s);

// ---------------------------------------------------------------------------
// Running an application on a thread of its own
// ---------------------------------------------------------------------------

// Runs `App::run` on a new thread and waits (up to `timeout`) until the setup
// hook has run. The destructor asks the loop to exit with code 0 (unless it has
// ended) and joins.
class Running {
 public:
  explicit Running(App app, Millis timeout = 10s);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  AppHandle handle() const { return app_.handle(); }
  HeadlessBackend& backend() const { return *backend_; }
  // True when the loop serves (setup succeeded and no exit yet).
  bool serving() const { return backend_->serving(); }
  // Waits for the loop to end and answers what `App::run` answered.
  Outcome<int> wait();

 private:
  App app_;
  HeadlessBackend* backend_;
  std::promise<Outcome<int>> result_promise_;
  std::shared_future<Outcome<int>> result_;
  std::thread thread_;
};

}  // namespace shell::headless
