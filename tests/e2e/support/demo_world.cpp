/*
 * Runs the demo services as a child process and drives the launcher's page against them. DemoWorld
 * reads the service addresses from the child's output, then sends it command lines and looks for
 * the replies among the lines printed afterwards. Journey puts those addresses into a wrapper
 * script, opens a driver session on it, and polls the page's state as JSON until a condition
 * holds. The demo therefore has to start before the launcher. Strings registered with secret()
 * along the way are searched for in logs and error reports at tear-down, while the demo still
 * runs.
 */
#include "support/demo_world.hpp"

#include "codec.hpp"
#include "tests/support/temp_folder.hpp"

#include <sstream>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace e2e {
namespace {

using gui::quoted;

// A hidden button gives null instead of its text, so a string in update or launch means that the
// button can be seen. The progress text and the bar are read even while the strip is hidden, so
// check strip first.
const char* kControls = R"js(
  const shown = (id) => { const e = document.getElementById(id); return !!e && getComputedStyle(e).display !== 'none'; };
  const text = (id) => shown(id) ? document.getElementById(id).textContent : null;
  return {state: document.readyState, login: shown('loginForm'), signedIn: shown('logoutForm'),
          update: text('button-update'), launch: text('button-launch'), strip: shown('downloadForm'),
          progress: document.getElementById('downloadContent').textContent,
          bar: document.getElementById('downloadProgress').value};
)js";

// Signal 0 delivers nothing and only tests whether the process can be signalled. The check for a
// positive pid matters because kill() takes 0 and negative numbers as process groups.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace

// A failed start does not throw: the constructor returns before it sets ok_, and start_demo turns
// that into a test failure with the child's output.
DemoWorld::DemoWorld(const fs::path& state, DemoOptions o) : state_(state) {
  std::vector<std::string> argv{DEMO_SERVICES, "--state", state.string(), "--files", std::to_string(o.files),
                                "--size-mib", std::to_string(o.size_mib), "--throttle", std::to_string(o.throttle)};
  if (o.new_version) argv.push_back("--new-version");
  if (!o.game_config.empty()) argv.insert(argv.end(), {"--game-config", o.game_config});
  argv.insert(argv.end(), o.more.begin(), o.more.end());
  child_ = std::make_unique<gui::Child>(std::move(argv), gui::environment_with({}));
  if (!child_->started() || !child_->wait_line("ready", 120s)) return;
  for (const auto& line : child_->lines()) {
    auto space = line.find(' ');
    // For a line starting "patch_url " the space is at 9, the four characters from 5 are "_url",
    // and the rest of the line is stored under "patch_url".
    if (space != std::string::npos && line.compare(space - 4, 4, "_url") == 0)
      urls_[line.substr(0, space)] = line.substr(space + 1);
  }
  // launcher_args needs this address, so a demo that did not print it does not count as started.
  ok_ = urls_.contains("patch_url");
}

DemoWorld::~DemoWorld() {
  if (child_) child_->stop();
}

std::string DemoWorld::error() const {
  std::string out;
  for (const auto& line : child_->lines()) out += line + "\n";
  return out + child_->error_text();
}

std::string DemoWorld::url(const std::string& name) const {
  auto it = urls_.find(name);
  return it == urls_.end() ? std::string() : it->second;
}

std::vector<std::string> DemoWorld::launcher_args() const {
  return {"start_mode=test", "patch_url=" + url("patch_url")};
}

// The line count is taken before sending, so an equal reply to an earlier command cannot match and
// a quick reply is not missed.
bool DemoWorld::command(const std::string& line, const std::string& reply, std::chrono::milliseconds limit) {
  const std::size_t from = child_->line_count();
  return child_->send(line) && child_->wait_line(reply, limit, from).has_value();
}

void DemoWorld::kill() {
  if (child_ && child_->started()) ::kill(child_->pid(), SIGKILL);
  (void)child_->wait_exit(10s);
  // With ok_ false, TearDown does not ask the dead process for its tokens.
  ok_ = false;   // nothing more to ask it
}

std::vector<std::string> DemoWorld::reports() const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing reports folder gives an empty list and no exception.
  for (const auto& entry : fs::directory_iterator(state_ / "reports", ec))
    out.push_back(testing_support::read_file(entry.path()));
  return out;
}

// Only lines printed after the request are read, up to the closing "tokens end", so tokens from an
// earlier call are not repeated. A failed request gives an empty list.
std::vector<std::string> DemoWorld::tokens() {
  std::vector<std::string> out;
  const std::size_t from = child_->line_count();
  if (!child_->send("tokens") || !child_->wait_line("tokens end", 20s, from)) return out;
  auto lines = child_->lines();
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].starts_with("token ")) out.push_back(lines[i].substr(6));
  return out;
}

// The order matters: the demo must still run to name its tokens, and the search needs demo_ for
// the reports, so the demo is released last.
void Journey::TearDown() {
  if (demo_ && demo_->ok()) {
    for (const auto& t : demo_->tokens()) secret(t);
  }
  expect_no_secrets();
  LauncherTest::TearDown();
  demo_.reset();
}

DemoWorld* Journey::start_demo(DemoOptions options) {
  demo_ = std::make_unique<DemoWorld>(folder_.dir() / "demo", std::move(options));
  if (!demo_->ok()) {
    // ASSERT macros need a function that returns void, so the failure is added by hand and callers
    // test the returned pointer.
    ADD_FAILURE() << "the demo services did not start:\n" << demo_->error();
    return nullptr;
  }
  return demo_.get();
}

gui::WebDriver* Journey::start_launcher(std::vector<std::string> args, std::map<std::string, std::string> env,
                                        bool record_exit, const std::string& program) {
  // The driver passes the browser only "--automation": a script of the test's
  // own adds the demo's arguments and the environment.
  std::vector<std::string> all = demo_ ? demo_->launcher_args() : std::vector<std::string>{};
  all.insert(all.end(), args.begin(), args.end());
  std::string text = "#!/bin/sh\n";
  for (const auto& [name, value] : env) text += "export " + name + "=" + quoted(value) + "\n";
  // After the fixture's own arguments, which it puts first: the later win.
  std::string command = quoted(program) + " \"$@\"";
  for (const auto& a : all) command += " " + quoted(a);
  const auto dir = folder_.dir();
  if (record_exit) {
    // Otherwise a poll could find the code of the previous launcher.
    fs::remove(dir / "exit-code");
    // The shell stays as the parent to learn the exit code, so it has to pass TERM and INT on to
    // the launcher. The code goes to a temporary file first, and the move makes exit-code appear
    // complete.
    text += command + " &\npid=$!\necho $pid > " + quoted((dir / "launcher.pid").string()) +
            "\ntrap 'kill $pid' TERM INT\nwait $pid\ncode=$?\n"
            "echo $code > " + quoted((dir / "exit-code.tmp").string()) + " && mv " +
            quoted((dir / "exit-code.tmp").string()) + " " + quoted((dir / "exit-code").string()) + "\nexit $code\n";
  } else {
    // exec replaces the shell, so the launcher keeps the script's pid and receives signals
    // directly.
    text += "exec " + command + "\n";
  }
  const auto wrapper = dir / "e2e-launcher";
  testing_support::write_file(wrapper, text);
  ::chmod(wrapper.c_str(), 0755);
  auto* wd = start_session(wrapper.string());
  if (!wd) return nullptr;
  auto page = page_when_loaded("return {state: document.readyState};", 60s);
  if (!page) {
    ADD_FAILURE() << "the page did not load: " << page.error() << "\n" << folder_.script_error_text();
    return nullptr;
  }
  return wd;
}

void Journey::stop_launcher() {
  // The pid is read before the session closes. Without a pid file it is 0, which alive() rejects,
  // so nothing is signalled.
  int pid = fs::exists(folder_.dir() / "launcher.pid") ? folder_.script_pid() : 0;
  driver_.reset();
  if (alive(pid)) {
    ::kill(pid, SIGTERM);
    if (!gui::eventually([&] { return !alive(pid); }, 20s)) ::kill(pid, SIGKILL);
  }
  // Returns at once if the launcher has ended, and otherwise gives SIGKILL time to take effect.
  gui::eventually([&] { return !alive(pid); }, 20s);
  // A later stop must not signal an old pid, which the system may have given to another process.
  fs::remove(folder_.dir() / "launcher.pid");
}

void Journey::step(const std::string& name) {
  if (!driver_) return;
  const char* root = std::getenv("LAUNCHER_ARTIFACTS");
  if (!root || !*root) return;
  fs::create_directories(fs::path(root) / "e2e");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char number[16];
  // Counted only when a picture is kept, so the numbers have no gaps. The second step named
  // "offered" gives a file ending in "-02-offered.png".
  std::snprintf(number, sizeof number, "%02d", ++steps_);
  gui::keep_screenshot(*driver_, "e2e/" + std::string(info->name()) + "-" + number + "-" + name + ".png");
}

// Never fails by itself: it returns the last result, ready or not, or a null value if the script
// never succeeded. A failed call keeps the previous result and is tried again, so callers must
// check the field they need.
Json Journey::wait_page(const std::string& script, const std::function<bool(const Json&)>& ready,
                        std::chrono::milliseconds limit) {
  Json last;
  gui::eventually([&] {
    auto r = driver_->execute(script);
    if (r) last = *r;
    return r && ready(last);
  }, limit, 200ms);
  return last;
}

Json Journey::controls(const std::function<bool(const Json&)>& ready, std::chrono::milliseconds limit) {
  return wait_page(kControls, ready, limit);
}

// The selector travels as a script argument and needs no escaping. False means that the call
// failed or no element matched.
bool Journey::click(const std::string& css) {
  auto r = driver_->execute("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                            Json::array({css}));
  return r && *r == true;
}

bool Journey::type(const std::string& css, const std::string& text) {
  // The page fills some fields itself while it starts (a remembered phone):
  // typed again until the text stays.
  return gui::eventually([&] {
    // Setting a value from a script fires no events, so input and change are sent by hand for the
    // page's handlers.
    auto r = driver_->execute(
        "const e = document.querySelector(arguments[0]); if (!e) return false; e.focus(); e.value = arguments[1];"
        "e.dispatchEvent(new Event('input', {bubbles: true})); e.dispatchEvent(new Event('change', {bubbles: true}));"
        "return true;",
        Json::array({css, text}));
    if (!r || *r != true) return false;
    // Leaves the page time to overwrite the field. If it does, the value read back differs from
    // the text and the next round types it again.
    std::this_thread::sleep_for(300ms);
    auto now = driver_->execute("const e = document.querySelector(arguments[0]); return e ? e.value : null;",
                                Json::array({css}));
    return now && *now == text;
  }, 10s, 100ms);
}

// A failed assertion here returns only from this helper, so callers check HasFatalFailure()
// afterwards. The password and its MD5 digest are registered first, so they are searched for even
// if the sign-in stops halfway.
void Journey::sign_in(const std::string& account) {
  secret(kDemoPassword);
  secret(fakes::md5_hex_of(kDemoPassword));
  // The tab answers once the page's modules have bound it: click until it does.
  auto tab = controls([&](const Json& c) {
    if (c["login"] != true) return false;
    (void)click("#btn-account-login");
    auto shown = driver_->execute("return getComputedStyle(document.getElementById('accountLoginForm')).display !== 'none';");
    return shown && *shown == true;
  });
  ASSERT_EQ(tab["login"], true) << tab.dump() << "\n" << log();
  ASSERT_TRUE(type("#accinput", account));
  ASSERT_TRUE(type("#pwdinput", kDemoPassword));
  ASSERT_TRUE(click("#button-login"));
  auto in = controls([](const Json& c) { return c["signedIn"] == true; });
  ASSERT_EQ(in["signedIn"], true) << in.dump() << "\n" << log();
  step("signed-in");
}

// The offer is matched as a prefix, so "开始" accepts both "开始下载" and "开始更新". The result holds the
// distinct progress texts seen by the polls: two or more show that the figures moved, while a
// quick download may leave it empty.
std::set<std::string> Journey::download_to_the_end(const std::string& offer) {
  auto offered = controls([&](const Json& c) {
    return c["update"].is_string() && c["update"].get<std::string>().starts_with(offer);
  });
  EXPECT_TRUE(offered["update"].is_string()) << offered.dump() << "\n" << log();
  step("offered");
  EXPECT_TRUE(click("#button-update"));
  std::set<std::string> texts;
  bool shot = false;
  auto done = controls([&](const Json& c) {
    if (c["strip"] == true && c["progress"].get<std::string>().starts_with("正在下载")) {
      texts.insert(c["progress"].get<std::string>());
      // One picture is enough, taken once the bar has left zero.
      if (!shot && c["bar"].is_number() && c["bar"].get<double>() > 0) {
        shot = true;
        step("downloading");
      }
    }
    // The end: the launch button for a signed-in player, else the login panel.
    return c["strip"] == false && c["update"].is_null() && (c["launch"] == "启动游戏" || c["login"] == true);
  }, 180s);
  EXPECT_TRUE(done["launch"] == "启动游戏" || done["login"] == true) << done.dump() << "\n" << log();
  step("installed");
  return texts;
}

std::vector<Json> Journey::game_records(const std::string& event) const {
  std::vector<Json> out;
  std::istringstream in(testing_support::read_file(game_ / "runs.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions lets a line that the game has only half written be skipped; a
    // later poll reads it whole. Records keep the file's order, so the first match is the oldest.
    auto r = Json::parse(line, nullptr, false);
    if (!r.is_discarded() && r.value("event", "") == event) out.push_back(r);
  }
  return out;
}

std::string Journey::log() const { return testing_support::read_file(folder_.log()); }

void Journey::secret(const std::string& text) {
  // An empty string would be found in every text and fail each check, and a duplicate would report
  // the same leak twice.
  if (!text.empty() && std::find(secrets_.begin(), secrets_.end(), text) == secrets_.end()) secrets_.push_back(text);
}

void Journey::expect_no_secrets() {
  std::vector<std::pair<std::string, std::string>> places;
  std::error_code ec;
  // A missing Logs folder ends the loop at once instead of throwing.
  for (const auto& entry : fs::recursive_directory_iterator(folder_.dir() / "Logs", ec))
    if (entry.is_regular_file()) places.emplace_back(entry.path().string(), testing_support::read_file(entry.path()));
  if (demo_) {
    int n = 0;
    for (auto& r : demo_->reports()) places.emplace_back("error report " + std::to_string(++n), std::move(r));
  }
  for (const auto& s : secrets_) {
    // Each pair of secret and place is checked without stopping, so one run reports them all. The
    // message shows only the first three characters.
    for (const auto& [where, text] : places)
      EXPECT_EQ(text.find(s), std::string::npos) << "a secret (" << s.substr(0, 3) << "...) in " << where;
  }
}

}  // namespace e2e
