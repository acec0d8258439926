// The common parameters of every account-service request and its signature,
// and the device fingerprints they carry. A request builds its own pairs,
// `build_common_params` appends the common set of its kind, sorts the list by
// key and answers the signature; the caller appends ("sign", signature) and
// hands the list to build_request_url.
#pragma once

#include "platform/device.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher {

using ParamList = std::vector<std::pair<std::string, std::string>>;

// Which common set a request carries.
enum class LoginKind : std::uint8_t {
  Basic = 0,   // time, app_id: SMS code, real-name verification
  User = 1,    // basic, the device set, login_type "LOGIN_USER": account sign-in, QR
  Phone = 2,   // basic, the device set, login_type "LOGIN_PHONE": phone sign-in
  Token = 3,   // basic and the device set: token sign-in
};

// Appends the common set of `kind`, sorts the list by key (byte order, stable)
// and answers the signature.
std::string build_common_params(ParamList& params, LoginKind kind);

// Sorts the list by key (byte order, stable) and answers the MD5 hex of
// "k1=v1&k2=v2...&kn=vn" followed directly by `key`, over the values as they
// are (no encoding).
std::string sign_params(ParamList& params, std::string_view key);

// The device fingerprint sent as `oaid`: a version-5 UUID in the OID namespace
// of "<host>:<os>:<MHz>", computed anew at every call.
std::string device_oaid();
std::string oaid_of(std::string_view host, std::string_view os, std::uint32_t mhz);

// The host part of the fingerprint from the raw host name: trimmed when it is
// UTF-8; decoded leniently, nothing removed, when it is not and has at most
// 999 bytes; "unknown_host" when it is longer or could not be had.
std::string host_text(const std::optional<std::string>& raw);

// The device identifier, the same for the life of the process (and kept
// between runs beside the settings).
const std::string& device_id();

// The fingerprint of a QR code request: the MD5 hex of the device identifier,
// the first non-zero hardware address ("unknown_mac" without one) and a
// random unsigned 32-bit number in decimal.
std::string qr_fingerprint();
std::string qr_fingerprint_of(std::string_view device, const std::optional<platform::device::HardwareAddress>& mac,
                              std::uint32_t random);

}  // namespace launcher
