#include "app/updater/list_keeper.hpp"

#include "app/report.hpp"
#include "app/updater/list_file.hpp"
#include "base/durable.hpp"

#include <filesystem>
#include <unordered_set>
#include <utility>

namespace launcher {
namespace {

// The bytes gathered saves may write in all, as a multiple of the list's size.
constexpr std::uint64_t kWrittenPerListByte = 4;

constexpr char kListTarget[] = "launcher_lib::updater::list_file";

}  // namespace

std::shared_ptr<ListKeeper> ListKeeper::make(std::string game_dir, std::vector<FileInfo> kept,
                                             const std::vector<FileInfo>& to_fetch,
                                             const std::vector<FileInfo>& before, std::chrono::milliseconds gather) {
  return std::shared_ptr<ListKeeper>(new ListKeeper(std::move(game_dir), std::move(kept), to_fetch, before, gather));
}

ListKeeper::ListKeeper(std::string game_dir, std::vector<FileInfo> kept, const std::vector<FileInfo>& to_fetch,
                       const std::vector<FileInfo>& before, std::chrono::milliseconds gather)
    : game_dir_(std::move(game_dir)),
      top_(std::filesystem::path(game_dir_).lexically_normal().string()),
      gather_(gather),
      kept_(std::move(kept)) {
  downloaded_.reserve(to_fetch.size());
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

std::size_t ListKeeper::entries_locked() const {
  std::size_t n = kept_.size() + downloaded_.size();
  for (const auto& e : before_of_waiting_) {
    if (auto it = waiting_.find(e.origin_name); it != waiting_.end() && it->second > 0) ++n;
  }
  return n;
}

std::uint64_t ListKeeper::estimated_bytes_locked(std::size_t entries) const {
  // From the size of the last list written.
  return last_entries_ == 0 ? last_bytes_ : last_bytes_ * entries / last_entries_;
}

bool ListKeeper::gathered_save_allowed_locked(std::size_t entries) const {
  if (last_entries_ == 0) return true;
  const std::uint64_t estimate = estimated_bytes_locked(entries);
  return bytes_written_ + estimate <= kWrittenPerListByte * estimate;
}

std::uint64_t ListKeeper::bytes_written() const {
  std::lock_guard lock(mutex_);
  return bytes_written_;
}

std::vector<FileInfo> ListKeeper::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

void ListKeeper::placed(const FileInfo& entry, const std::string& final_path) {
  bool plan = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    downloaded_.push_back(entry);
    if (auto it = waiting_.find(entry.origin_name); it != waiting_.end() && it->second > 0) --it->second;
    for (auto& folder : folders_naming(final_path, top_)) folders_to_flush_.insert(std::move(folder));
    ++generation_;
    plan = !save_planned_;
    save_planned_ = true;
  }
  if (!plan) return;
  rt::spawn([](std::shared_ptr<ListKeeper> self) -> rt::Task<void> {
    co_await rt::sleep_for(self->gather_);
    std::vector<FileInfo> list;
    std::uint64_t generation = 0;
    std::uint64_t reserved = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->save_planned_ = false;
      if (self->closed_) co_return;
      // Over its share of writes the save waits: the next placed entry plans
      // another, and the run's own saves come all the same.
      const auto entries = self->entries_locked();
      if (!self->gathered_save_allowed_locked(entries)) co_return;
      list = self->snapshot_locked();
      generation = self->generation_;
      // Counted at once, so that saves planned while this one is written see it.
      reserved = self->estimated_bytes_locked(entries);
      self->bytes_written_ += reserved;
    }
    std::function<void()> write = [self, list = std::move(list), generation, reserved]() mutable {
      (void)self->write(std::move(list), generation, reserved);
    };
    co_await rt::run_blocking(std::move(write));
  }(shared_from_this()));
}

Outcome<void> ListKeeper::write(std::vector<FileInfo> list, std::uint64_t generation, std::uint64_t reserved) {
  std::lock_guard lock(write_mutex_);
  auto give_back = [&] {
    std::lock_guard state(mutex_);
    bytes_written_ -= reserved;
  };
  if (generation <= written_) {   // a later list is on disk already
    give_back();
    return {};
  }
  // Every folder that received a name the list may hold (taken now, so that
  // it covers every entry of the snapshot) is on disk before the list.
  std::set<std::string> folders;
  {
    std::lock_guard state(mutex_);
    folders.swap(folders_to_flush_);
  }
  if (auto flushed = flush_folders(folders); !flushed) {
    // Without its folders on disk the list may not name their files: it is
    // not written, and the folders wait for the next save.
    give_back();
    {
      std::lock_guard state(mutex_);
      folders_to_flush_.merge(folders);
    }
    auto message = "fail to save list file " + flushed.error().text;
    log_and_report(kListTarget, message);
    return fail(flushed.error().kind, std::move(message));
  }
  auto written = write_list_file(game_dir_, list);   // a failed write is logged and reported there
  if (!written) {
    give_back();
    return std::unexpected(written.error());
  }
  written_ = generation;
  std::lock_guard state(mutex_);
  bytes_written_ += *written - reserved;
  last_bytes_ = *written;
  last_entries_ = list.size();
  return {};
}

rt::Task<Outcome<void>> ListKeeper::save_now() {
  std::vector<FileInfo> list;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    list = snapshot_locked();
    generation = ++generation_;
  }
  std::function<Outcome<void>()> write = [self = shared_from_this(), list = std::move(list), generation]() mutable {
    return self->write(std::move(list), generation, 0);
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
