// The end-to-end tests' world: build/demo_services started for one test with
// its state in the test's folder (a small demo game, so that a whole journey
// stays short), the launcher started against it through WebDriver, the
// journey's screenshots, and the check that no secret reached the launcher's
// logs or the error reports the demo received.
#pragma once

#include "support/gui.hpp"
#include "support/launcher.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace e2e {

using gui::Json;
using namespace std::chrono_literals;

inline constexpr const char kDemoAccount[] = "tessa_player";
inline constexpr const char kDemoPassword[] = "tessarine123";

struct DemoOptions {
  int files = 24;                    // the demo game's files, and their size in all
  int size_mib = 6;
  std::uint64_t throttle = 0;        // bytes per second per connection; 0: no limit
  bool new_version = false;          // version 1.0.1 published from the start
  std::string game_config;           // fake_game.json of the demo game (empty: the demo's own)
  std::vector<std::string> more;     // further arguments
};

class DemoWorld {
 public:
  // Starts the services with their state in `state` and waits for "ready".
  DemoWorld(const std::filesystem::path& state, DemoOptions options = {});
  ~DemoWorld();

  bool ok() const { return ok_; }
  // What went wrong at the start (the program's output).
  std::string error() const;
  // The address the program printed for `name` ("patch_url", "game_url", ...).
  std::string url(const std::string& name) const;
  // The launcher's arguments that point it at the demo.
  std::vector<std::string> launcher_args() const;

  // Sends a command and waits for the answer line that starts with `reply`.
  bool command(const std::string& line, const std::string& reply, std::chrono::milliseconds limit = 60s);
  // Ends the services at once (SIGKILL); the world is not ok() afterwards
  // (take its tokens first).
  void kill();

  // The texts of the error reports the report service received.
  std::vector<std::string> reports() const;
  // The secrets handed out or taken by the demo's account service so far
  // (tokens), for the leak check.
  std::vector<std::string> tokens();
  gui::Child& child() { return *child_; }

 private:
  std::filesystem::path state_;
  std::unique_ptr<gui::Child> child_;
  std::map<std::string, std::string> urls_;
  bool ok_ = false;
};

// The fixture of the end-to-end tests: the gui tests' launcher fixture with a
// demo world beside it.
class Journey : public gui::LauncherTest {
 protected:
  void TearDown() override;

  // Starts the demo world below the test's folder; fails the test when it
  // does not start.
  DemoWorld* start_demo(DemoOptions options = {});
  // Starts the launcher as the browser of a WebDriver session, pointed at the
  // demo (with `args` after the demo's), and waits for its page to load.
  gui::WebDriver* start_launcher(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                                 bool record_exit = false, const std::string& program = launcher_binary());
  // Ends the session and the launcher it ran, and waits until it is gone.
  void stop_launcher();

  // Keeps a screenshot of this step as build/artifacts/e2e/<test>-NN-<step>.png.
  void step(const std::string& name);
  // Runs `script` until `ready` holds for its answer; answers the last one.
  Json wait_page(const std::string& script, const std::function<bool(const Json&)>& ready,
                 std::chrono::milliseconds limit = 60s);
  // The page's controls ({state, login, signedIn, update, launch, strip,
  // progress, bar}; a button's text or null when it is hidden), polled until
  // `ready` holds for them; answers the last state.
  Json controls(const std::function<bool(const Json&)>& ready, std::chrono::milliseconds limit = 60s);
  // A click on the element that `css` selects, and text put into an input
  // field (with the input event the page listens to); false when there is no
  // such element.
  bool click(const std::string& css);
  bool type(const std::string& css, const std::string& text);
  // Signs the demo's `account` in on the page with the demo password, as the
  // player would: the account tab, the two fields, the login button; waits
  // until the page shows the signed-in player.
  void sign_in(const std::string& account = kDemoAccount);
  // Clicks the offer whose text starts with `offer` ("开始下载", "开始更新")
  // and follows the download strip to its end (the launch button, or the
  // login panel for nobody signed in); answers the distinct texts the strip
  // showed.
  std::set<std::string> download_to_the_end(const std::string& offer);
  // The fake game's records of one event ("start", "data", ...).
  std::vector<Json> game_records(const std::string& event) const;
  // The launcher's log.
  std::string log() const;
  // A text that must appear in no log file and no error report.
  void secret(const std::string& text);
  // Fails the test when a secret appears below Logs/ or in a report.
  void expect_no_secrets();

  std::unique_ptr<DemoWorld> demo_;
  std::filesystem::path game_ = folder_.dir() / "Games" / "brenthaven";

 private:
  int steps_ = 0;
  std::vector<std::string> secrets_;
};

}  // namespace e2e
