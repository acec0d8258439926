// The folder that the launcher's programs run in under the gui tests.
#include "support/launcher.hpp"

#include "support/demo.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace gui {

// Runs a program under test in a temporary folder of its own and drives its page. The folder
// either starts the program directly as a Child, with its output on pipes, or writes a shell
// script that WebDriver runs as its browser, which leaves output, process id and, on request, the
// exit code in files there. The fixture puts the test-mode arguments in front, holds the Child or
// the driver, and ends both in TearDown. Every path, argument and value in the script is
// single-quoted here; an apostrophe closes and reopens the quotes, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

LauncherFolder::LauncherFolder() : runtime_(temp_.path() / "run") {
  // The umask decides the mode of a new directory, so the chmod sets it explicitly:
  // XDG_RUNTIME_DIR must be accessible to its owner alone.
  fs::create_directory(runtime_);
  ::chmod(runtime_.c_str(), 0700);
  // Installed beside the launcher, as the installer does: the translations.
  fs::copy_file(fs::path(LAUNCHER_INSTALLED_FILES) / "zh_CN.json", dir() / "zh_CN.json");
}

void LauncherFolder::write_settings(const std::string& text) const {
  testing_support::write_file(dir() / "Cache" / "settings.json", text);
}

// The shell is there to change the folder: "sh" becomes $0, the folder $1, and after the shift
// "$@" is the program with its arguments, so none of them is parsed as shell text. The exec keeps
// the process id, so signals and the exit code of the Child are the program's own.
std::unique_ptr<Child> LauncherFolder::start(const std::string& program, const std::vector<std::string>& args,
                                             std::map<std::string, std::string> env) const {
  // Set last, so a caller's own XDG_RUNTIME_DIR is replaced by the private one.
  env["XDG_RUNTIME_DIR"] = runtime_.string();
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir().string(), program};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(std::move(argv), environment_with(shell_environment(std::move(env))));
}

fs::path LauncherFolder::write_start_script(const std::string& program, std::map<std::string, std::string> extra,
                                            bool record_exit, const std::vector<std::string>& leading_args) const {
  auto script = dir() / "start-launcher";
  extra["XDG_RUNTIME_DIR"] = runtime_.string();
  std::string env;
  for (const auto& [name, value] : shell_environment(std::move(extra))) env += name + "=" + quoted(value) + " ";
  std::string args;
  for (const auto& arg : leading_args) args += " " + quoted(arg);
  const std::string output = " >>" + quoted((dir() / "stdout.txt").string()) + " 2>>" +
                             quoted((dir() / "stderr.txt").string());
  const std::string pid_file = quoted((dir() / "launcher.pid").string());
  std::string text = "#!/bin/sh\ncd " + quoted(dir().string()) + " || exit 1\n";
  // The recording form runs the program in the background, because the shell must outlive it to
  // store the code. $! is still the program's id, since env replaces itself with the program. The
  // code goes to a temporary name first and is then renamed, so whoever sees "exit-code" finds it
  // fully written.
  if (record_exit) {
    text += "env " + env + quoted(program) + args + " \"$@\"" + output + " &\n"
            "echo $! > " + pid_file + "\n"
            "wait $!\n"
            "code=$?\n"
            "echo $code > " + quoted((dir() / "exit-code.tmp").string()) + "\n"
            "mv " + quoted((dir() / "exit-code.tmp").string()) + " " + quoted((dir() / "exit-code").string()) + "\n"
            "exit $code\n";
  } else {
    // $$ is the shell's own id; the two execs that follow (env, then the program) keep it, so the
    // file written beforehand names the program.
    text += "echo $$ > " + pid_file + "\nexec env " + env + quoted(program) + args + " \"$@\"" + output + "\n";
  }
  testing_support::write_file(script, text);
  ::chmod(script.c_str(), 0755);
  return script;
}

int LauncherFolder::script_pid() const {
  return std::atoi(testing_support::read_file(dir() / "launcher.pid").c_str());
}

std::string LauncherFolder::script_error_text() const { return testing_support::read_file(dir() / "stderr.txt"); }

// No value means that the program still runs or that the script was written without record_exit.
std::optional<int> LauncherFolder::script_exit_code() const {
  if (!fs::exists(dir() / "exit-code")) return std::nullopt;
  return std::atoi(testing_support::read_file(dir() / "exit-code").c_str());
}

// The script must be on disk before new_session, which makes the driver run it. The driver is
// handed out only once its session exists; on failure it is dropped here.
std::expected<std::unique_ptr<WebDriver>, std::string> start_session(const std::string& driver,
                                                                     const LauncherFolder& folder,
                                                                     const std::string& program,
                                                                     std::map<std::string, std::string> env,
                                                                     bool record_exit,
                                                                     const std::vector<std::string>& leading_args) {
  auto wd = WebDriver::start(driver);
  if (!wd) return std::unexpected(wd.error());
  Json options = {{"binary", folder.write_start_script(program, std::move(env), record_exit, leading_args).string()},
                  {"args", Json::array({"--automation"})}};
  auto session = (*wd)->new_session(Json{{"webkitgtk:browserOptions", options}});
  // The program was started by the driver, not by this process, so its error output can be had
  // only from the file that the script appends to.
  if (!session) return std::unexpected(session.error() + "\n" + folder.script_error_text());
  return wd;
}

// The folder goes later than both: folder_ is declared before program_ and driver_, so it is
// destroyed after them. The stopped Child stays in program_, and its lines stay readable.
void LauncherTest::TearDown() {
  driver_.reset();
  if (program_) program_->stop();
}

std::string LauncherTest::launcher_binary() {
#ifdef LAUNCHER_BINARY
  return LAUNCHER_BINARY;
#else
  return {};
#endif
}

std::vector<std::string> LauncherTest::test_mode_args() {
  // Nothing listens on port 9 here: a patch query fails at once.
  return {"start_mode=test", "patch_url=http://127.0.0.1:9/"};
}

Child& LauncherTest::start(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                           const std::string& program) {
  auto all = test_mode_args();
  all.insert(all.end(), args.begin(), args.end());
  // The new program starts before the assignment destroys an earlier Child, so on a second call
  // both run for a moment. References from the earlier call are then invalid.
  program_ = folder_.start(program, all, std::move(env));
  return *program_;
}

WebDriver* LauncherTest::start_session(const std::string& program, std::map<std::string, std::string> env,
                                       bool record_exit) {
  [] {
    GUI_REQUIRE_DISPLAY();
    GUI_REQUIRE_SESSION_BUS();
  }();
  // A return inside the lambda leaves only the lambda, so the skip has to be asked for here to end
  // this function too.
  if (IsSkipped()) return nullptr;
  auto driver_program = find_program("WebKitWebDriver");
  if (!driver_program) {
    // GTEST_SKIP returns without a value, which a function returning a pointer cannot do; hence
    // the lambda.
    [] { GTEST_SKIP() << "WebKitWebDriver is not installed (package webkit2gtk-driver)"; }();
    return nullptr;
  }
  auto driver = gui::start_session(*driver_program, folder_, program, std::move(env), record_exit, test_mode_args());
  if (!driver) {
    // ADD_FAILURE records the failure without returning, so nullptr can be answered.
    ADD_FAILURE() << driver.error();
    return nullptr;
  }
  // The fixture keeps ownership; the pointer is valid until TearDown or the next session.
  driver_ = std::move(*driver);
  return driver_.get();
}

std::expected<Json, std::string> LauncherTest::page_when_loaded(const std::string& script,
                                                                std::chrono::milliseconds timeout) {
  Json page;
  bool loaded = eventually([&] {
    // A script that fails leaves the previous answer in place, so the error text shows the last
    // page that was seen.
    auto r = driver_->execute(script);
    if (r) page = *r;
    return r && page.value("state", "") == "complete";
  }, timeout);
  if (!loaded) return std::unexpected(page.dump());
  return page;
}

std::expected<Json, std::string> sign_in_on_page(WebDriver& wd, const std::string& account,
                                                 const std::string& password) {
  // An element that is missing counts as not shown, and a missing player name as empty text, so
  // the script also answers while the page is still being built.
  static const char* kPanel = R"js(
    const shown = (id) => { const e = document.getElementById(id); return !!e && getComputedStyle(e).display !== 'none'; };
    return {state: document.readyState, login: shown('loginForm'), account: shown('accountLoginForm'),
            signedIn: shown('logoutForm'), player: (document.getElementById('loginPlayerName') || {}).textContent || ''};
  )js";
  Json panel;
  // Stores the latest answer in panel, which the error texts and the final result use.
  auto wait_panel = [&](auto ready, std::chrono::milliseconds limit) {
    return eventually([&] {
      auto r = wd.execute(kPanel);
      if (r) panel = *r;
      return r && ready(panel);
    }, limit);
  };
  if (!wait_panel([](const Json& p) { return p["state"] == "complete" && p["login"] == true; }, 30s))
    return std::unexpected("no login panel: " + panel.dump());
  // The tab answers once the page's modules have bound it: click until it does.
  std::string click_error;
  // Two limits are nested: after a click the account form gets up to 1 second to appear, then the
  // click is repeated, for 20 seconds in total. A failed click is kept for the error text but does
  // not end the attempts.
  const bool tab = eventually([&] {
    if (auto clicked = wd.click("#btn-account-login"); !clicked) click_error = clicked.error();
    return wait_panel([](const Json& p) { return p["account"] == true; }, 1s);
  }, 20s);
  if (!tab) return std::unexpected("no account tab: " + panel.dump() + " " + click_error);
  if (auto typed = wd.type("#accinput", account); !typed) return std::unexpected(typed.error());
  if (auto typed = wd.type("#pwdinput", password); !typed) return std::unexpected(typed.error());
  if (auto clicked = wd.click("#button-login"); !clicked) return std::unexpected(clicked.error());
  // Both conditions are needed: the login panel gone and the signed-in strip shown, so a state
  // between the two does not pass.
  if (!wait_panel([](const Json& p) { return p["login"] == false && p["signedIn"] == true; }, 30s))
    return std::unexpected("not signed in: " + panel.dump());
  return panel;
}

}  // namespace gui
