#include "app/service_addresses.hpp"

#include "base/sync.hpp"
#include "base/url.hpp"

#include <atomic>
#include <optional>

namespace launcher {
namespace {

const ServiceAddresses& built_in() {
  static const ServiceAddresses addresses;
  return addresses;
}

// One holder per address, each behind its own lock.
Guarded<std::string>& patch_url_default() {
  static Guarded<std::string> holder{built_in().patch};
  return holder;
}
Guarded<std::optional<std::string>>& patch_url_override() {
  static Guarded<std::optional<std::string>> holder;
  return holder;
}
Guarded<std::string>& account_base_url() {
  static Guarded<std::string> holder{built_in().account};
  return holder;
}
Guarded<std::string>& game_base_url() {
  static Guarded<std::string> holder{built_in().game};
  return holder;
}
Guarded<std::string>& report_url() {
  static Guarded<std::string> holder{built_in().report};
  return holder;
}

std::atomic<bool>& test_mode() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

void set_test_mode() { test_mode().store(true); }
bool in_test_mode() { return test_mode().load(); }

bool is_secure_account_url(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url || !url->host || url->host->empty()) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http" || !in_test_mode()) return false;
  const auto& host = *url->host;
  if (host == "localhost" || host == "[::1]") return true;
  // A dotted IPv4 address (as the parser writes one) in 127.0.0.0/8.
  std::size_t dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3 && host.starts_with("127.");
}

void start_service_addresses(ServiceAddresses defaults) {
  test_mode().store(false);
  *patch_url_default().lock() = std::move(defaults.patch);
  patch_url_override().lock()->reset();
  *account_base_url().lock() = std::move(defaults.account);
  *game_base_url().lock() = std::move(defaults.game);
  *report_url().lock() = std::move(defaults.report);
}

bool is_valid_service_url(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url) return false;
  return (url->scheme == "http" || url->scheme == "https") && url->host && !url->host->empty();
}

std::string default_patch_url() { return *patch_url_default().lock(); }

std::string get_patch_url() {
  auto copy = *patch_url_override().lock();
  return copy ? *copy : default_patch_url();
}

void set_patch_url_override(std::string url) { *patch_url_override().lock() = std::move(url); }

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

}  // namespace launcher
