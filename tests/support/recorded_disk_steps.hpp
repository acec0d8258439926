// Disk steps that a test puts in force: each flush and rename is recorded in
// order ("flush file <path>", "flush folder <path>", "rename <from> <to>") and
// then done for real, but the step whose record begins with `fail_at` fails
// with NoSpace instead (and is recorded with " failed").
#pragma once

#include "base/durable.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class RecordedDiskSteps final : public launcher::DiskSteps {
 public:
  RecordedDiskSteps() : scope_(*this) {}

  std::string fail_at;
  // Called before each step is done, with its record (to look at the disk then).
  std::function<void(const std::string&)> before_step;

  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    steps_.clear();
  }

  launcher::Outcome<void> flush_file(const std::string& path, launcher::Links links) override {
    return step("flush file " + path, [&] { return real_.flush_file(path, links); });
  }
  launcher::Outcome<void> flush_folder(const std::string& path) override {
    return step("flush folder " + path, [&] { return real_.flush_folder(path); });
  }
  launcher::Outcome<void> rename(const std::string& from, const std::string& to) override {
    return step("rename " + from + " " + to, [&] { return real_.rename(from, to); });
  }

 private:
  launcher::Outcome<void> step(std::string record, const std::function<launcher::Outcome<void>()>& real) {
    if (before_step) before_step(record);
    const bool fails = !fail_at.empty() && record.starts_with(fail_at);
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(fails ? record + " failed" : record);
    }
    if (fails) return launcher::fail(launcher::ErrorKind::NoSpace, "No space left on device");
    return real();
  }

  launcher::DiskSteps& real_ = launcher::disk_steps();
  launcher::ScopedDiskSteps scope_;
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

}  // namespace testing_support
