#include "app/updater/downloader.hpp"

#include "app/updater/download_events.hpp"
#include "app/updater/placing.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <unordered_map>

namespace launcher {
namespace {

constexpr char kTarget[] = "launcher_lib::updater::downloader";

}  // namespace

PathLocks::Held::~Held() {
  if (owner_) owner_->release(paths_);
}

bool PathLocks::try_hold(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (held_.contains(p)) return false;
  }
  for (const auto& p : paths) held_.insert(p);
  return true;
}

void PathLocks::release(const std::vector<std::string>& paths) {
  line_.give_back([&] {
    for (const auto& p : paths) {
      auto it = held_.find(p);
      if (it != held_.end()) held_.erase(it);
    }
  });
}

std::optional<PathLocks::Held> PathLocks::try_acquire(const std::shared_ptr<PathLocks>& locks,
                                                     std::vector<std::string> paths) {
  if (!locks->line_.try_take([&] { return locks->try_hold(paths); })) return std::nullopt;
  return Held(locks, std::move(paths));
}

rt::Task<PathLocks::Held> PathLocks::acquire(std::shared_ptr<PathLocks> locks, std::vector<std::string> paths) {
  auto* raw = locks.get();
  rt::FairQueue::TryTake hold = [raw, &paths] { return raw->try_hold(paths); };
  co_await raw->line_.take(std::move(hold));
  co_return Held(std::move(locks), std::move(paths));
}

namespace {

// What the group shares with the entries under way: its entries too, which
// stay where they are (an entry under way is its place in them) until the
// result takes them.
struct GroupShare {
  std::shared_ptr<std::vector<FileInfo>> entries;
  PlacedHook placed;
  std::shared_ptr<const FetchShare> fetch;
};

// One entry under way, and how it ended.
struct EntryRun {
  std::size_t index = 0;
  Outcome<void> done;
  std::exception_ptr exception;
  rt::Notify finished;
};

// An entry the group task made ready: its paths held and, for a download,
// its folders made and its partial file measured.
struct ReadyEntry {
  std::size_t index = 0;
  DownloadTarget target;
  EntryPlan plan = EntryPlan::Download;
  std::optional<PathLocks::Held> held;
  Outcome<std::uint64_t> prepared = 0;
};

// Runs one entry that holds its paths and the group's turn for its first request.
rt::Task<void> run_entry(std::shared_ptr<EntryRun> run, ReadyEntry ready, RequestTurn::Lease turn,
                         std::shared_ptr<const GroupShare> group) {
  const auto& fetch = *group->fetch;
  try {
    {
      // The entry's paths are held while it is written, not while the page pauses.
      auto paths = std::move(ready.held);
      if (ready.plan == EntryPlan::CreateEmpty) {
        turn.release();
        run->done = co_await rt::run_blocking([&] { return create_empty_file(ready.target); });
        if (!run->done && stops_the_run(run->done.error().kind)) fetch.stop->stop(run->done.error());
      } else {
        const auto share = entry_download_size((*group->entries)[ready.index]);
        auto fetching = fetch_entry(ready.target, share, group->fetch, std::move(turn), std::move(ready.prepared));
        run->done = co_await std::move(fetching);
      }
    }
    if (run->done) {
      if (group->placed) group->placed((*group->entries)[run->index], ready.target);
      co_await fetch.paused.resumed();
      emit_download_progress(*fetch.progress);
    }
  } catch (...) {
    run->exception = std::current_exception();
  }
  run->finished.notify_one();
}

// How each entry of a group ended, by its place; the failures' texts.
struct GroupEnds {
  enum class End : std::uint8_t { Skipped, Downloaded, Failed };
  std::vector<End> ends;
  std::unordered_map<std::size_t, Error> errors;

  void failed(std::size_t index, Error error) {
    ends[index] = End::Failed;
    errors[index] = std::move(error);
  }
};

// Waits for the oldest entry under way and notes how it ended; an entry that
// ended by an exception ends the group with it. An entry that the run's stop
// ended is neither downloaded nor failed.
rt::Task<void> settle_oldest(std::deque<std::shared_ptr<EntryRun>>& under_way, GroupEnds& ends,
                             const RunStop& stop) {
  auto run = std::move(under_way.front());
  under_way.pop_front();
  co_await run->finished.wait();
  if (run->exception) std::rethrow_exception(run->exception);
  if (run->done) {
    ends.ends[run->index] = GroupEnds::End::Downloaded;
  } else if (!(stop.stopped() && run->done.error().kind == ErrorKind::Cancelled)) {
    ends.failed(run->index, std::move(run->done.error()));
  }
}

// The result: the entries themselves, taken in their order (all of them, as
// they are, when every one was downloaded).
GroupResult take_result(std::vector<FileInfo>& entries, GroupEnds& ends) {
  GroupResult result;
  if (std::all_of(ends.ends.begin(), ends.ends.end(), [](auto e) { return e == GroupEnds::End::Downloaded; })) {
    result.downloaded = std::move(entries);
    return result;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (ends.ends[i] == GroupEnds::End::Downloaded) result.downloaded.push_back(std::move(entries[i]));
    if (ends.ends[i] == GroupEnds::End::Failed) result.failed.emplace_back(std::move(entries[i]), std::move(ends.errors[i]));
  }
  return result;
}

// The next entries, made ready together: their paths held (waiting only for
// the first: one held elsewhere ends the batch, so that no path is waited for
// while the group holds others it has not started), then their folders made
// in one call. An entry without a safe target fails, and one the plan skips
// is passed over; `next` moves past every entry taken.
rt::Task<std::vector<ReadyEntry>> make_ready(const std::string& game_dir, const std::string& base_url,
                                             const std::vector<FileInfo>& all, std::size_t& next, std::size_t most,
                                             std::shared_ptr<PathLocks> locks, GroupEnds& ends) {
  std::vector<ReadyEntry> batch;
  while (next < all.size() && batch.size() < most) {
    const auto& entry = all[next];
    auto target = download_target(game_dir, base_url, entry);
    if (!target) {
      if (!batch.empty()) break;
      ends.failed(next, target.error());
      ++next;
      continue;
    }
    const auto plan = plan_entry(entry);
    if (plan == EntryPlan::Skip) {
      log::debug(kTarget, "跳过空文件: {}", entry.file_name);
      ++next;
      continue;
    }
    auto paths = target->written_paths();
    std::optional<PathLocks::Held> held = PathLocks::try_acquire(locks, paths);
    if (!held) {
      if (!batch.empty()) break;
      auto acquiring = PathLocks::acquire(locks, std::move(paths));
      held.emplace(co_await std::move(acquiring));
    }
    batch.push_back(ReadyEntry{next, std::move(*target), plan, std::move(held), 0});
    ++next;
  }
  if (batch.empty()) co_return batch;
  std::function<void()> prepare = [&batch] {
    for (auto& ready : batch) {
      if (ready.plan == EntryPlan::Download) ready.prepared = prepare_folders(ready.target);
    }
  };
  co_await rt::run_blocking(std::move(prepare));
  co_return batch;
}

// The group's share for its entries' fetches: its turn, its buffer sets and
// its pause, which a stopped run no longer holds (what waits for the page
// ends at once).
std::shared_ptr<const FetchShare> fetch_share(std::shared_ptr<DownloadProgress> progress,
                                              std::shared_ptr<const DownloadSettings> settings, PauseSource paused,
                                              std::shared_ptr<RunStop> stop) {
  std::vector<std::shared_ptr<BodyBuffers>> sets;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, settings->buffer_sets); ++i) {
    sets.push_back(std::make_shared<BodyBuffers>());
  }
  auto released = paused.released_by(stop->as_switch());
  return std::make_shared<const FetchShare>(
      FetchShare{std::move(progress), std::move(settings), std::move(released), std::move(stop),
                 std::make_shared<RequestTurn>(std::vector<Turn>{Turn{}}), std::make_shared<BufferPool>(std::move(sets))});
}

}  // namespace

rt::Task<GroupResult> download_group_task(std::string game_dir, std::string base_url, std::vector<FileInfo> entries,
                                          std::shared_ptr<DownloadProgress> progress,
                                          std::shared_ptr<const DownloadSettings> settings,
                                          std::shared_ptr<PathLocks> locks, PauseSource paused, PlacedHook placed,
                                          std::shared_ptr<RunStop> stop) {
  if (!stop) stop = std::make_shared<RunStop>();
  const std::size_t under_way_most = std::max<std::size_t>(1, settings->entries_under_way);
  const std::size_t batch_most = std::max<std::size_t>(1, settings->ready_at_once);
  auto group = std::make_shared<GroupShare>(GroupShare{std::make_shared<std::vector<FileInfo>>(std::move(entries)),
                                                       std::move(placed), fetch_share(progress, settings, paused, stop)});
  const auto& all = *group->entries;
  const auto& fetch = *group->fetch;
  GroupEnds ends;
  ends.ends.assign(all.size(), GroupEnds::End::Skipped);
  std::deque<std::shared_ptr<EntryRun>> under_way;
  for (std::size_t next = 0; next < all.size() && !stop->stopped();) {
    co_await fetch.paused.resumed();
    auto making = make_ready(game_dir, base_url, all, next, batch_most, locks, ends);
    auto batch = co_await std::move(making);
    for (auto& ready : batch) {
      while (under_way.size() >= under_way_most) co_await settle_oldest(under_way, ends, *stop);
      // The entries' first requests go out in their order: the next one once
      // the body before it is in.
      auto taking = RequestTurn::take(fetch.turn);
      auto turn = co_await std::move(taking);
      // No entry starts once the run is stopped.
      if (stop->stopped()) break;
      auto run = std::make_shared<EntryRun>();
      run->index = ready.index;
      rt::spawn(run_entry(run, std::move(ready), std::move(turn), group));
      under_way.push_back(std::move(run));
    }
  }
  while (!under_way.empty()) co_await settle_oldest(under_way, ends, *stop);
  co_return take_result(*group->entries, ends);
}

}  // namespace launcher
