// Device facts: a stable identity of this machine, its host name, its
// operating system's name, its processor's highest clock and the hardware
// address of its first network adapter.
#pragma once

#include <array>
#include <cstddef>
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

// The host name as the system keeps it (its raw bytes, no line break), from
// the system call, never from a command; nothing when it cannot be had.
std::optional<std::string> host_name();

// The operating system's type name ("Linux" here); nothing when unknown.
std::optional<std::string> os_type_name();

// The highest clock of any logical processor in MHz, from the processors'
// frequency limits below `cpu_folder` (the system's "/sys/devices/system/cpu"
// unless named); 0 when none can be read.
std::uint32_t max_processor_mhz();
std::uint32_t max_processor_mhz_in(const std::filesystem::path& cpu_folder);

// A network adapter's hardware address: its first 6 bytes.
using HardwareAddress = std::array<std::uint8_t, 6>;

// The hardware address of the first adapter, in the order the system lists
// them, whose first 6 address bytes are not all zero; nothing when the list
// cannot be read or no adapter has one.
std::optional<HardwareAddress> first_hardware_address();

// "AA:BB:CC:DD:EE:FF": six two-digit upper-case hexadecimal numbers.
std::string to_string(const HardwareAddress& address);
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace platform::device
