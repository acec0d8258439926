#include "app/updater/list_keeper.hpp"

#include "app/updater/list_file.hpp"

#include <unordered_set>
#include <utility>

namespace launcher {

std::shared_ptr<ListKeeper> ListKeeper::make(std::string game_dir, std::vector<FileInfo> kept,
                                             const std::vector<FileInfo>& to_fetch,
                                             const std::vector<FileInfo>& before, std::chrono::milliseconds gather) {
  return std::shared_ptr<ListKeeper>(new ListKeeper(std::move(game_dir), std::move(kept), to_fetch, before, gather));
}

ListKeeper::ListKeeper(std::string game_dir, std::vector<FileInfo> kept, const std::vector<FileInfo>& to_fetch,
                       const std::vector<FileInfo>& before, std::chrono::milliseconds gather)
    : game_dir_(std::move(game_dir)), gather_(gather), kept_(std::move(kept)) {
  std::unordered_map<std::string_view, const FileInfo*> before_by_name;
  for (const auto& e : before) before_by_name.try_emplace(e.origin_name, &e);
  std::unordered_set<std::string_view> kept_names;
  for (const auto& e : kept_) kept_names.insert(e.origin_name);
  for (const auto& e : to_fetch) {
    if (waiting_[e.origin_name]++ > 0 || kept_names.contains(e.origin_name)) continue;
    // Kept only where the new file will match it (a file that went missing):
    // an entry for another content would, once the new file is in place and
    // before the next save, send a whole good file to be fetched again. Without
    // an entry a file of the right size is hashed instead.
    if (auto it = before_by_name.find(e.origin_name); it != before_by_name.end() && it->second->md5 == e.md5) {
      before_of_waiting_.push_back(*it->second);
    }
  }
}

std::vector<FileInfo> ListKeeper::snapshot_locked() const {
  std::vector<FileInfo> out = kept_;
  out.insert(out.end(), downloaded_.begin(), downloaded_.end());
  for (const auto& e : before_of_waiting_) {
    if (auto it = waiting_.find(e.origin_name); it != waiting_.end() && it->second > 0) out.push_back(e);
  }
  return out;
}

std::vector<FileInfo> ListKeeper::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

void ListKeeper::placed(const FileInfo& entry) {
  bool plan = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    downloaded_.push_back(entry);
    if (auto it = waiting_.find(entry.origin_name); it != waiting_.end() && it->second > 0) --it->second;
    ++generation_;
    plan = !save_planned_;
    save_planned_ = true;
  }
  if (!plan) return;
  rt::spawn([](std::shared_ptr<ListKeeper> self) -> rt::Task<void> {
    co_await rt::sleep_for(self->gather_);
    std::vector<FileInfo> list;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->save_planned_ = false;
      if (self->closed_) co_return;
      list = self->snapshot_locked();
      generation = self->generation_;
    }
    std::function<void()> write = [self, list = std::move(list), generation]() mutable {
      (void)self->write(std::move(list), generation);
    };
    co_await rt::run_blocking(std::move(write));
  }(shared_from_this()));
}

std::expected<void, std::string> ListKeeper::write(std::vector<FileInfo> list, std::uint64_t generation) {
  std::lock_guard lock(write_mutex_);
  if (generation <= written_) return {};   // a later list is on disk already
  auto written = write_list_file(game_dir_, list);   // a failed write is logged and reported there
  if (written) written_ = generation;
  return written;
}

rt::Task<std::expected<void, std::string>> ListKeeper::save_now() {
  std::vector<FileInfo> list;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    list = snapshot_locked();
    generation = ++generation_;
  }
  std::function<std::expected<void, std::string>()> write = [self = shared_from_this(), list = std::move(list),
                                                              generation]() mutable {
    return self->write(std::move(list), generation);
  };
  co_return co_await rt::run_blocking(std::move(write));
}

rt::Task<void> ListKeeper::save_last(std::vector<FileInfo> downloaded) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    downloaded_ = std::move(downloaded);
  }
  (void)co_await save_now();
}

}  // namespace launcher
