// The page bridge of the GTK shell under stress in the real window, for a few
// minutes: bursts of calls in flight together (answered at once, from another
// thread later, rejected, never, unknown) with odd records, events at a
// download's pace and faster, calls that wait through idle gaps longer than
// the web engine keeps its idle script state, and those gaps with nothing at
// all. The demo application must live through it and every answer and event
// must reach the page whole and in order.
#include "support/demo.hpp"

#include <gtest/gtest.h>

using namespace gui;

namespace {

constexpr int kRounds = 10;
constexpr int kGapMs = 11000;

TEST(ShellBridgeStress, TheWindowLivesThroughCallsEventsAndIdleGaps) {
  GUI_REQUIRE_DISPLAY();
  auto demo = start_demo(SHELL_DEMO);
  ASSERT_TRUE(demo->started());
  auto dump = [&] {
    std::string out;
    for (auto& l : demo->lines()) out += "demo out: " + l.substr(0, 300) + "\n";
    return out + "demo err: " + demo->error_text();
  };
  ASSERT_TRUE(page_report(*demo, "ready")) << dump();
  ASSERT_EQ(request(*demo, "eval import('/stress.js').then((m) => m.run({rounds: " + std::to_string(kRounds) +
                               ", gap: " + std::to_string(kGapMs) + "}))"
                               ".catch((e) => window.__LAUNCHER__.invoke('report', {name: 'stress-error', value: String(e)}))"),
            "ok");

  // Each round takes a burst and a gap; the demo must stay up all along.
  std::optional<Json> done;
  std::optional<int> ended;
  eventually([&] {
    if ((ended = demo->wait_exit(0ms))) return true;
    if (demo->has_line("page: stress-error")) return true;
    done = page_report(*demo, "stress-done", 0ms);
    return done.has_value();
  }, std::chrono::milliseconds(kRounds * (kGapMs + 10000) + 60000), 500ms);
  ASSERT_FALSE(ended) << "the demo ended with " << *ended << " during the stress (139: SIGSEGV)\n" << dump();
  ASSERT_TRUE(done) << dump();

  const Json& stats = *done;
  EXPECT_EQ(stats["rounds"], kRounds);
  EXPECT_TRUE(stats["wrong"].empty()) << stats["wrong"].dump(2);
  EXPECT_EQ(stats["unanswered"], 0) << stats.dump();
  // 40 calls a round and three that wait through each gap.
  EXPECT_EQ(stats["answered"], kRounds * 43) << stats.dump();
  EXPECT_EQ(stats["events"], stats["eventsExpected"]) << stats.dump();
  EXPECT_EQ(stats["outOfOrder"], 0) << stats.dump();

  // The window still answers.
  ASSERT_EQ(request(*demo, "eval window.__LAUNCHER__.invoke('report', {name: 'after-stress', value: 1})"), "ok");
  EXPECT_TRUE(page_report(*demo, "after-stress", 20s)) << dump();
  ASSERT_TRUE(demo->send("exit 0"));
  EXPECT_EQ(demo->wait_exit(30s), 0) << dump();
}

}  // namespace
