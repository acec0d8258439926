#include "base/runtime.hpp"

#include "base/panic.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace launcher::rt {
namespace {

thread_local bool t_runtime_thread = false;

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Blocking work (hashing a game's files, inflating) uses every core.
  asio::thread_pool workers{std::max(4u, std::thread::hardware_concurrency())};
  // Blocking calls that wait for the disk (flushes): threads of their own, so
  // that their waiting never holds up the work on the processor.
  asio::thread_pool waiters{16};
  std::vector<std::thread> threads;
  const unsigned thread_count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);

  Runtime() {
    for (unsigned i = 0; i < thread_count; ++i) {
      threads.emplace_back([this] {
        t_runtime_thread = true;
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // A handler outside any task threw: treat it like a panic of that
            // handler and keep the thread serving the others.
            report_panic(std::current_exception(), std::source_location::current());
          }
        }
      });
      threads.back().detach();
    }
  }
};

// Blocks from this size on are mapped and unmapped on their own. By default
// the allocator raises this bound to the largest block freed so far, and then
// keeps the next such buffers (a large game's lists and their texts, made
// and dropped again and again) in its heaps, where the small blocks that live
// on beside them keep the memory from ever going back: a long download grew
// by several KiB per file that way.
constexpr int kOwnMappingFrom = 1 << 20;

Runtime* make_runtime() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  return new Runtime();
}

Runtime& runtime() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* rt = make_runtime();
  return *rt;
}

}  // namespace

asio::io_context& context() { return runtime().io; }

bool on_runtime_thread() { return t_runtime_thread; }

unsigned thread_count() { return runtime().thread_count; }

void spawn(Task<void> task) {
  asio::co_spawn(context(), std::move(task), [](std::exception_ptr e) {
    if (e) report_panic(e, std::source_location::current());
  });
}

void block_on_void(Task<void> task) {
  if (on_runtime_thread()) {
    panic("block_on called from a run-time thread");
  }
  auto fut = asio::co_spawn(context(), std::move(task), asio::use_future);
  fut.get();
}

Task<void> sleep_for(Millis duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

namespace {

// The branches of a select run on one strand of their own: the branch that
// finishes first cancels the other, and that must not race with the other
// branch finishing at the same time on another run-time thread.
//
// A cancellation of the awaiting task is handed to the strand and emitted
// there through a signal that the canceller and the strand share, and only
// while the task still runs. (Letting the spawn take the awaiting task's own
// cancellation slot would queue the emission with a pointer into that slot,
// which is freed when the awaiting task resumes, possibly before the queued
// emission runs.)
struct OwnStrandState {
  asio::cancellation_signal signal;
  bool done = false;   // touched on the strand only
};

template <class T>
Task<T> marking_done(Task<T> task, std::shared_ptr<OwnStrandState> state) {
  try {
    T value = co_await std::move(task);
    state->done = true;
    co_return value;
  } catch (...) {
    state->done = true;
    throw;
  }
}

template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<OwnStrandState>();
  auto own = co_await asio::this_coro::cancellation_state;
  auto slot = own.slot();
  if (slot.is_connected()) {
    slot.assign([strand, state](asio::cancellation_type type) {
      asio::dispatch(strand, [state, type] {
        if (!state->done) state->signal.emit(type);
      });
    });
  }
  auto spawned = asio::co_spawn(strand, marking_done(std::move(task), state),
                                asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

Task<bool> finish_within_here(Millis deadline, Task<void> task) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(deadline);
  auto result = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

Task<int> first_of_here(Task<void> a, Task<void> b) {
  auto result = co_await (std::move(a) || std::move(b));
  co_return static_cast<int>(result.index());
}

}  // namespace

Task<bool> finish_within(Millis deadline, Task<void> task) {
  auto select = finish_within_here(deadline, std::move(task));
  co_return co_await on_own_strand(std::move(select));
}

Task<int> first_of(Task<void> a, Task<void> b) {
  auto select = first_of_here(std::move(a), std::move(b));
  co_return co_await on_own_strand(std::move(select));
}

namespace {

Task<void> run_on_pool(asio::thread_pool& pool, std::function<void()> work) {
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool, [&work, &error, handler = std::move(handler)]() mutable {
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          // Resume the task on its own executor, off the worker thread.
          auto home = asio::get_associated_executor(handler);
          asio::post(home, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

}  // namespace

Task<void> run_blocking_void(std::function<void()> work) { return run_on_pool(runtime().workers, std::move(work)); }

Task<void> run_waiting_void(std::function<void()> work) { return run_on_pool(runtime().waiters, std::move(work)); }

// ---------------------------------------------------------------------------
// Notify
// ---------------------------------------------------------------------------
// A waiter is the completion of its wait, kept until a notify or a
// cancellation takes it. Both take it under the lock, so a notify that comes
// as the wait begins finds either the permit's place or the waiter, never
// neither.
struct Notify::Impl {
  using Completion = std::move_only_function<void(boost::system::error_code)>;
  struct Waiter {
    Completion complete;
  };
  std::mutex mutex;
  bool permit = false;
  std::list<std::shared_ptr<Waiter>> waiters;
};

Notify::Notify() : impl_(std::make_shared<Impl>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  Impl::Completion complete;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->waiters.empty()) {
      impl_->permit = true;
      return;
    }
    complete = std::move(impl_->waiters.front()->complete);
    impl_->waiters.pop_front();
  }
  complete({});
}

namespace {

// Starts one wait: at once with a permit, else as a waiter that a notify or
// the awaiting task's cancellation (a deadline, a select that another branch
// won) completes. The completion resumes the task on its own executor.
struct StartWait {
  std::shared_ptr<Notify::Impl> impl;

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    Notify::Impl::Completion complete = [h = std::move(handler), ex, slot](boost::system::error_code ec) mutable {
      asio::post(ex, [h = std::move(h), ec, slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    };
    std::unique_lock lock(impl->mutex);
    if (impl->permit) {
      impl->permit = false;
      lock.unlock();
      complete({});
      return;
    }
    auto w = std::make_shared<Notify::Impl::Waiter>();
    w->complete = std::move(complete);
    impl->waiters.push_back(w);
    if (slot.is_connected()) {
      slot.assign([impl = impl, weak = std::weak_ptr<Notify::Impl::Waiter>(w)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto w = weak.lock();
        if (!w) return;
        Notify::Impl::Completion cancelled;
        {
          std::lock_guard lock(impl->mutex);
          auto it = std::find(impl->waiters.begin(), impl->waiters.end(), w);
          if (it == impl->waiters.end()) return;   // a notify took it first
          impl->waiters.erase(it);
          cancelled = std::move(w->complete);
        }
        cancelled(asio::error::operation_aborted);
      });
    }
  }
};

}  // namespace

Task<void> Notify::wait() {
  auto start = StartWait{impl_};
  // A cancelled wait raises operation_aborted, as every cancelled operation does.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(start,
                                                                                               asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// FairQueue and Switch
// ---------------------------------------------------------------------------
// A waiter is its try_take and the completion of its wait, kept in the line
// until a give_back serves it or a cancellation takes it out. Both happen
// under the lock, so the waiter is served or cancelled, never both.
struct FairQueue::Impl {
  using Completion = std::move_only_function<void(boost::system::error_code)>;
  struct Waiter {
    TryTake try_take;
    Completion complete;
  };
  std::mutex mutex;
  std::list<std::shared_ptr<Waiter>> line;
};

FairQueue::FairQueue() : impl_(std::make_shared<Impl>()) {}
FairQueue::~FairQueue() = default;

bool FairQueue::try_take(const TryTake& try_take) {
  std::lock_guard lock(impl_->mutex);
  return try_take();
}

void FairQueue::give_back(const std::function<void()>& give) {
  std::vector<Impl::Completion> served;
  {
    std::lock_guard lock(impl_->mutex);
    give();
    for (auto it = impl_->line.begin(); it != impl_->line.end();) {
      if ((*it)->try_take()) {
        served.push_back(std::move((*it)->complete));
        it = impl_->line.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& complete : served) complete({});
}

namespace {

// Starts one wait in the line: taken at once when try_take takes now, else a
// waiter that a give_back or the awaiting task's cancellation completes. The
// completion resumes the task on its own executor.
struct StartTake {
  std::shared_ptr<FairQueue::Impl> impl;
  FairQueue::TryTake try_take;

  template <class Handler>
  void operator()(Handler handler) {
    using Impl = FairQueue::Impl;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    Impl::Completion complete = [h = std::move(handler), ex, slot](boost::system::error_code ec) mutable {
      asio::post(ex, [h = std::move(h), ec, slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    };
    std::unique_lock lock(impl->mutex);
    if (try_take()) {
      lock.unlock();
      complete({});
      return;
    }
    auto w = std::make_shared<Impl::Waiter>(Impl::Waiter{std::move(try_take), std::move(complete)});
    impl->line.push_back(w);
    if (slot.is_connected()) {
      slot.assign([impl = impl, weak = std::weak_ptr<Impl::Waiter>(w)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto w = weak.lock();
        if (!w) return;
        Impl::Completion cancelled;
        {
          std::lock_guard lock(impl->mutex);
          auto it = std::find(impl->line.begin(), impl->line.end(), w);
          if (it == impl->line.end()) return;   // a give_back served it first
          impl->line.erase(it);
          cancelled = std::move(w->complete);
        }
        cancelled(asio::error::operation_aborted);
      });
    }
  }
};

}  // namespace

Task<void> FairQueue::take(TryTake try_take) {
  // Taken at once without a hand-off to the executor when it can be.
  if (this->try_take(try_take)) co_return;
  // Named, not a temporary of the co_await (which the compiler destroys twice).
  auto start = StartTake{impl_, std::move(try_take)};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(std::move(start),
                                                                                               asio::use_awaitable);
}

struct Switch::State {
  std::atomic<bool> on;
  FairQueue line;
};

Switch::Switch(bool on) : state_(std::make_shared<State>()) { state_->on.store(on); }

void Switch::set(bool on) {
  state_->line.give_back([&] { state_->on.store(on); });
}

bool Switch::is_on() const { return state_->on.load(); }

Task<void> Switch::wait_for(bool on) const {
  auto state = state_;
  FairQueue::TryTake in_state = [raw = state.get(), on] { return raw->on.load() == on; };
  co_await state->line.take(std::move(in_state));
}

// ---------------------------------------------------------------------------
// Interval
// ---------------------------------------------------------------------------
struct Interval::Impl {
  Millis period;
  bool first = true;
  asio::steady_timer::time_point next;
};

Interval::Interval(Millis period) : impl_(std::make_unique<Impl>()) { impl_->period = period; }
Interval::~Interval() = default;

Task<void> Interval::tick() {
  auto now = asio::steady_timer::clock_type::now();
  if (impl_->first) {
    impl_->first = false;
    impl_->next = now + impl_->period;
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(impl_->next);
  co_await timer.async_wait(asio::use_awaitable);
  // Skip every tick that was missed and keep to the grid.
  now = asio::steady_timer::clock_type::now();
  auto due = impl_->next;
  while (due <= now) due += impl_->period;
  impl_->next = due;
}

}  // namespace launcher::rt
