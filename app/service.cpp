/*
 * Asks the patch service for its settings and hands them to the holders that the rest of the
 * launcher reads. fetch_patch_info does one round: it sends the request, parses the body through
 * the schema, logs the result and passes it to spread_patch_info. patch_service_task repeats that
 * round and ignores failures, while query_launcher_patch reports them and gives the page a fixed
 * text. The state kept here is the time limit, an atomic loaded afresh for each query.
 */
#include "app/service.hpp"

#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/feature_switches.hpp"
#include "app/report.hpp"
#include "app/service_addresses.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"
#include "updater_plugin/endpoint_override.hpp"

#include <atomic>
#include <cstdint>

namespace launcher::json {

// Ties each JSON key to its member. A new PatchInfo member must be added here to be read, and to
// fmt_patch_info_debug to appear in the log.
template <>
struct Schema<PatchInfo> {
  static constexpr std::string_view name = "PatchInfo";
  static auto fields() {
    using R = PatchInfo;
    return std::tuple{required("sdk_url", &R::sdk_url), required("game_urls", &R::game_urls),
                      field("update_urls", &R::update_urls), field("cg_url", &R::cg_url),
                      field("func_switch", &R::func_switch), field("report_url", &R::report_url)};
  }
};

}  // namespace launcher::json

namespace launcher {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "launcher_lib::service";
// The query's time limit, in milliseconds (15 s unless the start options say otherwise).
std::atomic<std::int64_t> g_patch_timeout_ms{15000};

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quote(items[i]);
  }
  return out + "]";
}

// Calls the form only when there is a value, so a list that is present but empty prints Some([])
// and an absent one prints None.
template <class T, class F>
std::string debug_optional(const std::optional<T>& value, F form) {
  return value ? "Some(" + form(*value) + ")" : "None";
}

}  // namespace

Outcome<PatchInfo> parse_patch_info(std::string_view text) { return json::read<PatchInfo>(text); }

std::string fmt_patch_info_debug(const PatchInfo& info) {
  auto quote = [](const std::string& s) { return text::debug_quote(s); };
  // func_switch is printed without Some or None: absent and empty look alike here, and
  // spread_patch_info treats them alike too.
  return "PatchInfo { sdk_url: " + text::debug_quote(info.sdk_url) + ", game_urls: " + debug_list(info.game_urls) +
         ", update_urls: " + debug_optional(info.update_urls, debug_list) +
         ", cg_url: " + debug_optional(info.cg_url, quote) +
         ", func_switch: " + debug_list(info.func_switch.value_or(std::vector<std::string>{})) +
         ", report_url: " + debug_optional(info.report_url, quote) + " }";
}

void spread_patch_info(const PatchInfo& info) {
  // An empty list keeps the game address in force; entries after the first are not used.
  if (!info.game_urls.empty()) set_game_base_url(info.game_urls.front());
  if (!info.sdk_url.empty()) {
    // Passwords and tokens go to this address: never in the clear.
    if (secret_route(info.sdk_url)) {
      set_account_base_url(info.sdk_url);
    } else {
      log::warn(kTarget, "patch 返回的账号服务地址不是 https 地址, 继续使用原地址");
    }
  }
  // An absent key leaves the earlier setting in place, and so does an absent report address below.
  // The feature switches differ: they are replaced each time, so an answer without them turns off
  // those set before.
  if (info.cg_url) (void)cache_set("CG_URL", *info.cg_url);
  if (info.report_url) set_report_url(*info.report_url);
  replace_func_switches(info.func_switch.value_or(std::vector<std::string>{}));
  auto app = get_app_handle();
  // Entries that read_web refuses are dropped one by one: one good and one malformed address give
  // an override with the good one. If none is left, the override in force stays.
  if (info.update_urls && !info.update_urls->empty()) {
    std::vector<std::string> parsed;
    for (const auto& url : *info.update_urls) {
      if (platform::url::read_web(url)) parsed.push_back(url);
    }
    if (!parsed.empty()) {
      log::info(kTarget, "更新自跟新地址 {}", debug_list(parsed));
      updater_plugin::set_update_endpoints_override(std::move(parsed));
    }
  }
  // Sent last, so that a page reacting to it finds the new values in place. It goes out after
  // every accepted answer, even one that changes nothing, and is skipped while there is no
  // application handle.
  if (app) (void)app->emit("check_update", nullptr);
}

rt::Task<Outcome<void>> fetch_patch_info() {
  platform::http::Request request;
  request.url = get_patch_url();
  request.timeout = std::chrono::milliseconds(g_patch_timeout_ms.load());
  request.fresh_connection = true;
  auto response = co_await platform::http::send(std::move(request));
  if (!response) co_return fail(ErrorKind::Other, response.error().text);
  // The status is not looked at: an error page fails as an answer.
  auto info = parse_patch_info(response->body);
  if (!info) co_return std::unexpected(info.error());
  log::info(kTarget, "patch result {}", fmt_patch_info_debug(*info));
  spread_patch_info(*info);
  co_return Outcome<void>{};
}

void start_patch_timeout(std::chrono::milliseconds limit) { g_patch_timeout_ms.store(limit.count()); }

rt::Task<void> patch_service_task(std::chrono::milliseconds period) {
  for (;;) {
    // Waits first, so the first query comes one full period after the start, and each wait begins
    // when the previous query has ended.
    co_await rt::sleep_for(period);
    (void)co_await fetch_patch_info();
  }
}

rt::Task<Outcome<void>> query_launcher_patch() {
  log::info(kTarget, "query_launcher_patch");
  auto result = co_await fetch_patch_info();
  if (!result) {
    log_and_report(kTarget, "fail to check launcher path info " + result.error().text);
    co_return fail(ErrorKind::Other, "检查版本信息错误");
  }
  co_return result;
}

}  // namespace launcher
