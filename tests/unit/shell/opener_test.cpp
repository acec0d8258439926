// The opener plug-in: its scope checks and the hand-off to the desktop's
// handler, with a recording stand-in for xdg-open found through PATH.
#include "platform/opener.hpp"
#include "support/headless_harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace hl = shell::headless;
using shell::Json;

class ShellOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("opener-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "data" / "com.tessarine.launcher.test" / "sub");
    std::ofstream(dir_ / "data" / "com.tessarine.launcher.test" / "sub" / "file.txt") << "x";
    std::ofstream(dir_ / "outside.txt") << "x";
    // The stand-in writes its one argument to a file; "fail" in it fails like
    // xdg-open does when no program can open the target.
    const fs::path script = dir_ / "bin" / "xdg-open";
    // The argument is written before the checks, so a target the handler rejects still leaves a
    // trace. The temporary stream closes at the end of this statement, which leaves the script
    // complete before it is run.
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s' \"$1\" > \"" << (dir_ / "opened").string() << "\"\n"
                             "[ \"$#\" = 1 ] || exit 1\n"
                             "case \"$1\" in *fail*) exit 3;; esac\n";
    fs::permissions(script, fs::perms::owner_all);
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(dir_);
  }

  // A missing file reads as an empty string, which the tests take to mean that the handler was not
  // run. They read it right after the reply, so the handler must have written the file by then.
  std::string opened() {
    std::ifstream in(dir_ / "opened");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Needed before each refused target, or the text of an earlier successful call would look like a
  // new one. Removing a file that is not there is no error.
  void forget() { fs::remove(dir_ / "opened"); }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(ShellOpener, UrlScope) {
  auto config = hl::test_config();
  hl::grant(config, {"plugin:opener|open_url"}, "main",
            Json{{"allow", {{{"url", "https://agreement.example.com/*"}}, {{"url", "https://*"}}, {{"url", "http://*"}}}},
                 {"deny", {{{"url", "https://blocked.example.com/*"}}}}});
  auto app = shell::Builder(hl::make_backend()).plugin(shell::opener_plugin()).build(config);
  ASSERT_TRUE(app);
  hl::Running running(std::move(*app));
  auto h = running.handle();

  // Quotes, ampersands and other special characters reach the handler whole.
  const std::string url = R"(https://agreement.example.com/v19/Agreement?app_id=1&x="q";$(id))";
  auto r = hl::invoke_wait(h, "plugin:opener|open_url", {{"url", url}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(opened(), url);

  for (auto refused : {"mailto:someone@example.com", "tel:+8610000000", "file:///etc/passwd", "javascript:alert(1)",
                       "https://blocked.example.com/a", "HTTPS://upper.example.com/"}) {
    forget();
    r = hl::invoke_wait(h, "plugin:opener|open_url", {{"url", refused}});
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_EQ(opened(), "") << refused << " reached the handler";
  }

  // The handler's failure is the rejection.
  r = hl::invoke_wait(h, "plugin:opener|open_url", {{"url", "http://example.com/fail"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("no program"), std::string::npos) << r.error();

  // Missing argument, or a chosen program: refused.
  EXPECT_FALSE(hl::invoke_wait(h, "plugin:opener|open_url", {}).ok);
  EXPECT_FALSE(hl::invoke_wait(h, "plugin:opener|open_url", {{"url", "https://x/"}, {"with", "sh"}}).ok);
}

TEST_F(ShellOpener, PathScope) {
  auto config = hl::test_config();
  // The pattern with the unknown variable must neither stop the build nor spoil its neighbours.
  // $APPDATA has to resolve to the identifier's folder under XDG_DATA_HOME, where SetUp put
  // file.txt.
  hl::grant(config, {"plugin:opener|open_path"}, "main",
            Json{{"allow", {{{"path", "https://*"}}, {{"path", "$APPDATA/**"}}, {{"path", "$NOSUCHDIR/**"}}}}});
  auto app = shell::Builder(hl::make_backend()).plugin(shell::opener_plugin()).build(config);
  ASSERT_TRUE(app);
  hl::Running running(std::move(*app));
  auto h = running.handle();

  const fs::path inside = dir_ / "data" / "com.tessarine.launcher.test" / "sub" / "file.txt";
  auto r = hl::invoke_wait(h, "plugin:opener|open_path", {{"path", inside.string()}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(opened(), inside.string());

  r = hl::invoke_wait(h, "plugin:opener|open_path", {{"path", "https://example.com/page"}});
  EXPECT_TRUE(r.ok) << r.error();

  for (auto refused : {(dir_ / "outside.txt").string(),
                       (dir_ / "data" / "com.tessarine.launcher.test" / ".." / ".." / "outside.txt").string(),
                       std::string("relative/file.txt"), std::string("-x"), std::string("mailto:a@b")}) {
    forget();
    r = hl::invoke_wait(h, "plugin:opener|open_path", {{"path", refused}});
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_EQ(opened(), "") << refused << " reached the handler";
  }
}

// Calls the platform functions without an app or a scope, so these refusals are their own.
TEST_F(ShellOpener, OsLayerRefusesOtherSchemes) {
  EXPECT_FALSE(platform::open_url("mailto:a@b"));
  EXPECT_FALSE(platform::open_url("https://a b/"));
  EXPECT_FALSE(platform::open_path("relative"));
  EXPECT_FALSE(platform::open_path(dir_ / "missing"));
  EXPECT_EQ(opened(), "");
  EXPECT_TRUE(platform::open_url("https://example.com/"));
  EXPECT_EQ(opened(), "https://example.com/");
}

}  // namespace
