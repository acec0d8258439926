// The patch service: the launcher's first remote contact. One GET whose JSON
// answer (PatchInfo) names the game file server, the account service, the
// report endpoint, the switched-on features, the self-update endpoints and the
// "CG_URL" setting; the answer is spread over those holders and the page is
// told with "check_update". Asked at start by the main task, every 60 s by the
// patch task and on the page's request.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct PatchInfo {
  std::string sdk_url;
  std::vector<std::string> game_urls;
  std::optional<std::vector<std::string>> update_urls;
  std::optional<std::string> cg_url;
  std::optional<std::vector<std::string>> func_switch;   // absent: no feature is on
  std::optional<std::string> report_url;
};

// Reads an answer strictly: exact keys, none twice, sdk_url and game_urls
// required, null for an optional key as absent, one JSON value and nothing after it.
Outcome<PatchInfo> parse_patch_info(std::string_view text);

// "PatchInfo { sdk_url: \"...\", game_urls: [...], update_urls: Some([...]), ... }".
std::string fmt_patch_info_debug(const PatchInfo& info);

// Spreads an accepted answer in this order: the game file base (first of
// game_urls), the account base (sdk_url when not empty and secure, else a
// warning), "CG_URL", the report endpoint, the feature switches, the
// self-update endpoint override (the entries of update_urls that parse as URLs,
// when there is one), then "check_update" to the page.
void spread_patch_info(const PatchInfo& info);

// One query of the patch service (15 s for the whole request unless the start
// options say otherwise, a connection of its own) and the spreading of its
// answer; the error is the transfer's or the reader's text, and nothing is
// spread then.
rt::Task<Outcome<void>> fetch_patch_info();

// The query's time limit in force (start-up: StartOptions::patch_timeout).
void start_patch_timeout(std::chrono::milliseconds limit);

// Forever: wait `period`, query, drop the result.
rt::Task<void> patch_service_task(std::chrono::milliseconds period = std::chrono::seconds(60));

// The page's "query_launcher_patch": a query whose failure is logged, reported
// and answered "检查版本信息错误".
rt::Task<Outcome<void>> query_launcher_patch();

}  // namespace launcher
