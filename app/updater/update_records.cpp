/*
 * Remembers the latest payloads of the updater's events and gives them back in one answer, so that
 * a reloaded page can catch up. send_update_event first applies the event to the records through
 * keep and then emits it; answer_update_records reads the same slots, and both work under the one
 * lock of g_records. An event may also clear slots that it makes out of date.
 */
#include "app/updater/update_records.hpp"

#include "app/updater/state.hpp"

#include <optional>
#include <string_view>

namespace launcher {
namespace {

struct UpdateRecords {
  std::optional<std::string> update_info;
  std::optional<std::string> progress;
  std::optional<std::string> download_errors;
  std::optional<std::string> retries_stopped;
  std::optional<std::string> check_failed;
};

Guarded<UpdateRecords> g_records;

std::string_view event_name(UpdateEvent event) {
  switch (event) {
    case UpdateEvent::UpdateInfo:
    case UpdateEvent::UpToDate: return "on_game_update_info";
    case UpdateEvent::RunStarted:
    case UpdateEvent::Progress:
    case UpdateEvent::RunComplete: return "update_downloader";
    case UpdateEvent::DownloadErrors: return "download_errors";
    case UpdateEvent::RetriesStopped: return "download_retries_stopped";
    case UpdateEvent::CheckFailed: return "game_check_failed";
  }
  return "";
}

void keep(UpdateRecords& records, UpdateEvent event, const std::string& payload) {
  switch (event) {
    case UpdateEvent::UpdateInfo:
      records.update_info = payload;
      records.check_failed.reset();
      break;
    case UpdateEvent::UpToDate:
      // Emptied first and filled after, which leaves update_info as the only slot set.
      records = UpdateRecords{};
      records.update_info = payload;
      break;
    case UpdateEvent::RunStarted:
      // retries_stopped is left alone here: a new run does not clear it, only
      // forget_retries_stopped or an UpToDate event does.
      records.progress = payload;
      records.download_errors.reset();
      records.check_failed.reset();
      break;
    case UpdateEvent::Progress: records.progress = payload; break;
    case UpdateEvent::RunComplete:
      records.progress.reset();
      records.download_errors.reset();
      break;
    case UpdateEvent::DownloadErrors: records.download_errors = payload; break;
    case UpdateEvent::RetriesStopped: records.retries_stopped = payload; break;
    case UpdateEvent::CheckFailed: records.check_failed = payload; break;
  }
}

// The text is wrapped as a JSON string and not parsed, the same form in which send_update_event
// emits a payload.
shell::Json text_or_null(const std::optional<std::string>& text) {
  return text ? shell::Json(*text) : shell::Json(nullptr);
}

}  // namespace

Outcome<void> send_update_event(const shell::AppHandle& app, UpdateEvent event, std::string payload) {
  auto records = g_records.lock();
  // Has to come before the emit, which moves the payload away.
  keep(*records, event, payload);
  // Posted under the lock: an answer read under it comes before or after this event, never across it.
  return app.emit(event_name(event), shell::Json(std::move(payload)));
}

void forget_retries_stopped() { g_records.lock()->retries_stopped.reset(); }

void answer_update_records(const shell::Responder& responder) {
  auto records = g_records.lock();
  shell::Json answer = shell::Json::object();
  answer["update_info"] = text_or_null(records->update_info);
  answer["progress"] = text_or_null(records->progress);
  // Read from DOWNLOAD_STATE and not from a record; load is an atomic read, so no second lock is
  // taken while the records are held.
  answer["paused"] = DOWNLOAD_STATE.load() == 1;
  answer["download_errors"] = text_or_null(records->download_errors);
  answer["retries_stopped"] = text_or_null(records->retries_stopped);
  answer["check_failed"] = text_or_null(records->check_failed);
  responder.resolve(std::move(answer));
}

}  // namespace launcher
