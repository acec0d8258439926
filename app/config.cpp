#include "app/config.hpp"

#include "app/log.hpp"
#include "app/report.hpp"
#include "app/sync.hpp"
#include "app/url.hpp"
#include "launcher/build_settings.hpp"

namespace launcher {
namespace {

constexpr std::string_view kTarget = "launcher_lib::config";

Guarded<std::optional<std::string>>& patch_url_override() {
  static Guarded<std::optional<std::string>> holder;
  return holder;
}
Guarded<std::string>& account_base_url() {
  static Guarded<std::string> holder{std::string(build::kAccountUrl)};
  return holder;
}
Guarded<std::string>& game_base_url() {
  static Guarded<std::string> holder{std::string(build::kGameUrl)};
  return holder;
}
Guarded<std::string>& report_url() {
  static Guarded<std::string> holder{std::string(build::kReportUrl)};
  return holder;
}

// The white space of Unicode, in UTF-8: the ASCII blanks and controls 9 to 13,
// then U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
constexpr std::string_view kWideBlanks[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

bool is_ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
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

std::string default_patch_url() { return build::kPatchUrl; }

bool is_valid_service_url(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url) return false;
  return (url->scheme == "http" || url->scheme == "https") && url->host && !url->host->empty();
}

CommandLine apply_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (const auto& arg : args) {
    if (arg == "--automation") {
      line.automation = true;
      continue;
    }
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
  if (!line.test_mode) return line;
  if (!line.patch_url) {
    log::warn(kTarget, "测试模式已启用,但未提供 patch_url 参数");
    log::warn(kTarget, "将使用默认的 patch_url: {}", default_patch_url());
    return line;
  }
  if (is_valid_service_url(*line.patch_url)) {
    *patch_url_override().lock() = *line.patch_url;
    log::info(kTarget, "测试模式已启用, patch_url: {}", *line.patch_url);
    return line;
  }
  log_and_report(kTarget, "测试模式已启用,但提供的 patch_url 无效: " + *line.patch_url);
  log_and_report(kTarget, "URL 必须使用 http 或 https 协议,且包含有效的主机名");
  log::warn(kTarget, "将使用默认的 patch_url: {}", default_patch_url());
  return line;
}

std::string get_patch_url() {
  auto copy = *patch_url_override().lock();
  return copy ? *copy : default_patch_url();
}

void set_account_base_url(std::string url) { *account_base_url().lock() = std::move(url); }

void set_game_base_url(std::string url) { *game_base_url().lock() = std::move(url); }

std::string get_game_base_url() { return *game_base_url().lock(); }

void set_report_url(std::string url) {
  // A broken lock leaves the address as it is instead of ending the caller.
  if (report_url().poisoned()) return;
  *report_url().lock() = std::move(url);
}

std::string get_report_url() { return *report_url().lock(); }

std::string percent_encode_component(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

std::string build_request_url(std::string_view path, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string url = *account_base_url().lock();
  url += path;
  if (params.empty()) return url;
  url.push_back('?');
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) url.push_back('&');
    first = false;
    url += percent_encode_component(key);
    url.push_back('=');
    url += percent_encode_component(value);
  }
  return url;
}

void reset_service_addresses_for_tests() {
  patch_url_override().lock()->reset();
  *account_base_url().lock() = build::kAccountUrl;
  *game_base_url().lock() = build::kGameUrl;
  *report_url().lock() = build::kReportUrl;
}

}  // namespace launcher
