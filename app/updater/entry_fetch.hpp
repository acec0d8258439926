// The fetch of one game file entry with its retries, for the group task of
// the download driver (downloader.hpp): the ranged request and, when its
// answer cannot be used, the request for the whole file; the body's way into
// the partial file (body_sink.hpp); the check and the move into place
// (placing.hpp). What the entry shares with the rest of its group (the turn
// to send a request, the body buffers, the page's pause, the run's stop)
// comes in a FetchShare.
#pragma once

#include "app/updater/body_sink.hpp"
#include "app/updater/download_rules.hpp"
#include "app/updater/download_settings.hpp"
#include "app/updater/placing.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace launcher {

// The stop of a download run, shared by its groups: the first failure that
// no attempt mends (stops_the_run) stops every group. From then on no group
// starts another entry, no entry sends another request or waits for a retry,
// and the transfers under way end at once (what they wrote stays in their
// partial files for the next run). Entries ended by the stop are neither
// downloaded nor failed; the failure that stopped the run is the entry's own.
class RunStop {
 public:
  // Stops the run (logged once, with the failure's text).
  void stop(const Error& why);
  bool stopped() const { return stopped_.load(); }
  // Returns once the run is stopped (at once when it is); cancellable.
  rt::Task<void> wait() const { return switch_->wait_for(true); }
  // On once the run is stopped.
  std::shared_ptr<const rt::Switch> as_switch() const { return switch_; }

 private:
  std::atomic<bool> stopped_{false};
  std::shared_ptr<rt::Switch> switch_ = std::make_shared<rt::Switch>(false);
};

// The error of an entry that the run's stop ended.
inline constexpr char kRunStopped[] = "下载已停止";

// The group's turn to send a request: one transfer of a group at a time. An
// entry takes the turn for each request and gives it back once the answer's
// body is in, so that the next entry's request goes out while this one's
// last bytes are still written and hashed.
struct Turn {};
using RequestTurn = rt::Pool<Turn>;

// The group's sets of body buffers: a request takes one (after its turn) for
// as long as its body is received and written, and gives it back before the
// file is flushed and put in place, so that a group's files wait for the disk
// side by side while its memory stays a few sets.
using BufferPool = rt::Pool<std::shared_ptr<BodyBuffers>>;

// What the entries of one group share.
struct FetchShare {
  std::shared_ptr<DownloadProgress> progress;
  std::shared_ptr<const DownloadSettings> settings;
  PauseSource paused;
  std::shared_ptr<RunStop> stop;
  std::shared_ptr<RequestTurn> turn;
  std::shared_ptr<BufferPool> buffers;
};

// One entry with its retries; the error is the last attempt's. The first
// attempt's request goes out in the turn `taken`, from the partial file's
// size as the group task found it (`prepared`, when it made the entry's
// folders). `share`: the entry's share of the run's total, which its
// attempts together count at most. An attempt that the page's pause broke off
// is not a failed one: the next one continues the partial file at once
// (after the pause), without a retry's wait. A failure that no attempt mends
// stops the run.
rt::Task<Outcome<void>> fetch_entry(const DownloadTarget& target, std::uint64_t share,
                                    std::shared_ptr<const FetchShare> group, RequestTurn::Lease taken,
                                    Outcome<std::uint64_t> prepared);

}  // namespace launcher
