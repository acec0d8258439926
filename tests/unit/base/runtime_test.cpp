#include "base/panic.hpp"
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace launcher;
using namespace std::chrono_literals;

namespace {

rt::Task<int> answer_after(rt::Millis d, int v) {
  co_await rt::sleep_for(d);
  co_return v;
}

}  // namespace

TEST(Runtime, BlockOnAnswersTheTaskResult) {
  EXPECT_EQ(rt::block_on(answer_after(1ms, 42)), 42);
}

TEST(Runtime, DeadlineCancelsTheSlowTask) {
  auto start = std::chrono::steady_clock::now();
  auto r = rt::block_on(rt::with_deadline(50ms, answer_after(10s, 1)));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto ok = rt::block_on(rt::with_deadline(5s, answer_after(1ms, 7)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
}

TEST(Runtime, FirstOfAnswersTheWinner) {
  auto idx = rt::block_on([]() -> rt::Task<int> {
    co_return co_await rt::first_of(rt::sleep_for(5s), rt::sleep_for(1ms));
  }());
  EXPECT_EQ(idx, 1);
}

TEST(Runtime, ExceptionOfBlockOnIsRethrown) {
  EXPECT_THROW(rt::block_on([]() -> rt::Task<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Runtime, SpawnedTaskPanicGoesToTheHook) {
  std::promise<PanicInfo> seen;
  set_panic_hook([&](const PanicInfo& info) { seen.set_value(info); });
  rt::spawn([]() -> rt::Task<void> {
    co_await rt::yield();
    panic("task failed");
  }());
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto info = f.get();
  EXPECT_EQ(info.message, "task failed");
  EXPECT_EQ(info.file, "tests/unit/base/runtime_test.cpp");
  set_panic_hook(nullptr);
}

TEST(Runtime, ChannelDeliversInOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = rt::make_channel<int>();
  auto got = rt::block_on([](rt::Sender<int> tx, rt::Receiver<int> rx) -> rt::Task<std::vector<int>> {
    rt::spawn([](rt::Sender<int> tx) -> rt::Task<void> {
      for (int i = 0; i < 5; ++i) {
        tx.send(i);
        co_await rt::sleep_for(1ms);
      }
    }(std::move(tx)));
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(tx), std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Runtime, SendToADroppedReceiverFails) {
  auto [tx, rx] = rt::make_channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Runtime, BroadcastReportsLagAndNoReceivers) {
  rt::BroadcastSender<int> tx(4);
  EXPECT_FALSE(tx.send(0).has_value());
  auto rx = tx.subscribe();
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<rt::Lagged>(*first));
  EXPECT_EQ(std::get<rt::Lagged>(*first).skipped, 2u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next && next->index() == 0);
  EXPECT_EQ(std::get<0>(*next), 3);
}

TEST(Runtime, BroadcastWakesAWaitingReceiver) {
  rt::BroadcastSender<int> tx(16);
  auto rx = tx.subscribe();
  std::thread sender([tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(9);
  });
  auto item = rt::block_on(rt::with_deadline(5s, rx.recv()));
  sender.join();
  ASSERT_TRUE(item.has_value());
  ASSERT_EQ(item->index(), 0u);
  EXPECT_EQ(std::get<0>(*item), 9);
}

TEST(Runtime, NotifyKeepsAPermitForTheNextWait) {
  rt::Notify n;
  n.notify_one();
  EXPECT_TRUE(rt::block_on(rt::finish_within(1s, n.wait())));
  EXPECT_FALSE(rt::block_on(rt::finish_within(20ms, n.wait())));
}

TEST(Runtime, ANotifyFromAnotherThreadAsTheWaitBeginsIsNeverLost) {
  // A waiter that waits again at once and a thread that notifies as soon as it
  // has: the two race on every round, and a lost wake-up stops the waiter.
  constexpr int kRounds = 50000;
  auto n = std::make_shared<rt::Notify>();
  auto woken = std::make_shared<std::atomic<int>>(0);
  rt::spawn([](std::shared_ptr<rt::Notify> n, std::shared_ptr<std::atomic<int>> woken) -> rt::Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await n->wait();
      ++*woken;
    }
  }(n, woken));
  auto end = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < end; ++i) {
    while (woken->load() < i && std::chrono::steady_clock::now() < end) {
    }
    n->notify_one();
  }
  while (woken->load() < kRounds && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken->load(), kRounds);
}

TEST(Runtime, AWaitCancelledFromOutsideEndsAndLeavesNoWaiterBehind) {
  rt::Notify n;
  EXPECT_FALSE(rt::block_on(rt::finish_within(20ms, n.wait())));
  // The cancelled wait took nothing: the next notify is a permit for the next wait.
  n.notify_one();
  EXPECT_TRUE(rt::block_on(rt::finish_within(1s, n.wait())));
}

TEST(Runtime, IntervalTicksAtOnceThenSkipsMissedTicks) {
  // Period 200 ms; the owner is busy for 250 ms, past the tick due at 200 ms.
  // That tick fires as soon as the owner waits again (before 400 ms), and the
  // next one keeps to the grid (not before 400 ms).
  auto times = rt::block_on([]() -> rt::Task<std::vector<double>> {
    rt::Interval iv(200ms);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<double> out;
    auto ms = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); };
    co_await iv.tick();
    out.push_back(ms());
    co_await rt::sleep_for(250ms);
    co_await iv.tick();
    out.push_back(ms());
    co_await iv.tick();
    out.push_back(ms());
    co_return out;
  }());
  ASSERT_EQ(times.size(), 3u);
  EXPECT_LT(times[0], 200);
  EXPECT_LT(times[1], 400);
  EXPECT_GE(times[2], 400);
}

TEST(Runtime, RunBlockingLeavesTheRuntimeThreads) {
  auto r = rt::block_on([]() -> rt::Task<bool> {
    bool off_runtime = co_await rt::run_blocking([] { return !rt::on_runtime_thread(); });
    co_return off_runtime && rt::on_runtime_thread();
  }());
  EXPECT_TRUE(r);
}

TEST(Runtime, NestedSelectsSurviveACancellationThatMeetsTheirEnd) {
  // Both branches end at once, over and over: the outer select cancels the
  // branch whose own select is ending on its strand at that very moment.
  for (int i = 0; i < 3000; ++i) {
    int winner = rt::block_on(rt::first_of(
        []() -> rt::Task<void> {
          co_await rt::finish_within(std::chrono::seconds(5), rt::yield());
        }(),
        []() -> rt::Task<void> { co_await rt::yield(); }()));
    ASSERT_TRUE(winner == 0 || winner == 1);
  }
}

namespace {

// Waits on the test's thread, by polling, for a condition the run time's tasks bring about.
template <class F>
bool soon(F condition) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// One thing behind a fair queue, and who took it in which order. A task that
// waits asks twice: at once, then under the lock it is put in line with, so
// `asked` (counted at the second) tells the test the line's order.
struct OneThing {
  rt::FairQueue line;
  bool held = false;             // under line's lock
  std::vector<int> taken_by;     // under line's lock
  std::atomic<int> asked{0};
  std::atomic<int> done{0};

  rt::FairQueue::TryTake taker(int who) {
    return [this, who, calls = 0]() mutable {
      if (++calls == 2) ++asked;
      if (held) return false;
      held = true;
      taken_by.push_back(who);
      return true;
    };
  }
  void give_back() {
    line.give_back([this] { held = false; });
  }
};

}  // namespace

TEST(Runtime, AFairQueueServesItsWaitersInTheOrderTheyCame) {
  constexpr int kWaiters = 40;
  auto q = std::make_shared<OneThing>();
  q->held = true;
  for (int i = 0; i < kWaiters; ++i) {
    rt::spawn([](std::shared_ptr<OneThing> q, int who) -> rt::Task<void> {
      co_await q->line.take(q->taker(who));
      // Given back from whichever run-time thread the waiter resumed on.
      co_await rt::yield();
      q->give_back();
      ++q->done;
    }(q, i));
    ASSERT_TRUE(soon([&] { return q->asked.load() == i + 1; }));
  }
  q->give_back();
  ASSERT_TRUE(soon([&] { return q->done.load() == kWaiters; }));
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(q->taken_by, expected);
  EXPECT_TRUE(q->line.try_take(q->taker(-1)));
}

TEST(Runtime, ACancelledWaiterLeavesItsPlaceAndTakesNothing) {
  auto q = std::make_shared<OneThing>();
  q->held = true;
  auto first = std::async(std::launch::async, [q] {
    return rt::block_on(rt::finish_within(300ms, q->line.take(q->taker(0))));
  });
  ASSERT_TRUE(soon([&] { return q->asked.load() == 1; }));
  rt::spawn([](std::shared_ptr<OneThing> q) -> rt::Task<void> {
    co_await q->line.take(q->taker(1));
    ++q->done;
  }(q));
  ASSERT_TRUE(soon([&] { return q->asked.load() == 2; }));
  EXPECT_FALSE(first.get());   // its deadline ended the wait
  q->give_back();
  ASSERT_TRUE(soon([&] { return q->done.load() == 1; }));
  EXPECT_EQ(q->taken_by, std::vector<int>{1});
}

TEST(Runtime, APoolLendsEachThingToOneTaskAtATimeAndLosesNoWakeUp) {
  // Tasks on every run-time thread take and give back the pool's two things
  // over and over: never more than two are out, and a lost wake-up stops the run.
  constexpr int kTasks = 16;
  constexpr int kRounds = 2000;
  auto pool = std::make_shared<rt::Pool<int>>(std::vector<int>{1, 2});
  auto out = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int t = 0; t < kTasks; ++t) {
    rt::spawn([](auto pool, auto out, auto most, auto done) -> rt::Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto lease = co_await rt::Pool<int>::take(pool);
        int now = ++*out;
        for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
        }
        if (i % 3 == 0) co_await rt::yield();
        --*out;
      }
      ++*done;
    }(pool, out, most, done));
  }
  ASSERT_TRUE(soon([&] { return done->load() == kTasks; })) << done->load();
  EXPECT_LE(most->load(), 2);
}

TEST(Runtime, ASwitchWakesEveryTaskThatWaitsForItsNewState) {
  constexpr int kWaiters = 12;
  auto sw = std::make_shared<rt::Switch>();
  auto on = std::make_shared<std::atomic<int>>(0);
  auto off = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kWaiters; ++i) {
    rt::spawn([](auto sw, auto on) -> rt::Task<void> {
      co_await sw->wait_for(true);
      ++*on;
    }(sw, on));
  }
  // Off already: a wait for off ends at once.
  rt::spawn([](auto sw, auto off) -> rt::Task<void> {
    co_await sw->wait_for(false);
    ++*off;
  }(sw, off));
  ASSERT_TRUE(soon([&] { return off->load() == 1; }));
  EXPECT_FALSE(rt::block_on(rt::finish_within(30ms, sw->wait_for(true))));
  EXPECT_EQ(on->load(), 0);
  sw->set(true);
  ASSERT_TRUE(soon([&] { return on->load() == kWaiters; }));
  EXPECT_TRUE(sw->is_on());
  EXPECT_TRUE(rt::block_on(rt::finish_within(1s, sw->wait_for(true))));
}

TEST(Runtime, ASwitchSetFromAnotherThreadAsTheWaitBeginsIsNeverLost) {
  // The waiter waits for on, then off, then on...; the other thread flips the
  // switch as soon as the waiter has seen the last state. Each flip races the
  // waiter's look at the switch; a lost one stops the waiter.
  constexpr int kRounds = 20000;
  auto sw = std::make_shared<rt::Switch>();
  auto seen = std::make_shared<std::atomic<int>>(0);
  rt::spawn([](std::shared_ptr<rt::Switch> sw, std::shared_ptr<std::atomic<int>> seen) -> rt::Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await sw->wait_for(i % 2 == 0);
      ++*seen;
    }
  }(sw, seen));
  auto end = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < end; ++i) {
    while (seen->load() < i && std::chrono::steady_clock::now() < end) {
    }
    sw->set(i % 2 == 0);
  }
  while (seen->load() < kRounds && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(seen->load(), kRounds);
}
