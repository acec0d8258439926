// The launcher's own programs (the launcher, the window harness) under test: a
// folder of the test's own to run them in, started with their output on pipes
// or by a start script that WebDriver runs as its browser; and the fixture of
// every gui test that starts one of them.
#pragma once

#include "support/gui.hpp"
#include "tests/support/temp_folder.hpp"

#include <filesystem>

namespace gui {

// `text` in single quotes for /bin/sh.
std::string quoted(const std::string& text);

// A fresh folder with a private runtime folder (the single-instance socket
// lives there) and the files an installer puts beside the launcher (the
// translations "zh_CN.json", from install/), in which the program under test
// runs. Removed at the end.
class LauncherFolder {
 public:
  LauncherFolder();

  const std::filesystem::path& dir() const { return temp_.path(); }
  const std::filesystem::path& runtime() const { return runtime_; }
  // The launcher's log in the folder ("Logs/console.log").
  std::filesystem::path log() const { return dir() / "Logs" / "console.log"; }
  // Writes the settings cache ("Cache/settings.json").
  void write_settings(const std::string& text) const;

  // Starts `program` with `args` in the folder, with the shell's environment
  // (shell_environment), the private runtime folder and `env` on top.
  std::unique_ptr<Child> start(const std::string& program, const std::vector<std::string>& args = {},
                               std::map<std::string, std::string> env = {}) const;

  // Writes a start script that runs `program` in the folder with the same
  // environment (and `env` on top), `leading_args` and the script's arguments; it writes its
  // process id to "launcher.pid" and appends the program's output to
  // "stdout.txt" and "stderr.txt". With `record_exit` the script waits for
  // the program and writes its exit code to "exit-code". Answers the script's path.
  std::filesystem::path write_start_script(const std::string& program, std::map<std::string, std::string> env = {},
                                           bool record_exit = false,
                                           const std::vector<std::string>& leading_args = {}) const;
  // The process id of the program that the start script ran.
  int script_pid() const;
  // What that program wrote to standard error.
  std::string script_error_text() const;
  // The exit code that a recording start script wrote, once the program ended.
  std::optional<int> script_exit_code() const;

 private:
  testing_support::TempFolder temp_;
  std::filesystem::path runtime_;
};

// Starts the WebDriver server `driver` and a session whose browser is
// `program`, run by the folder's start script with `leading_args` and "--automation". An error
// text of the session carries what the program wrote to standard error.
std::expected<std::unique_ptr<WebDriver>, std::string> start_session(const std::string& driver,
                                                                     const LauncherFolder& folder,
                                                                     const std::string& program,
                                                                     std::map<std::string, std::string> env = {},
                                                                     bool record_exit = false,
                                                                     const std::vector<std::string>& leading_args = {});

// Signs in on the launcher's page as the player would: waits for the login
// panel, opens the account tab, types the account and the password and
// presses the login button, then waits until the page shows the signed-in
// strip. Answers the panel's last state ({state, login, account, signedIn,
// player}), or an error text with it.
std::expected<Json, std::string> sign_in_on_page(WebDriver& wd, const std::string& account,
                                                 const std::string& password);

// The fixture of every gui test that starts the launcher or the window harness:
// a fresh folder, the program started in it directly or as the browser of a
// WebDriver session, both ended with the test. The program's arguments begin
// with test mode and a patch-service address on a closed local port, so no
// test reaches the build's own service addresses; arguments of the test's own
// come after them and win.
class LauncherTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts `program` (the launcher unless named) in the folder; it is the
  // test's `program_` until the test ends.
  Child& start(const std::vector<std::string>& args = {}, std::map<std::string, std::string> env = {},
               const std::string& program = launcher_binary());

  // Starts WebKitWebDriver and a session whose browser is `program` (the
  // launcher unless named). Without a display, a session bus or the driver the
  // test is skipped; a session that does not start fails it. Either way the
  // answer is then nullptr and the test ends.
  WebDriver* start_session(const std::string& program = launcher_binary(), std::map<std::string, std::string> env = {},
                           bool record_exit = false);

  // Runs `script`, which answers an object with the page's "state"
  // (document.readyState), until the state is "complete"; answers that last
  // object, or the last answer's text after `timeout`.
  std::expected<Json, std::string> page_when_loaded(const std::string& script,
                                                    std::chrono::milliseconds timeout = 30s);

  // The launcher built with the tests.
  static std::string launcher_binary();
  // The arguments every program of the fixture starts with.
  static std::vector<std::string> test_mode_args();

  LauncherFolder folder_;
  std::unique_ptr<Child> program_;
  std::unique_ptr<WebDriver> driver_;
};

}  // namespace gui
