// The real launcher killed in the middle of a throttled game download: started
// again, it continues the ".part" file from where the disk has it and ends
// with the right file. The page asks for the download, as its button does.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include "game_file_server.hpp"
#include "patch_service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <random>

using namespace gui;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

using DownloadResume = LauncherTest;

std::string noise(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie has ended too.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

TEST_F(DownloadResume, AKilledLauncherContinuesFromThePartFile) {
  GUI_REQUIRE_DISPLAY();
  const auto big = noise(6 << 20);
  fakes::FakeGameFileServer files;
  fakes::GameBuild build;
  build.version = "3.1.0";
  build.files = {{"brenthaven.exe", "exe"}, {"data/big.pak", big}};
  build.include_version_file();
  files.publish(build);
  files.set_throttle(512 * 1024);

  fakes::FakePatchService patch;
  fakes::PatchAnswer answer;
  answer.sdk_url = "https://127.0.0.1:9";
  answer.game_urls = {files.base_url()};
  answer.report_url = "http://127.0.0.1:9/gen_client_report";   // reports go nowhere
  answer.update_urls = std::vector<std::string>{"http://127.0.0.1:9/Updater.json"};
  patch.set_answer(answer);

  // The launcher in test mode, asking the fake patch service (named after the
  // fixture's own arguments, so that it is the one that counts).
  auto wrapper = folder_.dir() / "launcher-under-test";
  write_file(wrapper, "#!/bin/sh\nexec '" + launcher_binary() + "' \"$@\" start_mode=test patch_url=" +
                          patch.url() + "\n");
  ::chmod(wrapper.c_str(), 0755);
  const auto part = folder_.dir() / "Games" / "brenthaven" / "data" / "big.pak.part";
  const auto final_file = folder_.dir() / "Games" / "brenthaven" / "data" / "big.pak";

  // The page asks for the download once the check has found the game missing.
  auto ask_for_download = [&](WebDriver& wd) {
    return eventually(
        [&] {
          auto r = wd.run_async(
              "window.__LAUNCHER__.invoke('get_update_info').then(t => {"
              "  const info = JSON.parse(t);"
              "  if (info.update_state === 0) return done(false);"
              "  return window.__LAUNCHER__.invoke('start_update_app', {game: ''}).then(() => done(true));"
              "}).catch(e => done(String(e)));");
          return r && *r == Json(true);
        },
        60s, 200ms);
  };

  auto* wd = start_session(wrapper.string());
  if (!wd) return;
  ASSERT_TRUE(page_when_loaded("return {state: document.readyState};"));
  ASSERT_TRUE(ask_for_download(*wd)) << folder_.script_error_text();
  ASSERT_TRUE(eventually([&] { return size_or_zero(part) > (1u << 20); }, 60s)) << read_file(folder_.log());

  // Killed without a chance to clean up.
  int pid = folder_.script_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_gone(pid); }, 20s));
  driver_.reset();
  const auto kept = size_or_zero(part);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, big.size());
  EXPECT_FALSE(fs::exists(final_file));
  files.clear_log();

  // Started again: the download goes on from the partial file.
  wd = start_session(wrapper.string());
  if (!wd) return;
  ASSERT_TRUE(page_when_loaded("return {state: document.readyState};"));
  ASSERT_TRUE(ask_for_download(*wd));
  ASSERT_TRUE(eventually([&] { return fs::exists(final_file); }, 90s)) << read_file(folder_.log());
  EXPECT_EQ(read_file(final_file), big);
  EXPECT_FALSE(fs::exists(part));
  auto requests = files.requests_for("data/big.pak");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().range, "bytes=" + std::to_string(kept) + "-");
  ASSERT_TRUE(eventually([&] { return files.requests_for("data/big.pak").front().finished; }, 20s));
  EXPECT_EQ(files.requests_for("data/big.pak").front().bytes_sent, big.size() - kept)
      << "only the rest was fetched again";
  EXPECT_EQ(requests.size(), 1u);
}
