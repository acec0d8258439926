/*
 * Keeps the account durations in force behind a lock and hands them out as copies.
 */
#include "app/login/timing.hpp"

#include "base/sync.hpp"

namespace launcher {
namespace {

Guarded<AccountTimes>& times() {
  // Never deleted, so it stays usable while the process shuts down.
  static auto* t = new Guarded<AccountTimes>();
  return *t;
}

}  // namespace

AccountTimes account_times() { return *times().lock(); }

void start_account_times(AccountTimes t) { *times().lock() = t; }

}  // namespace launcher
