/*
 * Gathers facts about a Linux machine from small system files and system calls, and reports an
 * unreadable source as an empty optional or 0. The device identity hashes the first valid machine
 * id into a UUID; failing that it takes the stored UUID, and failing that it makes a random one
 * and tries to store it. The UUID helpers work on 16 raw bytes, and text appears only at the
 * edges, through to_string and parse_uuid.
 */
#include "platform/device.hpp"

#include "base/crypto.hpp"
#include "base/file_io.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <random>
#include <system_error>

namespace platform::device {
namespace {

// A machine id is 32 hexadecimal characters on one line.
std::optional<std::string> read_machine_id(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  if (line.size() != 32) return std::nullopt;
  // An id of zeros only would give every such machine the same UUID, so it counts as no id.
  bool all_zero = true;
  for (char& c : line) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // The UUID hashes these characters, so upper and lower case of one id must become the same
    // text.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c != '0') all_zero = false;
  }
  if (all_zero) return std::nullopt;
  return line;
}

// Parses the line and formats it again, so an upper-case UUID comes back in lower case. An empty
// or malformed file gives nothing, and device_uuid_from then tries to replace it with a new id.
std::optional<std::string> read_stored(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  auto uuid = parse_uuid(line);
  if (!uuid) return std::nullopt;
  return to_string(*uuid);
}

// Writes the id through a temporary file so that a half-written file never
// stands in its place. A failure only means the id is not kept.
void store(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  (void)launcher::replace_file(file.string(), text + "\n", launcher::FileAccess::Default);
}

}  // namespace

Uuid uuid_v5(const Uuid& ns, std::string_view name) {
  // The hash covers the 16 raw namespace bytes followed directly by the name; a change here gives
  // machines a new identity.
  std::string input(reinterpret_cast<const char*>(ns.data()), ns.size());
  input += name;
  auto digest = launcher::sha1(input);
  Uuid out{};
  // SHA-1 yields 20 bytes; the last 4 are dropped.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
  // The high half of byte 6 holds the version: 0xab becomes 0x5b. The top two bits of byte 8 hold
  // the variant: 0xff becomes 0xbf.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x50);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

Uuid uuid_v4() {
  Uuid out{};
  if (!launcher::random_bytes(out)) {
    std::random_device rd;
    for (auto& b : out) b = static_cast<std::uint8_t>(rd());
  }
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

std::string to_string(const Uuid& uuid) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // These are byte indexes: 4 bytes make 8 characters, so the first hyphen lands at character 8,
    // where parse_uuid expects it.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[uuid[i] >> 4]);
    s.push_back(hex[uuid[i] & 0x0f]);
  }
  return s;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Of the 36 characters 4 are hyphens, which leaves 32 digits for exactly 16 bytes, so the
    // write index stays within the array.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string device_uuid_from(std::span<const std::filesystem::path> machine_id_files,
                             const std::filesystem::path& fallback_file) {
  for (const auto& path : machine_id_files) {
    if (auto id = read_machine_id(path)) return to_string(uuid_v5(kDeviceNamespace, *id));
  }
  if (auto stored = read_stored(fallback_file)) return *stored;
  // The new id is returned even when it could not be stored; the next call then makes a different
  // one.
  auto created = to_string(uuid_v4());
  store(fallback_file, created);
  return created;
}

std::string device_uuid(const std::filesystem::path& fallback_file) {
  static const std::filesystem::path files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return device_uuid_from(files, fallback_file);
}

std::optional<std::string> host_name() {
  char buf[1025] = {};
  // The last byte is withheld from the call and stays zero, so a cut-off name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> os_type_name() {
  utsname u{};
  if (::uname(&u) != 0 || u.sysname[0] == '\0') return std::nullopt;
  return std::string(u.sysname);
}

std::uint32_t max_processor_mhz_in(const std::filesystem::path& cpu_folder) {
  std::uint32_t best = 0;
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields an empty loop and the result
  // 0.
  for (const auto& entry : std::filesystem::directory_iterator(cpu_folder, ec)) {
    std::string name = entry.path().filename().string();
    // Accepts cpu0 and cpu12, skips cpufreq and cpuidle. The length test is needed for a bare
    // "cpu", whose empty rest would pass as all digits.
    if (name.size() < 4 || !name.starts_with("cpu") ||
        !std::all_of(name.begin() + 3, name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    std::ifstream in(entry.path() / "cpufreq" / "cpuinfo_max_freq");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    std::uint64_t khz = 0;
    auto [end, err] = std::from_chars(line.data(), line.data() + line.size(), khz);
    if (err != std::errc() || end == line.data()) continue;
    // The file counts in kHz: 4700000 becomes 4700 MHz. The cap keeps a huge value from wrapping
    // in 32 bits.
    best = std::max<std::uint64_t>(best, std::min<std::uint64_t>(khz / 1000, UINT32_MAX));
  }
  return best;
}

std::uint32_t max_processor_mhz() { return max_processor_mhz_in("/sys/devices/system/cpu"); }

std::optional<HardwareAddress> first_hardware_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<HardwareAddress> found;
  // A hit ends the loop through its condition instead of a return, so the list is freed on this
  // path too.
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An adapter may have no address at all, and only AF_PACKET entries carry the hardware
    // address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen < 6) continue;
    HardwareAddress mac{};
    std::copy_n(ll->sll_addr, 6, mac.begin());
    // The loopback adapter reports zeros only and is passed over here.
    if (std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; })) found = mac;
  }
  ::freeifaddrs(list);
  return found;
}

std::string to_string(const HardwareAddress& address) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) s.push_back(':');
    s.push_back(hex[address[i] >> 4]);
    s.push_back(hex[address[i] & 0x0f]);
  }
  return s;
}

}  // namespace platform::device
