// The main task's retries of a failed download: the waits between the
// automatic retries, when they stop, and what starts the series anew.
#include "app/program/main_task.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace launcher;
using namespace std::chrono_literals;

namespace {

// One step: how it ended and whether a click started it; then the wait before
// the next timer step and whether the download request is withdrawn.
struct Step {
  StepEnd end;
  bool clicked;
  std::chrono::milliseconds wait;
  bool withdrawn = false;
};

const auto F = StepEnd::Failed;

struct Series {
  const char* name;
  std::vector<Step> steps;
};

}  // namespace

TEST(DownloadRetries, WaitsStopsAndStartsAnew) {
  const Series series[] = {
      {"a click that fails, then four automatic retries that fail: the player's click again",
       {{F, true, 60s}, {F, false, 120s}, {F, false, 240s}, {F, false, 480s}, {F, false, 60s, true},
        // The timer steps do nothing now.
        {StepEnd::Idle, false, 60s}}},
      {"a click during the series starts it anew",
       {{F, true, 60s}, {F, false, 120s}, {F, false, 240s}, {F, true, 60s}, {F, false, 120s}, {F, false, 240s},
        {F, false, 480s}, {F, false, 60s, true}}},
      {"a run without failures ends the series",
       {{F, true, 60s}, {F, false, 120s}, {StepEnd::Downloaded, false, 60s}, {F, false, 60s}, {F, false, 120s}}},
      {"so does a run that found nothing to fetch, a check and an idle step",
       {{F, false, 60s}, {F, false, 120s}, {StepEnd::NothingToFetch, false, 60s}, {F, false, 60s},
        {StepEnd::Checked, false, 60s}, {F, false, 60s}, {StepEnd::Idle, false, 60s}}},
      {"nothing failed: the period", {{StepEnd::Checked, false, 60s}, {StepEnd::Downloaded, true, 60s}}},
  };
  for (const auto& s : series) {
    SCOPED_TRACE(s.name);
    DownloadRetries retries;
    EXPECT_EQ(retries.next_wait(60s), 60s);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const auto& step = s.steps[i];
      EXPECT_EQ(retries.step_ended(step.end, step.clicked), step.withdrawn) << "step " << i;
      EXPECT_EQ(retries.next_wait(60s), step.wait) << "step " << i;
    }
  }
}
