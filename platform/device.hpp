// Device facts: a stable identity of this machine.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::device {

using Uuid = std::array<std::uint8_t, 16>;

// The launcher's own namespace for name-based device UUIDs.
inline constexpr Uuid kDeviceNamespace = {0x2c, 0x4c, 0x21, 0x99, 0x4e, 0xaf, 0x4c, 0x01,
                                          0xaa, 0xe4, 0x39, 0x26, 0xb4, 0x59, 0xc0, 0x1d};

// A stable UUID of this machine as 36 lower-case characters with hyphens: a
// name-based (version 5) UUID of the system's machine id under the launcher's
// namespace, the same across restarts. Without a machine id a random UUID is
// created once and kept in `fallback_file` (beside the launcher's settings);
// later calls read it from there.
std::string device_uuid(const std::filesystem::path& fallback_file);

// The same with the machine-id files to look at named (the first readable one
// with a valid id wins).
std::string device_uuid_from(std::span<const std::filesystem::path> machine_id_files,
                             const std::filesystem::path& fallback_file);

// UUID version 5 (SHA-1) of a name under a namespace.
Uuid uuid_v5(const Uuid& ns, std::string_view name);
// UUID version 4 from the system's random source.
Uuid uuid_v4();

std::string to_string(const Uuid& uuid);
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace platform::device
