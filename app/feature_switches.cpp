/*
 * Keeps one process-wide list of names behind a lock and gives readers copies of it.
 */
#include "app/feature_switches.hpp"

#include "base/sync.hpp"

namespace launcher {
namespace {

Guarded<std::vector<std::string>>& func_switch_list() {
  static auto* list = new Guarded<std::vector<std::string>>();
  return *list;
}

}  // namespace

std::vector<std::string> func_switches() { return *func_switch_list().lock(); }

void replace_func_switches(std::vector<std::string> names) {
  func_switch_list().lock()->clear();
  auto guard = func_switch_list().lock();
  for (auto& n : names) guard->push_back(std::move(n));
}

// Compares on a copy, so the lock is not held during the search; case counts, and an empty list
// answers false.
bool has_func_switch(std::string_view name) {
  auto names = func_switches();
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace launcher
