/*
 * Spreads one StartOptions value over the process-wide settings of the parts that use them, moving
 * out the larger members, so the caller's value is used up.
 */
#include "app/program/start_options.hpp"

#include "app/context.hpp"
#include "app/report_task.hpp"
#include "app/service.hpp"
#include "platform/http.hpp"

namespace launcher {

void apply_start_options(StartOptions options) {
  start_service_addresses(std::move(options.services));
  if (options.test_mode) set_test_mode();
  platform::http::set_default_ca_file(std::move(options.ca_bundle));
  start_account_times(options.account_times);
  start_patch_timeout(options.patch_timeout);
  start_download_settings(std::move(options.download));
  // The account is looked up each time the reporter calls this function, so it follows later
  // sign-ins and sign-outs; without a signed-in player it yields nullopt.
  report::set_process_sources({std::move(options.report_url), []() -> std::optional<std::string> {
                                 auto user = get_logged_in_user();
                                 if (!user) return std::nullopt;
                                 return user->account;
                               }});
}

}  // namespace launcher
