/*
 * Turns the process's arguments into a CommandLine and, in test mode, sets the patch-service
 * address from them. The loop over the arguments only collects values and the address is decided
 * after it, so patch_url may stand before or after start_mode. Both sides of a pair go through
 * trim, which removes Unicode blanks as well as ASCII ones.
 */
#include "app/config.hpp"

#include "app/report.hpp"
#include "app/service_addresses.hpp"
#include "base/log.hpp"

namespace launcher {
namespace {

constexpr std::string_view kTarget = "launcher_lib::config";

// The white space of Unicode, in UTF-8: the ASCII blanks and controls 9 to 13,
// then U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
constexpr std::string_view kWideBlanks[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool is_ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  // A removed wide blank may uncover a blank of another kind, so it asks for one more round: for
  // U+3000, space, "a" the first round removes U+3000 and the second the space.
  for (bool again = true; again;) {
    again = false;
    while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
    for (auto blank : kWideBlanks) {
      if (s.starts_with(blank)) {
        s.remove_prefix(blank.size());
        again = true;
      }
      if (s.ends_with(blank)) {
        s.remove_suffix(blank.size());
        again = true;
      }
    }
  }
  return s;
}

}  // namespace

CommandLine apply_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (const auto& arg : args) {
    if (arg == "--automation") {
      line.automation = true;
      continue;
    }
    // Only the first "=" splits, so "patch_url=x?a=1" gives the value "x?a=1"; an argument without
    // one is skipped.
    auto eq = arg.find('=');
    if (eq == std::string::npos) continue;
    auto key = trim(std::string_view(arg).substr(0, eq));
    auto value = trim(std::string_view(arg).substr(eq + 1));
    if (key == "start_mode") {
      if (value == "test") line.test_mode = true;
    } else if (key == "patch_url") {
      line.patch_url = std::string(value);
    }
  }
  // Outside test mode a patch_url is returned but neither checked nor applied.
  if (!line.test_mode) return line;
  set_test_mode();
  if (!line.patch_url) {
    log::warn(kTarget, "测试模式已启用,但未提供 patch_url 参数");
    log::warn(kTarget, "将使用默认的 patch_url: {}", default_patch_url());
    return line;
  }
  if (is_valid_service_url(*line.patch_url)) {
    set_patch_url_override(*line.patch_url);
    log::info(kTarget, "测试模式已启用, patch_url: {}", *line.patch_url);
    return line;
  }
  log_and_report(kTarget, "测试模式已启用,但提供的 patch_url 无效: " + *line.patch_url);
  log_and_report(kTarget, "URL 必须使用 http 或 https 协议,且包含有效的主机名");
  log::warn(kTarget, "将使用默认的 patch_url: {}", default_patch_url());
  return line;
}

}  // namespace launcher
