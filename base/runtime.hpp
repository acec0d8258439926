// The launcher's asynchronous run time: one process-wide io_context driven by a
// small pool of threads, created on first use (it works before the shell exists).
// Every background job is a coroutine (`Task`) spawned on it. This header keeps
// the heavy Asio headers out; the implementation lives in runtime.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace launcher::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Millis = std::chrono::milliseconds;

// The run time's io_context; built (and its threads started) on the first call,
// which also has the allocator map every block of 1 MiB or more on its own, so
// that the large buffers made and dropped during a run give their memory back.
boost::asio::io_context& context();

// True when the calling thread is one of the run time's threads.
bool on_runtime_thread();

// How many threads drive the run time's io_context (starts them when they are
// not running yet).
unsigned thread_count();

// Starts a task detached: nobody awaits it. An exception that escapes it goes to
// the crash hook (see panic.hpp) and ends only that task.
void spawn(Task<void> task);

// Runs a task to completion on the run time and waits for it on the calling
// thread, which must not be a run-time thread. Exceptions are rethrown here.
void block_on_void(Task<void> task);

template <class T>
T block_on(Task<T> task) {
  std::optional<T> out;
  block_on_void([](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(
      std::move(task), out));
  return std::move(*out);
}
inline void block_on(Task<void> task) { block_on_void(std::move(task)); }

// Suspends the task for the given time (a timer, never a blocked thread).
Task<void> sleep_for(Millis duration);

// Lets other ready tasks run, then continues.
Task<void> yield();

// Runs `task` and a timer side by side; the first to finish wins and the other
// is cancelled (its I/O really stops). Answers true when the task finished first.
Task<bool> finish_within(Millis deadline, Task<void> task);

template <class T>
Task<std::optional<T>> with_deadline(Millis deadline, Task<T> task) {
  std::optional<T> out;
  bool done = co_await finish_within(
      deadline, [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(std::move(task), out));
  if (!done) co_return std::nullopt;
  co_return out;
}

// Waits for whichever of the two tasks finishes first, cancels the other and
// answers 0 or 1.
Task<int> first_of(Task<void> a, Task<void> b);

// Runs blocking work (hashing a file, inflating, a child process) on the worker
// pool, not on the run-time threads, and continues on the run time afterwards.
Task<void> run_blocking_void(std::function<void()> work);

template <class F>
auto run_blocking(F work) -> Task<decltype(work())> {
  using R = decltype(work());
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking_void(std::function<void()>(std::move(work)));
  } else {
    std::optional<R> out;
    co_await run_blocking_void([&] { out.emplace(work()); });
    co_return std::move(*out);
  }
}

// Runs a blocking call that mostly waits for the disk (a flush) on threads of
// its own, many more than the cores, so that many such waits go on at once and
// none of them holds up the worker pool's work.
Task<void> run_waiting_void(std::function<void()> work);

template <class F>
auto run_waiting(F work) -> Task<decltype(work())> {
  using R = decltype(work());
  if constexpr (std::is_void_v<R>) {
    co_await run_waiting_void(std::function<void()>(std::move(work)));
  } else {
    std::optional<R> out;
    co_await run_waiting_void([&] { out.emplace(work()); });
    co_return std::move(*out);
  }
}

// A wake-up primitive in the manner of a condition without a lock: `notify_one`
// wakes one waiter or, when nobody waits, leaves a permit that the next `wait`
// consumes at once.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  Task<void> wait();

  struct Impl;   // the implementation's

 private:
  std::shared_ptr<Impl> impl_;
};

// A line of tasks that wait to take something others give back (a turn, one
// of a few buffers, a set of files), first come, first served. What is taken
// is the caller's own state, kept under the line's lock: `take` asks the
// caller's `try_take` under it and, while that answers false, waits in its
// place in the line; `give_back` changes the state under the lock and then
// serves the line in its order, waking every waiter whose `try_take` now
// takes (so a later waiter only ever takes what no earlier one could, and one
// who comes when nobody can take it may take at once). A waiter is woken by a
// give_back only, never by a timer; a cancelled wait leaves its place in the
// line and has taken nothing. `try_take` must not throw nor wait.
class FairQueue {
 public:
  using TryTake = std::function<bool()>;

  FairQueue();
  ~FairQueue();
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Returns once `try_take` answered true (at once when it does now). A
  // cancelled wait raises operation_aborted.
  Task<void> take(TryTake try_take);
  // Answers `try_take` under the lock, without waiting.
  bool try_take(const TryTake& try_take);
  // Runs `give` under the lock, then wakes the waiters that can take now.
  void give_back(const std::function<void()>& give);

  struct Impl;   // the implementation's

 private:
  std::shared_ptr<Impl> impl_;
};

// A flag that tasks wait on until it is in the state they need; set from any
// thread. A set wakes every task that waits for the new state, and one made
// between a task's look at the flag and its wait is never lost (both are
// under one lock).
class Switch {
 public:
  explicit Switch(bool on = false);
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  void set(bool on);
  bool is_on() const;
  // Returns once the switch is `on` (at once when it is); cancellable.
  Task<void> wait_for(bool on) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A few things (one turn, two sets of buffers) lent to one task each at a
// time, in the order the tasks asked for them.
template <class T>
class Pool {
 public:
  // A thing lent; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, T thing) : pool_(std::move(pool)), thing_(std::move(thing)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() { release(); }
    T& get() { return thing_; }
    void release() {
      if (auto pool = std::exchange(pool_, nullptr)) pool->give_back(std::move(thing_));
    }

   private:
    std::shared_ptr<Pool> pool_;
    T thing_;
  };

  explicit Pool(std::vector<T> things) : free_(std::move(things)) {}

  // Waits until a thing is free and no earlier task waits for one, and takes it.
  static Task<Lease> take(std::shared_ptr<Pool> pool) {
    std::optional<T> got;
    auto& free = pool->free_;
    FairQueue::TryTake try_take = [&free, &got] {
      if (free.empty()) return false;
      got.emplace(std::move(free.back()));
      free.pop_back();
      return true;
    };
    co_await pool->line_.take(std::move(try_take));
    co_return Lease(std::move(pool), std::move(*got));
  }

 private:
  void give_back(T thing) {
    line_.give_back([&] { free_.push_back(std::move(thing)); });
  }

  FairQueue line_;
  std::vector<T> free_;   // under line_'s lock
};

// A periodic timer. The first tick is due at once; later ticks keep to the grid
// of the first one. Ticks missed while the owner was busy collapse into one that
// fires as soon as the owner waits again.
class Interval {
 public:
  explicit Interval(Millis period);
  ~Interval();
  Task<void> tick();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Unbounded multi-producer, single-consumer channel.
// ---------------------------------------------------------------------------
namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Notify notify;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value. Answers false (and drops the value) when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->notify.notify_one();
    return true;
  }
  bool valid() const { return static_cast<bool>(state_); }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->notify.notify_one();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; nothing once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty() && state_->senders == 0) co_return std::nullopt;
      }
      co_await state_->notify.wait();
    }
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Broadcast channel with a fixed ring: every receiver sees every value sent
// after it subscribed, unless it falls more than `capacity` values behind, in
// which case its next receive reports the lag and skips to the oldest value kept.
// ---------------------------------------------------------------------------
struct Lagged {
  std::uint64_t skipped = 0;
};
struct Closed {};

template <class T>
using BroadcastItem = std::variant<T, Lagged, Closed>;

namespace detail {
struct BroadcastWaiter {
  Notify notify;
};
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<std::pair<std::uint64_t, T>> ring;
  std::uint64_t next_seq = 0;
  std::size_t senders = 0;
  std::vector<std::weak_ptr<BroadcastWaiter>> receivers;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), waiter_(std::make_shared<detail::BroadcastWaiter>()), next_(next) {
    std::lock_guard lock(state_->mutex);
    state_->receivers.push_back(waiter_);
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;

  std::optional<BroadcastItem<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->ring.empty() && next_ < state_->ring.front().first) {
      Lagged l{state_->ring.front().first - next_};
      next_ = state_->ring.front().first;
      return BroadcastItem<T>(l);
    }
    if (next_ < state_->next_seq) {
      auto index = static_cast<std::size_t>(next_ - state_->ring.front().first);
      ++next_;
      return BroadcastItem<T>(std::in_place_index<0>, state_->ring[index].second);
    }
    if (state_->senders == 0) return BroadcastItem<T>(Closed{});
    return std::nullopt;
  }

  Task<BroadcastItem<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return std::move(*item);
      co_await waiter_->notify.wait();
    }
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<detail::BroadcastWaiter> waiter_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    attach();
  }
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) { attach(); }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Sends to every live receiver. Answers the number of receivers, or nothing
  // when there is none (the value is then dropped).
  std::optional<std::size_t> send(T value) const {
    std::vector<std::shared_ptr<detail::BroadcastWaiter>> live;
    {
      std::lock_guard lock(state_->mutex);
      collect(live);
      if (live.empty()) return std::nullopt;
      state_->ring.emplace_back(state_->next_seq++, std::move(value));
      while (state_->ring.size() > state_->capacity) state_->ring.pop_front();
    }
    for (auto& w : live) w->notify.notify_one();
    return live.size();
  }

  BroadcastReceiver<T> subscribe() const {
    std::uint64_t next;
    {
      std::lock_guard lock(state_->mutex);
      next = state_->next_seq;
    }
    return BroadcastReceiver<T>(state_, next);
  }

  std::size_t receiver_count() const {
    std::vector<std::shared_ptr<detail::BroadcastWaiter>> live;
    std::lock_guard lock(state_->mutex);
    collect(live);
    return live.size();
  }

 private:
  void collect(std::vector<std::shared_ptr<detail::BroadcastWaiter>>& live) const {
    auto& rs = state_->receivers;
    for (auto it = rs.begin(); it != rs.end();) {
      if (auto p = it->lock()) {
        live.push_back(std::move(p));
        ++it;
      } else {
        it = rs.erase(it);
      }
    }
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::BroadcastWaiter>> live;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) collect(live);
    }
    for (auto& w : live) w->notify.notify_one();
    state_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace launcher::rt
