// Names created in or renamed into one folder (not below it), read from
// inotify as they come. Header-only: two window tests share it.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace gui {

class FolderEvents {
 public:
  FolderEvents(const std::filesystem::path& folder, std::uint32_t mask)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Every name an event carried so far, in their order.
  const std::vector<std::string>& names() {
    read_ready();
    return names_;
  }

  // Waits for an event of `mask` naming `name` (one read earlier counts too);
  // false once `limit` is over.
  bool wait_for(const std::string& name, std::uint32_t mask, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
      read_ready();
      for (; seen < events_.size(); ++seen) {
        if ((events_[seen].mask & mask) && names_[seen] == name) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 200ms).count()));
    }
  }

 private:
  void read_ready() {
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while (fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) {
          events_.push_back(*event);
          names_.emplace_back(event->name);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  std::vector<inotify_event> events_;   // the fixed part of each event; its name is in names_
  std::vector<std::string> names_;
};

}  // namespace gui
