// The two events of a download run: "update_downloader" with the progress text
// and "download_errors" with the number of files that failed.
#pragma once

#include "app/updater/download_rules.hpp"

#include <cstddef>

namespace launcher {

// Sends the progress as it stands now (nothing but a warning without an
// application handle); a failed emit is reported.
void emit_download_progress(const DownloadProgress& progress);

// Sends {"failed_count":N}; a failed emit is reported.
void emit_download_errors(std::size_t failed_count);

}  // namespace launcher
