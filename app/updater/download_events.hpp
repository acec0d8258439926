// The two events of a download run: "update_downloader" with the progress text
// and "download_errors" with the number of files that failed and the failure
// the player reads first.
#pragma once

#include "app/updater/download_rules.hpp"

#include <cstddef>
#include <string_view>

namespace launcher {

// Sends the progress as it stands now (nothing but a warning without an
// application handle); a failed emit is reported.
void emit_download_progress(const DownloadProgress& progress);

// Sends {"failed_count":N,"kind":KEY,"error":TEXT} (download_errors_text);
// a failed emit is reported.
void emit_download_errors(std::size_t failed_count, std::string_view kind, std::string_view error);

}  // namespace launcher
