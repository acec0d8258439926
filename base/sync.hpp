// Process-wide state behind locks that remember a holder's failure: when an
// exception leaves a locked section, the lock is marked broken and every later
// lock() raises a panic ("PoisonError { .. }") unless the caller asks for the
// value regardless (lock_ignoring_poison).
#pragma once

#include "base/panic.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <utility>

namespace launcher {

inline constexpr const char kPoisonErrorText[] = "PoisonError { .. }";

template <class T, class M>
class GuardBase {
 public:
  GuardBase(T& value, M& mutex, std::atomic<bool>& poisoned)
      : value_(&value), lock_(mutex), poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}
  GuardBase(GuardBase&&) noexcept = default;
  ~GuardBase() {
    if (poisoned_ && std::uncaught_exceptions() > exceptions_) poisoned_->store(true);
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  std::unique_lock<M> lock_;
  std::atomic<bool>* poisoned_;
  int exceptions_;
};

template <class T>
class Guarded {
 public:
  using Guard = GuardBase<T, std::mutex>;

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guard lock(std::source_location where = std::source_location::current()) {
    if (poisoned_.load()) panic(kPoisonErrorText, where);
    return Guard(value_, mutex_, poisoned_);
  }
  // Locks even when the mark is set; `was_poisoned` tells whether it was.
  Guard lock_ignoring_poison(bool* was_poisoned = nullptr) {
    if (was_poisoned) *was_poisoned = poisoned_.load();
    return Guard(value_, mutex_, poisoned_);
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A read-write variant for the running-games table.
template <class T>
class SharedGuarded {
 public:
  class ReadGuard {
   public:
    ReadGuard(const T& v, std::shared_mutex& m) : value_(&v), lock_(m) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    const T* value_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  using WriteGuard = GuardBase<T, std::shared_mutex>;

  ReadGuard read(std::source_location where = std::source_location::current()) const {
    if (poisoned_.load()) panic(kPoisonErrorText, where);
    return ReadGuard(value_, mutex_);
  }
  WriteGuard write(std::source_location where = std::source_location::current()) {
    if (poisoned_.load()) panic(kPoisonErrorText, where);
    return WriteGuard(value_, mutex_, poisoned_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace launcher
