/*
 * Checks how the device id is obtained and how facts about the machine are read. Most tests hand
 * the functions scratch files in place of the system's, so exact results can be expected; those
 * that ask the real machine check little more than the shape of the answer. The id comes from the
 * first usable machine id file, or else from a store file that is created when needed and read
 * back later.
 */
#include "platform/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace platform;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  TempDir() {
    // The object's address tells apart folders that exist at the same time; it may be reused
    // later, but by then the destructor has removed the old folder.
    path = fs::temp_directory_path() / ("device_test_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it. The parent folder must exist already.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

bool well_formed(const std::string& s) {
  return std::regex_match(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
}

}  // namespace

TEST(DeviceUuid, Version5MatchesTheStandardExample) {
  // The DNS namespace and "www.example.com" give the published name-based UUID.
  auto dns = *device::parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(device::to_string(device::uuid_v5(dns, "www.example.com")), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(DeviceUuid, DerivedFromTheMachineIdAndStable) {
  TempDir dir;
  write(dir.path / "machine-id", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
  // The missing file comes first to show that the search goes on to the next one.
  const fs::path files[] = {dir.path / "missing", dir.path / "machine-id"};
  auto a = device::device_uuid_from(files, dir.path / "Cache" / "device_id");
  auto b = device::device_uuid_from(files, dir.path / "Cache" / "device_id");
  EXPECT_TRUE(well_formed(a)) << a;
  EXPECT_EQ(a, b);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the UUID version;
  // 5 means derived from a name.
  EXPECT_EQ(a[14], '5');
  // The file has upper-case digits and a line break, the name hashed here has neither: both are
  // normalised before hashing.
  EXPECT_EQ(a, device::to_string(device::uuid_v5(device::kDeviceNamespace, "3d1219c7c4c5404aaa1f6d2a48adfda4")));
  EXPECT_FALSE(fs::exists(dir.path / "Cache" / "device_id")) << "nothing is stored when the machine has an id";

  // Another machine, another id.
  write(dir.path / "machine-id", "0123456789abcdef0123456789abcdef\n");
  EXPECT_NE(device::device_uuid_from(files, dir.path / "Cache" / "device_id"), a);
}

TEST(DeviceUuid, WithoutAMachineIdOneIsCreatedAndKept) {
  TempDir dir;
  write(dir.path / "empty-id", "\n");
  write(dir.path / "bad-id", "not-a-machine-id-at-all-xxxxxxxx\n");
  write(dir.path / "zero-id", "00000000000000000000000000000000\n");
  // Each file is unusable for its own reason: no text, 32 characters that are not all hex digits,
  // and only zeros.
  const fs::path files[] = {dir.path / "empty-id", dir.path / "bad-id", dir.path / "zero-id"};
  auto store = dir.path / "Cache" / "device_id";
  auto a = device::device_uuid_from(files, store);
  EXPECT_TRUE(well_formed(a)) << a;
  // Version 4 is a random id, so it can't be computed again and has to be stored. The Cache folder
  // did not exist before the call.
  EXPECT_EQ(a[14], '4');
  ASSERT_TRUE(fs::exists(store));
  EXPECT_EQ(device::device_uuid_from(files, store), a) << "read back after a restart";

  // A damaged store file is replaced by a new id.
  write(store, "garbage\n");
  auto b = device::device_uuid_from(files, store);
  EXPECT_TRUE(well_formed(b));
  EXPECT_NE(a, b);
  EXPECT_EQ(device::device_uuid_from(files, store), b);
}

// Holds whether or not this machine has an id file, since a created id would be kept in the
// scratch folder.
TEST(DeviceUuid, ThisMachine) {
  TempDir dir;
  auto a = device::device_uuid(dir.path / "device_id");
  EXPECT_TRUE(well_formed(a)) << a;
  EXPECT_EQ(device::device_uuid(dir.path / "device_id"), a);
}

TEST(DeviceFacts, HighestProcessorClockFromTheFrequencyLimits) {
  TempDir cpu;
  auto limit = [&](const std::string& name, const std::string& khz) {
    fs::create_directories(cpu.path / name / "cpufreq");
    write(cpu.path / name / "cpufreq" / "cpuinfo_max_freq", khz);
  };
  // These two checks must precede the limit calls, which fill the same folder.
  EXPECT_EQ(device::max_processor_mhz_in(cpu.path), 0u) << "no processor listed";
  EXPECT_EQ(device::max_processor_mhz_in(cpu.path / "missing"), 0u);
  limit("cpu0", "2400000\n");
  limit("cpu1", "3600500\n");
  limit("cpu2", "garbage\n");
  limit("cpufreq", "9900000\n");     // not a processor
  limit("cpu3x", "9900000\n");       // not a processor
  fs::create_directories(cpu.path / "cpu4");   // no frequency limit
  // The highest valid limit is 3600500 kHz, and 3600500 / 1000 gives 3600 with the rest dropped.
  // Counting cpufreq or cpu3x would give 9900.
  EXPECT_EQ(device::max_processor_mhz_in(cpu.path), 3600u);
}

TEST(DeviceFacts, HardwareAddressTextAndThisMachine) {
  EXPECT_EQ(device::to_string(device::HardwareAddress{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}), "0A:1B:2C:3D:4E:5F");
  // A machine may have no hardware address to report, so only one that is returned gets checked,
  // for not being all zeros.
  if (auto mac = device::first_hardware_address()) {
    EXPECT_TRUE(std::any_of(mac->begin(), mac->end(), [](std::uint8_t b) { return b != 0; }));
  }
  auto host = device::host_name();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(host->find('\n'), std::string::npos);
  EXPECT_EQ(device::os_type_name(), "Linux");
}
