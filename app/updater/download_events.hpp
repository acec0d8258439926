// The events of a download run: "update_downloader" with the progress text,
// "download_errors" with the number of files that failed and the failure the
// player reads first, and "download_retries_stopped" when the main task leaves
// the next run to the player. Each is kept for get_update_records
// (update_records.hpp).
#pragma once

#include "app/updater/download_rules.hpp"

#include <cstddef>
#include <string_view>

namespace launcher {

// Sends the first progress record of a new download run: what the records
// held of the run before (its progress, its failed files) goes.
void emit_download_run_start(const DownloadProgress& progress);

// Sends the progress as it stands now (nothing but a warning without an
// application handle); a failed emit is reported.
void emit_download_progress(const DownloadProgress& progress);

// Sends {"failed_count":N,"kind":KEY,"error":TEXT} (download_errors_text);
// a failed emit is reported.
void emit_download_errors(std::size_t failed_count, std::string_view kind, std::string_view error);

// Sends {"failed_runs":N}: the automatic retries are used up after N failed
// runs in a row, and no further run comes until the player asks for one. The
// caller may hold the UPDATE_INFO lock.
void emit_download_retries_stopped(unsigned failed_runs);

}  // namespace launcher
