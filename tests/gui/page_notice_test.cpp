// The window's notice in place of a page that cannot be shown: the real
// launcher's web process is killed until the window no longer loads the page
// again; the notice then covers the whole view, its first button loads the
// page again (and the reloads start a new row), its second ends the launcher
// with exit code 0.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <set>

using namespace gui;
using testing_support::read_file;

namespace {

// The notice's field and its two buttons, as the shell paints them.
constexpr std::uint32_t kNoticeField = 0x1f232b;
constexpr std::uint32_t kReloadButton = 0x2d7ff9;
constexpr std::uint32_t kQuitButton = 0x3b414d;

// A line the page writes to the log each time it starts.
constexpr const char kPageStarted[] = "[INFO] info: is app ready";

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class PageNotice : public LauncherTest {
 protected:
  void SetUp() override {
    GUI_REQUIRE_DISPLAY();
    xdotool_ = find_program("xdotool");
    if (!xdotool_) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_TRUE(x_.ok());
    launcher_ = &start();
    auto window = x_.wait_window_of(launcher_->pid(), 60s);
    ASSERT_TRUE(window) << "the launcher's window did not appear\n" << launcher_->error_text();
    window_ = *window;
  }

  std::size_t in_log(const std::string& needle) const { return occurrences(read_file(folder_.log()), needle); }

  // Waits until the page has started as often as it was loaded, then kills its web process.
  void kill_the_page() {
    ASSERT_TRUE(eventually([&] { return in_log(kPageStarted) >= loads_; }, 90s, 100ms))
        << "the page did not start (" << loads_ << ")\n" << read_file(folder_.log());
    std::vector<int> web;
    ASSERT_TRUE(eventually([&] {
      web = processes_below(launcher_->pid(), "WebKitWebProces");
      std::erase_if(web, [&](int p) { return killed_.contains(p); });
      return !web.empty();
    }, 30s, 100ms)) << "no new web process below " << launcher_->pid();
    for (int p : web) {
      ::kill(p, SIGKILL);
      killed_.insert(p);
    }
  }

  // Kills the page's web process until the window gives up loading it again:
  // three loads again, then none, and the core says so.
  void kill_until_given_up() {
    const auto given_up = in_log("does not load its page again");
    const auto reported = in_log("页面的网页进程多次结束，页面不再重新加载");
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE("end " + std::to_string(n));
      if (n == 4) {
        // The last page painted: its picture is what the notice must hide.
        Picture live;
        ASSERT_TRUE(eventually([&] { return page_painted(live); }, 60s, 200ms))
            << live.colours() << " colours, notice field " << live.share_of(kNoticeField);
        keep_picture(live, "page-notice-before.png");
      }
      ASSERT_NO_FATAL_FAILURE(kill_the_page());
      if (n == 4) break;
      const std::string again = "window \"main\" loads its page again (" + std::to_string(n) + " of 3)";
      const auto before = in_log(again);
      ASSERT_TRUE(eventually([&] { return in_log(again) > before; }, 30s, 100ms)) << read_file(folder_.log());
      ++loads_;
    }
    ASSERT_TRUE(eventually([&] {
      return in_log("does not load its page again") > given_up &&
             in_log("页面的网页进程多次结束，页面不再重新加载") > reported;
    }, 30s, 100ms)) << read_file(folder_.log());
  }

  // What the window shows now (empty when it cannot be read back).
  Picture picture() { return x_.picture(window_.id).value_or(Picture{}); }

  // The page's own picture: its artwork's many colours, none of the notice's field.
  bool page_painted(Picture& shown) {
    shown = picture();
    return !shown.pixels.empty() && shown.colours() > 100 && shown.share_of(kNoticeField) < 0.05;
  }

  // Waits until the notice covers the view (its field fills most of the
  // window, every edge included, with both buttons on it); answers the picture.
  Picture wait_for_the_notice() {
    Picture shown;
    auto edges_covered = [](const Picture& p) {
      for (int x = 0; x < p.width; x += 8)
        if (p.at(x, 0) != kNoticeField || p.at(x, p.height - 1) != kNoticeField) return false;
      for (int y = 0; y < p.height; y += 8)
        if (p.at(0, y) != kNoticeField || p.at(p.width - 1, y) != kNoticeField) return false;
      return true;
    };
    const bool covered = eventually([&] {
      shown = picture();
      return !shown.pixels.empty() && shown.share_of(kNoticeField) > 0.8 && edges_covered(shown) &&
             shown.bounds_of(kReloadButton) && shown.bounds_of(kQuitButton);
    }, 20s, 200ms);
    EXPECT_TRUE(covered) << "notice field " << shown.share_of(kNoticeField);
    return shown;
  }

  // Clicks in the middle of the button painted in `colour`.
  void click(const Picture& shown, std::uint32_t colour) {
    auto box = shown.bounds_of(colour);
    ASSERT_TRUE(box);
    auto now = x_.window(window_.id);   // where the window is now
    ASSERT_TRUE(now);
    const int x = now->x + (*box)[0] + (*box)[2] / 2;
    const int y = now->y + (*box)[1] + (*box)[3] / 2;
    const std::string command =
        gui::quoted(*xdotool_) + " mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // The pointer away from the buttons, so that none is painted hovered.
  void pointer_aside() {
    auto now = x_.window(window_.id);
    ASSERT_TRUE(now);
    const std::string command = gui::quoted(*xdotool_) + " mousemove --sync " + std::to_string(now->x + 2) + " " +
                                std::to_string(now->y + 2);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  XDisplay x_;
  std::optional<std::string> xdotool_;
  Child* launcher_ = nullptr;
  XWindow window_;
  std::set<int> killed_;
  std::size_t loads_ = 1;   // the page's loads so far, the first one included
};

TEST_F(PageNotice, TakesThePlaceOfTheDeadPageAndLoadsItAgainOrEndsTheLauncher) {
  ASSERT_NO_FATAL_FAILURE(pointer_aside());
  ASSERT_NO_FATAL_FAILURE(kill_until_given_up());
  Picture notice = wait_for_the_notice();
  keep_picture(notice, "page-notice.png");
  auto reload = notice.bounds_of(kReloadButton);
  auto quit = notice.bounds_of(kQuitButton);
  ASSERT_TRUE(reload && quit);
  // Two buttons side by side in the middle of the window, the reload first.
  EXPECT_GE((*reload)[2], 170);
  EXPECT_GE((*reload)[3], 40);
  EXPECT_GE((*quit)[2], 170);
  EXPECT_LT((*reload)[0] + (*reload)[2], (*quit)[0]);
  EXPECT_LT(std::abs((*reload)[1] - (*quit)[1]), 4);
  EXPECT_LT(std::abs((*reload)[0] + (*quit)[0] + (*quit)[2] - notice.width), 8) << "the pair is centred";
  EXPECT_GT((*reload)[1], notice.height / 4);
  EXPECT_LT((*reload)[1] + (*reload)[3], notice.height * 3 / 4);

  // Loaded again at the player's request: the page starts anew and the notice goes.
  ASSERT_NO_FATAL_FAILURE(click(notice, kReloadButton));
  EXPECT_TRUE(eventually([&] { return in_log("loads its page again at the player's request") == 1; }, 20s, 100ms));
  ++loads_;
  EXPECT_TRUE(eventually([&] { return in_log(kPageStarted) >= loads_; }, 90s, 100ms)) << read_file(folder_.log());
  Picture back;
  EXPECT_TRUE(eventually([&] { return page_painted(back); }, 60s, 200ms))
      << back.colours() << " colours, notice field " << back.share_of(kNoticeField);
  keep_picture(back, "page-notice-reloaded.png");

  // The reloads start a new row: three more, then the notice again, whose
  // other button ends the launcher as a confirmed close does.
  ASSERT_NO_FATAL_FAILURE(pointer_aside());
  ASSERT_NO_FATAL_FAILURE(kill_until_given_up());
  EXPECT_EQ(in_log("loads its page again (1 of 3)"), 2u);
  notice = wait_for_the_notice();
  ASSERT_NO_FATAL_FAILURE(click(notice, kQuitButton));
  EXPECT_EQ(launcher_->wait_exit(60s), 0) << launcher_->error_text();
  EXPECT_EQ(in_log("the player asks to end the application"), 1u) << read_file(folder_.log());
}

}  // namespace
