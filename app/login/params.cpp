/*
 * Supplies what account requests share: the common pairs, the signature and the device
 * fingerprints. The caller's own pairs must be in the list before build_common_params runs,
 * because it ends by sorting and signing the whole list; a pair added later is not covered by the
 * signature. The oaid is derived again for each request that carries the device set, while the
 * device identifier is fixed at first use.
 */
#include "app/login/params.hpp"

#include "app/cache.hpp"
#include "app/report.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/working_dir.hpp"
#include "launcher/build_settings.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>

namespace launcher {
namespace {

// Input to every oaid: changing one byte changes the identifier of every device.
constexpr platform::device::Uuid kOidNamespace = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

std::string trim_ascii_space(std::string_view s) {
  // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so trimming cannot cut one in
  // half.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> b{};
  if (!random_bytes(b)) {
    std::random_device rd;
    return static_cast<std::uint32_t>(rd());
  }
  // First byte highest: 1, 2, 3, 4 give 0x01020304. The casts come first because a bare byte would
  // be shifted as a signed int.
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace

std::string sign_params(ParamList& params, std::string_view key) {
  // Sorts the caller's list itself, so the URL later built from it has the signed order. Pairs
  // with equal keys keep the order they were added in.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [k, v] : params) {
    if (!text.empty()) text += '&';
    text += k;
    text += '=';
    text += v;
  }
  // No separator before the key: b=2 and a=1 with key K are hashed as "a=1&b=2K".
  text += key;
  return md5_hex(text);
}

std::string build_common_params(ParamList& params, LoginKind kind) {
  // Whole seconds: 1700000000123 ms is sent as 1700000000.
  params.emplace_back("time", std::to_string(now_epoch_ms() / 1000));
  params.emplace_back("app_id", build::kAccountAppId);
  if (kind != LoginKind::Basic) {
    params.emplace_back("channel_id", "cfm42113769");
    params.emplace_back("app_version", cache_get("LauncherVersion").value_or("1.0.0"));
    params.emplace_back("sdk_version", "1.0.0");
    params.emplace_back("oaid", device_oaid());
    params.emplace_back("imei", "pc_official_default");
    params.emplace_back("os", "windows");
    params.emplace_back("isp", "unknow");
    params.emplace_back("source", "pc");
    params.emplace_back("network", "WIFI");
    params.emplace_back("package_name", "com.velkor.rvgame");
    params.emplace_back("machine_name", "unknown");
  }
  // Token matches neither line, so it carries the device set without a login_type.
  if (kind == LoginKind::User) params.emplace_back("login_type", "LOGIN_USER");
  if (kind == LoginKind::Phone) params.emplace_back("login_type", "LOGIN_PHONE");
  return sign_params(params, build::kAccountSignKey);
}

std::string host_text(const std::optional<std::string>& raw) {
  if (!raw) return "unknown_host";
  // The length limit below does not apply to valid UTF-8. A blank name is trimmed to an empty
  // host, not replaced by "unknown_host".
  if (text::valid_utf8(*raw)) return trim_ascii_space(*raw);
  if (raw->size() > 999) return "unknown_host";
  return text::lossy_utf8(*raw);
}

std::string oaid_of(std::string_view host, std::string_view os, std::uint32_t mhz) {
  // Host "PC", system "Windows" and 3600 MHz give "PC:Windows:3600"; a change in any part gives a
  // different oaid.
  std::string name = std::string(host) + ":" + std::string(os) + ":" + std::to_string(mhz);
  return platform::device::to_string(platform::device::uuid_v5(kOidNamespace, name));
}

std::string device_oaid() {
  return oaid_of(host_text(platform::device::host_name()), platform::device::os_type_name().value_or("unknown_os"),
                 platform::device::max_processor_mhz());
}

const std::string& device_id() {
  // Initialised once, even with concurrent callers. The working directory is read at the first
  // call, so it must be settled by then.
  static const std::string id =
      platform::device::device_uuid(std::filesystem::path(working_dir()) / "Cache" / "device_id");
  return id;
}

std::string qr_fingerprint_of(std::string_view device, const std::optional<platform::device::HardwareAddress>& mac,
                              std::uint32_t random) {
  // Joined without separators: device "D", no address and random 7 give "Dunknown_mac7".
  std::string text(device);
  text += mac ? platform::device::to_string(*mac) : std::string("unknown_mac");
  text += std::to_string(random);
  return md5_hex(text);
}

std::string qr_fingerprint() {
  return qr_fingerprint_of(device_id(), platform::device::first_hardware_address(), random_u32());
}

}  // namespace launcher
