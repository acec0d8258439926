/*
 * Builds the GET request that the self-update sends and handles the header list that goes with it.
 * A header list is a plain sequence of pairs, so lookups walk it and compare names without regard
 * to case. header_pairs proves only the shape of its JSON; which characters a name or value may
 * hold is decided by valid_header_name and valid_header_value. self_update_request copies the
 * headers as given and returns an error in place of a request when it cannot use the proxy.
 */
#include "updater_plugin/updater.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/url.hpp"

#include <algorithm>

namespace updater_plugin {

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  // The ranges are spelled out so that the result does not depend on the locale. "X-Id" passes; "X
  // Id" fails on the space, and bytes above 127 fail too.
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenMarks.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as below 32. The cast
    // lets UTF-8 text through.
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

void set_header(Headers& headers, std::string name, std::string value) {
  auto same = [&](const auto& h) { return launcher::text::equals_nocase(h.first, name); };
  auto it = std::find_if(headers.begin(), headers.end(), same);
  if (it == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  *it = {std::move(name), std::move(value)};
  headers.erase(std::remove_if(std::next(it), headers.end(), same), headers.end());
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return launcher::text::equals_nocase(h.first, name); });
}

Outcome<std::vector<std::pair<std::string, std::string>>> header_pairs(const nlohmann::json& value) {
  if (!value.is_array()) return fail(ErrorKind::Other, "expected a list of [name, value] pairs");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& pair : value) {
    // The size is tested before pair[0] and pair[1] are touched, since indexing a const JSON array
    // past its end is undefined. One bad pair fails the whole list.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return fail(ErrorKind::Other, "expected a list of [name, value] pairs of texts");
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

Outcome<platform::http::Request> self_update_request(std::string url, const Headers& headers,
                                                   const std::optional<std::chrono::milliseconds>& timeout,
                                                   const std::optional<std::string>& proxy, bool allow_plain_http,
                                                   const Limits& limits) {
  platform::http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  // The default is added only when the caller names no User-Agent in any letter case, so the
  // request does not carry both.
  if (!has_header(headers, "User-Agent")) request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  // Without a value the request keeps its own default; the connect and stall limits below are set
  // either way.
  if (timeout) request.timeout = *timeout;
  request.connect_timeout = limits.connect_timeout;
  request.stall_timeout = limits.stall_timeout;
  request.https_redirects_only = !allow_plain_http;
  if (proxy) {
    auto parts = platform::url::read(*proxy);
    static constexpr std::string_view kProxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    // parts is tested first because the scheme can be read only from a URL that parsed.
    if (!parts || std::find(std::begin(kProxySchemes), std::end(kProxySchemes), parts->scheme) == std::end(kProxySchemes))
      return fail(ErrorKind::Other, "builder error: the proxy scheme is not supported");
    launcher::log::debug(kLogTarget, "using proxy {}", *proxy);
    request.proxy = platform::http::Proxy::explicit_url(std::move(parts->text));
  }
  return request;
}

}  // namespace updater_plugin
