// What the game files updater last told the page, kept beside the events that
// told it: a page loaded again (or one that listened late) asks for it with
// get_update_records and shows what the events would show it now. Each event
// is sent and kept under one lock, and the answer is read and sent under the
// same lock, so the page gets the answer in its place among the events: what
// it holds after the answer is what the core sent last.
#pragma once

#include "base/error.hpp"
#include "shell/shell.hpp"

#include <string>

namespace launcher {

// The updater's events to the page and what each does to the records.
enum class UpdateEvent {
  UpdateInfo,       // on_game_update_info: kept; a check answered, so the check failure goes
  UpToDate,         // on_game_update_info with nothing to fetch: kept, as UpdateInfo; a run that
                    // failed is over too (its progress, its failed files, the stopped retries go)
  RunStarted,       // update_downloader, the first record of a download run: kept; the run before
                    // goes (its progress and its failed files), and with it the check failure
  Progress,         // update_downloader: kept
  RunComplete,      // update_downloader with complete true: the run shows no more, its progress goes
  DownloadErrors,   // download_errors: kept
  RetriesStopped,   // download_retries_stopped: kept until a click asks for the download again
  CheckFailed,      // game_check_failed: kept until a check answers
};

// Sends the event with its payload, a JSON text, to the page of `app` and keeps
// it in the records, both under the records' lock (which the caller must not
// hold; it may hold the UPDATE_INFO lock). Answers the emit's failure; the
// record is kept all the same.
Outcome<void> send_update_event(const shell::AppHandle& app, UpdateEvent event, std::string payload);

// A click asked for the download again: no retries-stopped record any more.
void forget_retries_stopped();

// Answers the call with what the events would send now, under the records'
// lock: {"update_info", "progress", "download_errors", "retries_stopped",
// "check_failed": each the payload text of its last event or null; "paused":
// DOWNLOAD_STATE is 1}.
void answer_update_records(const shell::Responder& responder);

}  // namespace launcher
