// The installer hand-off: the package's kind, the installer's arguments for
// every install mode, and the temporary folder with the installer in it (a
// ZIP extracted without letting any entry out of the folder, Deflate64
// entries included: archives made by 7z when it is installed, and hand-made
// ones for the faults 7z does not make).
#include "support/noise.hpp"
#include "platform/process.hpp"
#include "support/deflate64_writer.hpp"
#include "support/temp_folder.hpp"
#include "updater_plugin/install.hpp"
#include "updater_plugin/zip_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <random>

using namespace updater_plugin;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The bytes decide, not a file name: one of three PK signatures, or PK00 before a local header,
// means ZIP; MZ means an executable; all eight signature bytes mean an MSI. The refused rows, an
// empty package among them, share one text.
TEST(InstallerHandoff, PackageKindByItsFirstBytes) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::optional<PackageKind>> cases[] = {
      {"PK\x03\x04rest"sv, PackageKind::Zip},    {"PK\x05\x06"sv, PackageKind::Zip},
      {"PK\x07\x08"sv, PackageKind::Zip},        {"PK00PK\x03\x04"sv, PackageKind::Zip},
      {"MZ"sv, PackageKind::Executable},          {"MZ\x90\x00anything"sv, PackageKind::Executable},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, PackageKind::Msi},
      {"M"sv, std::nullopt},                      {"PK\x01\x02"sv, std::nullopt},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"sv, std::nullopt}, {""sv, std::nullopt},
  };
  for (const auto& [bytes, kind] : cases) {
    auto got = package_kind(bytes);
    if (kind) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *kind);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, "invalid updater binary format");
    }
  }
}

// The mode picks the switches: an executable gets /P or /S together with /R, and none of them in
// the basic UI, while an MSI gets /passive, /quiet or /qb+, each followed by /promptrestart.
TEST(InstallerHandoff, ArgumentsByInstallMode) {
  // In the passive MSI row the empty argument becomes four quotes, is joined to plain by a space
  // and then put between the property's own quotes, which makes five quotes, the space, plain and
  // one quote.
  const std::tuple<PackageKind, InstallMode, Args, Args, Args> cases[] = {
      {PackageKind::Executable, InstallMode::Passive, {}, {}, {"/P", "/R", "/UPDATE", "/ARGS"}},
      {PackageKind::Executable, InstallMode::Quiet, {"a b", ""}, {"/D=x"}, {"/S", "/R", "/UPDATE", "/ARGS", "\"a b\"", "\"\"", "/D=x"}},
      {PackageKind::Executable, InstallMode::BasicUi, {"--x"}, {}, {"/UPDATE", "/ARGS", "--x"}},
      {PackageKind::Msi, InstallMode::Quiet, {"--mode=fast play"}, {},
       {"/i", "\"C:\\t\\p.msi\"", "/quiet", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"--mode=\"\"fast play\"\"\""}},
      {PackageKind::Msi, InstallMode::Passive, {"", "plain"}, {"X=1"},
       {"/i", "\"C:\\t\\p.msi\"", "/passive", "/promptrestart", "X=1", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\"\"\"\" plain\""}},
      {PackageKind::Msi, InstallMode::BasicUi, {}, {}, {"/i", "\"C:\\t\\p.msi\"", "/qb+", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""}},
  };
  for (const auto& [kind, mode, own, extra, expected] : cases) {
    EXPECT_EQ(installer_arguments(kind, mode, "C:\\t\\p.msi", own, extra), expected);
  }
}

TEST(InstallerHandoff, QuotingOfTheLaunchersOwnArguments) {
  // An argument that needs no quotes round it can still need escapes: the last row has no blank,
  // so it stays bare, but its backslash is doubled and its quote gets one of its own, three
  // backslashes in all.
  const std::pair<const char*, const char*> executable[] = {
      {"plain", "plain"},           {"", "\"\""},
      {"a b", "\"a b\""},           {"a\tb", "\"a\tb\""},
      {"--url=http://x", "\"--url=http://x\""},
      {"C:\\dir\\", "C:\\dir\\"},   {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& [arg, quoted] : executable) EXPECT_EQ(quote_executable_argument(arg), quoted) << arg;

  // In the -x= row the value's own quotes become four each, and the pair put round the value is
  // written as two on each side, so six stand on each side of q.
  const std::pair<const char*, const char*> msi[] = {
      {"", "\"\"\"\""},
      {"plain", "plain"},
      {"a b", "\"\"a b\"\""},
      {"--mode=fast play", "--mode=\"\"fast play\"\""},
      {"-x=\"q\"", "-x=\"\"\"\"\"\"q\"\"\"\"\"\""},
      {"mode=a b", "\"\"mode=a b\"\""},
  };
  for (const auto& [arg, escaped] : msi) EXPECT_EQ(escape_msi_argument(arg), escaped) << arg;

  // Without a usable system folder, null or not valid UTF-8, the bare name is used; otherwise the
  // full path under System32.
  EXPECT_EQ(msiexec_program(nullptr), "msiexec.exe");
  EXPECT_EQ(msiexec_program("\xff"), "msiexec.exe");
  EXPECT_EQ(msiexec_program("C:\\Windows"), "C:\\Windows\\System32\\msiexec.exe");
}

using testing_support::noise;

namespace {

// A ZIP archive written entry by entry, with Unix modes (so that links,
// pipes and devices can be given) and any compression method.
class ZipBuilder {
 public:
  // Takes the size and CRC-32 from the plain data, then leaves the layout to add_packed. Method 8
  // is compressed first; with another number the bytes stay as given.
  ZipBuilder& add(const std::string& name, const std::string& data, std::uint32_t mode = S_IFREG | 0644,
                  std::uint16_t method = 0) {
    std::string stored = data;
    if (method == 8) stored = deflate(data);
    return add_packed(name, stored, static_cast<std::uint32_t>(data.size()), crc_of(data), method, 0, mode);
  }

  // An entry whose compressed bytes are given as they are, with this size,
  // CRC-32 and flags in both headers.
  ZipBuilder& add_packed(const std::string& name, const std::string& stored, std::uint32_t size, std::uint32_t crc,
                         std::uint16_t method, std::uint16_t flags = 0, std::uint32_t mode = S_IFREG | 0644) {
    // The record in the central directory points back at this position, so it is read before the
    // local header is appended.
    const auto offset = static_cast<std::uint32_t>(body_.size());
    put32(body_, 0x04034b50);
    put16(body_, 20), put16(body_, flags), put16(body_, method), put16(body_, 0), put16(body_, 0x21);
    put32(body_, crc), put32(body_, static_cast<std::uint32_t>(stored.size())), put32(body_, size);
    put16(body_, static_cast<std::uint16_t>(name.size())), put16(body_, 0);
    body_ += name + stored;

    put32(central_, 0x02014b50);
    // The high byte 3 marks the entry as made on Unix; with it the upper 16 bits of the external
    // attributes are read as the file mode.
    put16(central_, (3 << 8) | 20), put16(central_, 20), put16(central_, flags), put16(central_, method);
    put16(central_, 0), put16(central_, 0x21), put32(central_, crc);
    put32(central_, static_cast<std::uint32_t>(stored.size())), put32(central_, size);
    put16(central_, static_cast<std::uint16_t>(name.size())), put16(central_, 0), put16(central_, 0), put16(central_, 0);
    // A link with 0777 has the mode 0xA1FF, which is stored as 0xA1FF0000; the low half, for DOS
    // attributes, stays 0.
    put16(central_, 0), put32(central_, mode << 16), put32(central_, offset);
    central_ += name;
    ++count_;
    return *this;
  }

  static std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  }

  std::string bytes() const {
    // The directory follows the bodies directly, so its offset in the end record is body_.size().
    // A builder with no entries gives the 22 bytes of the end record alone.
    std::string out = body_ + central_;
    put32(out, 0x06054b50);
    put16(out, 0), put16(out, 0), put16(out, count_), put16(out, count_);
    put32(out, static_cast<std::uint32_t>(central_.size())), put32(out, static_cast<std::uint32_t>(body_.size()));
    put16(out, 0);
    return out;
  }

 private:
  static void put16(std::string& s, std::uint32_t v) { s += static_cast<char>(v & 0xff), s += static_cast<char>((v >> 8) & 0xff); }
  static void put32(std::string& s, std::uint32_t v) { put16(s, v & 0xffff), put16(s, v >> 16); }
  static std::string deflate(const std::string& data) {
    z_stream z{};
    // ZIP entries hold raw deflate data; the minus in -15 keeps zlib from adding its header and
    // checksum.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case lets a single Z_FINISH call end the stream; the resize below cuts
    // the unused rest, which would otherwise count as stored data.
    std::string out(compressBound(static_cast<uLong>(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    ::deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  // Entry offsets refer to body_ alone, which is why the directory records are gathered apart and
  // joined on in bytes().
  std::string body_, central_;
  std::uint16_t count_ = 0;
};

// Keeps the folders that prepare_installer makes inside tmp_, through TMPDIR, and gives the tests
// an update_ to alter freely, since each test gets a new fixture.
class PreparedInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::unsetenv("SYSTEMROOT");
    update_.app_name = "Tessarine";
    update_.version = "1.3.0";
    update_.current_exe_args = {"/opt/launcher/launcher", "--automation"};
    update_.config.windows = WindowsConfig{{}, InstallMode::Passive};
  }
  // The variable holds for the whole process, so it must not outlast the folder it names.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::string failure(const Outcome<Handoff>& r) { return r ? "ok" : r.error().text; }
  // Everything below the test's temporary folder, as relative paths.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
      out.push_back(fs::relative(e.path(), tmp_.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing_support::TempFolder tmp_;
  Update update_;
};

}  // namespace

TEST_F(PreparedInstaller, AnExecutableOrMsiPackageIsWrittenIntoAPrivateFolder) {
  auto exe = prepare_installer(update_, "MZ the installer");
  ASSERT_TRUE(exe.has_value()) << failure(exe);
  const auto folder_name = exe->folder.filename().string();
  EXPECT_TRUE(folder_name.starts_with("Tessarine-1.3.0-updater-")) << folder_name;
  // The name ends in six characters that set one hand-off apart from the next, so the same version
  // can be prepared twice.
  EXPECT_EQ(folder_name.size(), std::string("Tessarine-1.3.0-updater-").size() + 6);
  EXPECT_EQ(exe->folder.parent_path(), fs::canonical(tmp_.path()));
  struct stat st {};
  ASSERT_EQ(::stat(exe->folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(exe->installer, exe->folder / "Tessarine-1.3.0-installer.exe");
  EXPECT_EQ(testing_support::read_file(exe->installer), "MZ the installer");
  EXPECT_EQ(exe->program, exe->installer.string());
  EXPECT_EQ(exe->args, (Args{"/P", "/R", "/UPDATE", "/ARGS", "--automation"}));

  update_.config.windows.reset();
  update_.current_exe_args = {"/opt/launcher/launcher"};
  auto msi = prepare_installer(update_, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi");
  ASSERT_TRUE(msi.has_value()) << failure(msi);
  EXPECT_NE(msi->folder, exe->folder) << "every hand-off gets a fresh folder";
  EXPECT_EQ(msi->installer.filename(), "Tessarine-1.3.0-installer.msi");
  EXPECT_EQ(msi->program, "msiexec.exe");
  EXPECT_EQ(msi->args, (Args{"/i", "\"" + msi->installer.string() + "\"", "/passive", "/promptrestart",
                             "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""}));

  EXPECT_EQ(failure(prepare_installer(update_, "M")), "invalid updater binary format");
}

TEST_F(PreparedInstaller, AZipIsExtractedAndItsTopLevelInstallerChosen) {
  auto zip = ZipBuilder()
                 .add("docs/", "", S_IFDIR | 0755)
                 .add("docs/readme.txt", std::string(5000, 'r'), S_IFREG | 0644, 8)
                 .add("setup.exe", "MZ setup", S_IFREG | 06755)
                 .add("current", "docs/readme.txt", S_IFLNK | 0777)
                 .bytes();
  auto h = prepare_installer(update_, zip);
  ASSERT_TRUE(h.has_value()) << failure(h);
  EXPECT_EQ(h->kind, PackageKind::Executable);
  EXPECT_EQ(h->installer, h->folder / "setup.exe");
  EXPECT_EQ(testing_support::read_file(h->folder / "docs/readme.txt"), std::string(5000, 'r'));
  EXPECT_EQ(testing_support::read_file(h->installer), "MZ setup");
  // A link to a place inside the folder is kept as a link, with its target text unchanged.
  EXPECT_EQ(fs::read_symlink(h->folder / "current"), "docs/readme.txt");
  struct stat st {};
  ASSERT_EQ(::stat(h->installer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << "no setuid or setgid bit is restored";

  // Both kinds: whichever the folder's listing gives first.
  auto both = prepare_installer(update_, ZipBuilder().add("b.msi", "msi").add("a.exe", "exe").bytes());
  ASSERT_TRUE(both.has_value()) << failure(both);
  fs::path first;
  for (const auto& e : fs::directory_iterator(both->folder)) {
    if (first.empty()) first = e.path();
  }
  // Two installers are no error: the one the folder lists first is taken, and its extension sets
  // the kind.
  EXPECT_EQ(both->installer, first);
  EXPECT_EQ(both->kind, first.extension() == ".msi" ? PackageKind::Msi : PackageKind::Executable);

  // Only a regular file is the installer: a folder or a link with an
  // installer's name is passed over, whatever the listing's order.
  const struct {
    const char* what;
    ZipBuilder archive;
    const char* chosen;   // empty: no installer
  } not_files[] = {
      {"a folder setup.exe", ZipBuilder().add("setup.exe/", "", S_IFDIR | 0755).add("setup.exe/inner.txt", "x"), ""},
      {"a folder setup.msi", ZipBuilder().add("setup.msi/", "", S_IFDIR | 0755), ""},
      {"a link setup.exe",
       ZipBuilder().add("docs/", "", S_IFDIR | 0755).add("docs/real", "MZ").add("setup.exe", "docs/real", S_IFLNK | 0777), ""},
      {"folders around a file",
       ZipBuilder().add("a.exe/", "", S_IFDIR | 0755).add("z.exe", "MZ z").add("m.msi/", "", S_IFDIR | 0755), "z.exe"},
  };
  // An archive with just a folder or a link under an installer's name fails as if it had no
  // installer; z.exe is found although the folders a.exe and m.msi are there too.
  for (const auto& [what, archive, chosen] : not_files) {
    SCOPED_TRACE(what);
    auto r = prepare_installer(update_, archive.bytes());
    if (*chosen == '\0') {
      EXPECT_EQ(failure(r), "binary for the current target not found in the archive");
    } else {
      ASSERT_TRUE(r.has_value()) << failure(r);
      EXPECT_EQ(r->installer, r->folder / chosen);
      EXPECT_EQ(r->kind, PackageKind::Executable);
    }
  }

  EXPECT_EQ(failure(prepare_installer(update_, ZipBuilder().add("SETUP.EXE", "MZ").bytes())),
            "binary for the current target not found in the archive");
  EXPECT_EQ(failure(prepare_installer(update_, ZipBuilder().add("bin/setup.exe", "MZ").bytes())),
            "binary for the current target not found in the archive");
}

TEST_F(PreparedInstaller, HostileZipEntriesFailTheWholePackage) {
  // Where the ../ names would land, since the hand-off's folder is a direct child of tmp_.
  const fs::path outside = tmp_.path() / "escaped";
  // Both entry names and link targets are judged, and a good setup.exe before a socket does not
  // save the package. The link in the row with link/x.exe points inside the folder, yet the
  // package is refused because of an entry that goes through a link.
  const std::pair<ZipBuilder, const char*> cases[] = {
      {ZipBuilder().add("../escaped", "x"), "leads out of the folder"},
      {ZipBuilder().add("a/../../escaped", "x"), "leads out of the folder"},
      {ZipBuilder().add(outside.string(), "x"), "absolute path"},
      {ZipBuilder().add("C:/escaped", "x"), "drive letter"},
      {ZipBuilder().add("..\\escaped", "x"), ""},
      {ZipBuilder().add("a\x01.exe", "x"), "control character"},
      {ZipBuilder().add("link", outside.string(), S_IFLNK | 0777), "symbolic link"},
      {ZipBuilder().add("link", "../escaped", S_IFLNK | 0777), "symbolic link"},
      {ZipBuilder().add("dir/link", "../../escaped", S_IFLNK | 0777), "symbolic link"},
      {ZipBuilder().add("link", "docs", S_IFLNK | 0777).add("link/x.exe", "MZ"), ""},
      {ZipBuilder().add("pipe", "", S_IFIFO | 0644), "device, a pipe"},
      {ZipBuilder().add("dev", "", S_IFCHR | 0644), "device, a pipe"},
      {ZipBuilder().add("setup.exe", "MZ").add("sock", "", S_IFSOCK | 0644), "device, a pipe"},
  };
  for (const auto& [zip, reason] : cases) {
    SCOPED_TRACE(reason);
    auto r = prepare_installer(update_, zip.bytes());
    ASSERT_FALSE(r.has_value()) << reason;
    EXPECT_EQ(r.error().kind, ErrorKind::Other) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with("invalid Zip archive: ")) << r.error().text;
    EXPECT_NE(r.error().text.find(reason), std::string::npos) << r.error().text;
    // Asked without following links, so even a dangling link at that path would be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << reason;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "setup.exe"));
}

TEST_F(PreparedInstaller, UnreadableZipsGiveTheReadersTexts) {
  // Method 6 is not among those the extractor reads, so the archive counts as unsupported rather
  // than invalid.
  auto imploded = prepare_installer(update_, ZipBuilder().add("setup.exe", "\x01\x02\x03", S_IFREG | 0644, 6).bytes());
  ASSERT_FALSE(imploded.has_value());
  EXPECT_TRUE(failure(imploded).starts_with("unsupported Zip archive: ")) << failure(imploded);

  // Starts like a local header, which gets it past package_kind, and then holds nothing that the
  // archive reader can use.
  auto broken = prepare_installer(update_, std::string("PK\x03\x04") + std::string(40, '\x7f'));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(failure(broken).starts_with("invalid Zip archive: ")) << failure(broken);
}

namespace {


// Runs 7z in `folder` (its standard output into `output` when one is named);
// false when it is missing or fails.
bool run_7z(const fs::path& folder, const std::vector<std::string>& args, const fs::path& output = {}) {
  platform::SpawnOptions options;
  options.search_path = true;
  options.cwd = folder;
  // exec puts 7z in the shell's place, so the process waited for is 7z itself. Arguments stand
  // between single quotes and so must not contain one.
  std::string command = "exec 7z";
  for (const auto& a : args) command += " '" + a + "'";
  // The two switches silence messages and progress. With an output file the standard output
  // carries the archive, so just the progress switch is given and the stream is redirected.
  command += output.empty() ? " -bso0 -bsp0" : " -bsp0 > '" + output.string() + "'";
  auto child = platform::spawn("sh", {"-c", command}, options);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

bool have_7z() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path folder(std::string(rest.substr(0, colon)));
    // An empty element of PATH is skipped; access asks whether this process may run the file.
    if (!folder.empty() && ::access((folder / "7z").c_str(), X_OK) == 0) return true;
    // Drops the folder and its colon: /bin:/usr/bin has the colon at 4, so five characters go.
    // Without a colon nothing is left, which ends the loop.
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  return false;
}

// A package made by 7z with every entry in Deflate64: an installer of more
// than 64 KiB whose noise repeats 40000 and 60000 bytes back (only distance
// codes 30 and 31 reach so far), a file of noise (stored blocks) and a text.
class Deflate64Package : public PreparedInstaller {
 protected:
  void SetUp() override {
    // The override replaces the base fixture's SetUp, so without this call TMPDIR and update_
    // would not be filled in. The skip below also keeps the test body from running.
    PreparedInstaller::SetUp();
    if (!have_7z()) GTEST_SKIP() << "7z is not installed (Debian package p7zip-full)";
    const auto a = noise(24000, 1), b = noise(24000, 3);
    // The first a starts at byte 2 and its copy at 2 + 24000 + 16000 = 40002; the first b starts
    // at 64002 and its copy at 64002 + 24000 + 36000 = 124002. Both distances, 40000 and 60000,
    // are beyond the 32768 bytes that plain Deflate can reach.
    installer_ = "MZ" + a + noise(16000, 2) + a + b + noise(36000, 4) + b + std::string(20000, 'z');
    blob_ = noise(150000, 5) + std::string(3000, '\0');
    // Just 17 different lines repeat, which compresses well, unlike the noise in the blob.
    for (int i = 0; i < 300; ++i) readme_ += "line " + std::to_string(i % 17) + " of the notes\n";
    testing_support::write_file(source_.path() / "setup.exe", installer_);
    testing_support::write_file(source_.path() / "data/blob.bin", blob_);
    testing_support::write_file(source_.path() / "readme.txt", readme_);
    // Run in the source folder so that the entries get relative names; data/blob.bin also makes
    // extraction create a subfolder.
    ASSERT_TRUE(run_7z(source_.path(), {"a", "-tzip", "-mm=Deflate64", "package.zip", "setup.exe", "data/blob.bin", "readme.txt"}));
    zip_ = testing_support::read_file(source_.path() / "package.zip");
  }

  // The directory's entry of `name`.
  ZipDirectoryEntry entry(const std::string& name) const {
    for (const auto& e : read_zip_directory(zip_).entries) {
      if (e.name == name) return e;
    }
    // Fatal assertions need a function that returns void, so the failure is only recorded and an
    // empty entry returned.
    ADD_FAILURE() << name << " is not in the package";
    return {};
  }

  testing_support::TempFolder source_;
  std::string installer_, blob_, readme_, zip_;
};

}  // namespace

TEST_F(Deflate64Package, EveryEntryIsExtractedByteForByte) {
  const auto setup = entry("setup.exe"), blob = entry("data/blob.bin"), readme = entry("readme.txt");
  // Method 9 is Deflate64; without this check the test could pass on plain Deflate entries.
  for (const auto& e : {setup, blob, readme}) EXPECT_EQ(e.method, 9) << e.name;
  // The noise alone takes 100000 bytes; a copy of 24000 bytes not found 40000
  // or 60000 bytes back would add about as much again.
  EXPECT_LT(setup.compressed_size, 100000u + 12000u) << "both far copies are back-references";
  EXPECT_GT(blob.compressed_size, 150000u) << "the noise is kept in stored blocks";

  auto h = prepare_installer(update_, zip_);
  ASSERT_TRUE(h.has_value()) << failure(h);
  EXPECT_EQ(h->kind, PackageKind::Executable);
  EXPECT_EQ(h->installer, h->folder / "setup.exe");
  // Compared as a bool, so that a mismatch does not print 168002 bytes.
  EXPECT_TRUE(testing_support::read_file(h->installer) == installer_);
  EXPECT_TRUE(testing_support::read_file(h->folder / "data/blob.bin") == blob_);
  EXPECT_EQ(testing_support::read_file(h->folder / "readme.txt"), readme_);

  // Written as a stream: the sizes and CRC-32 follow each entry's data.
  ASSERT_TRUE(run_7z(source_.path(), {"a", "-tzip", "-mm=Deflate64", "-so", "unused.zip", "setup.exe", "readme.txt"},
                     source_.path() / "streamed.zip"));
  const auto streamed = testing_support::read_file(source_.path() / "streamed.zip");
  ASSERT_EQ(read_zip_directory(streamed).entries.size(), 2u);
  // Bit 3 of the flags says that sizes and CRC-32 come after the data, so the local header is no
  // source for them.
  for (const auto& e : read_zip_directory(streamed).entries) EXPECT_EQ(e.flags & 8, 8) << e.name;
  auto again = prepare_installer(update_, streamed);
  ASSERT_TRUE(again.has_value()) << failure(again);
  EXPECT_TRUE(testing_support::read_file(again->installer) == installer_);
  EXPECT_EQ(testing_support::read_file(again->folder / "readme.txt"), readme_);
}

TEST_F(Deflate64Package, CutOrChangedPackagesAreRefused) {
  const auto setup = entry("setup.exe");
  const auto start = zip_data_start(zip_, setup);
  ASSERT_TRUE(start.has_value());
  // Works on a copy with the given bits flipped at one place, so zip_ stays intact for the next
  // case.
  auto changed = [&](std::size_t at, int bits) {
    std::string z = zip_;
    z[at] = static_cast<char>(z[at] ^ bits);
    return z;
  };
  // The installer's CRC-32 changed in both headers.
  std::string other_crc = zip_;
  // The CRC-32 field lies 14 bytes into the local header, after the signature and five 16-bit
  // fields.
  const std::string crc = zip_.substr(static_cast<std::size_t>(setup.local_header) + 14, 4);
  // Flips one bit in each place where these four bytes occur, so both headers still agree and the
  // refusal comes from checking the extracted data.
  for (auto at = other_crc.find(crc); at != std::string::npos; at = other_crc.find(crc, at + 4)) other_crc[at] ^= 1;

  // Deflate fills bytes from the lowest bit, so the lowest bit of the last byte belongs to the
  // stream, while higher ones may be mere padding; that is why the last-byte case flips 1.
  const std::pair<std::string, const char*> cases[] = {
      {zip_.substr(0, *start + setup.compressed_size / 2), "cut in the installer's stream"},
      {zip_.substr(0, zip_.size() - 10), "cut in the central directory"},
      {changed(*start + setup.compressed_size / 3, 0x5a), "a byte of the stream changed"},
      {changed(*start + setup.compressed_size - 1, 1), "the first bit of the stream's last byte changed"},
      {other_crc, "CRC-32 does not match"},
  };
  for (const auto& [zip, what] : cases) {
    SCOPED_TRACE(what);
    auto r = prepare_installer(update_, zip);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_TRUE(failure(r).starts_with("invalid Zip archive: ")) << failure(r);
  }
  // Damage inside a stream may be noticed by different checks, so the loop compares the prefix
  // alone; for the changed CRC-32 the reason is known and checked here.
  EXPECT_NE(failure(prepare_installer(update_, other_crc)).find("CRC-32 does not match"), std::string::npos);
}

TEST_F(PreparedInstaller, HandMadeDeflate64EntriesHaveEveryCheck) {
  const std::string data = "MZ" + noise(70000, 7) + std::string(3000, 'q') + noise(500, 7);
  const std::string stream = testing_support::deflate64_compress(data, 40000, [](std::size_t i) { return i == 0; });
  const auto size = static_cast<std::uint32_t>(data.size());
  const auto crc = ZipBuilder::crc_of(data);

  // The unchanged entry has to pass first; then each refusal below is due to what its row alters.
  auto fine = prepare_installer(update_, ZipBuilder().add_packed("setup.exe", stream, size, crc, 9).bytes());
  ASSERT_TRUE(fine.has_value()) << failure(fine);
  EXPECT_TRUE(testing_support::read_file(fine->installer) == data);

  // The data has 2 + 70000 + 3000 + 500 = 73502 bytes. Claiming 73503 makes the entry too short,
  // and claiming 73501 makes the output exceed that limit. The flag 1 marks an entry as encrypted.
  // The byte 0x07 has its three low bits set: last block, then type 3, which is not a valid block
  // type.
  const std::pair<ZipBuilder, std::string> cases[] = {
      {ZipBuilder().add_packed("setup.exe", stream + "xy", size, crc, 9),
       "invalid Zip archive: corrupt Deflate64 stream: data after the last block"},
      {ZipBuilder().add_packed("setup.exe", stream.substr(0, stream.size() - 1), size, crc, 9),
       "invalid Zip archive: unexpected end of Deflate64 stream"},
      {ZipBuilder().add_packed("setup.exe", stream, size + 1, crc, 9),
       "invalid Zip archive: a Deflate64 entry is shorter than its size"},
      {ZipBuilder().add_packed("setup.exe", stream, size - 1, crc, 9),
       "invalid Zip archive: inflated content is larger than " + std::to_string(size - 1) + " bytes"},
      {ZipBuilder().add_packed("setup.exe", stream, size, crc ^ 1, 9),
       "invalid Zip archive: a Deflate64 entry's CRC-32 does not match"},
      {ZipBuilder().add_packed("setup.exe", stream, size, crc, 9, 1), "unsupported Zip archive: an encrypted Deflate64 entry"},
      {ZipBuilder().add_packed("../setup.exe", stream, size, crc, 9),
       "invalid Zip archive: an entry's name leads out of the folder"},
      {ZipBuilder().add_packed("pipe", stream, size, crc, 9, 0, S_IFIFO | 0644),
       "invalid Zip archive: an entry is a device, a pipe or a socket"},
      {ZipBuilder().add_packed("setup.exe", "\x07", 0, crc, 9), "invalid Zip archive: corrupt Deflate64 stream: invalid block type"},
  };
  for (const auto& [zip, expected] : cases) {
    EXPECT_EQ(failure(prepare_installer(update_, zip.bytes())), expected);
  }
  // The ../setup.exe row would have put its file here, beside the extraction folder.
  EXPECT_FALSE(fs::exists(tmp_.path() / "setup.exe"));
}

TEST_F(PreparedInstaller, EveryCompressionMethodThatSevenZipWritesIsExtracted) {
  if (!have_7z()) GTEST_SKIP() << "7z is not installed (Debian package p7zip-full)";
  testing_support::TempFolder source;
  std::string installer = "MZ";
  // The numbers run 0, 828, 643 and so on, so the words repeat while the numbers vary, which gives
  // the compressors something to work on; the noise after it barely shrinks.
  for (int i = 0; i < 4000; ++i) installer += "section " + std::to_string(i * 7919 % 1013) + ";";
  installer += noise(20000, 9);
  testing_support::write_file(source.path() / "setup.exe", installer);
  // The methods a package may use that 7z can write into a ZIP (zstd it
  // cannot; the archive library's own tests cover it).
  for (const char* method : {"Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "PPMd", "XZ"}) {
    SCOPED_TRACE(method);
    // 7z adds to an archive that exists, so the one from the method before has to go.
    fs::remove(source.path() / "package.zip");
    ASSERT_TRUE(run_7z(source.path(), {"a", "-tzip", std::string("-mm=") + method, "package.zip", "setup.exe"}));
    auto h = prepare_installer(update_, testing_support::read_file(source.path() / "package.zip"));
    ASSERT_TRUE(h.has_value()) << failure(h);
    EXPECT_TRUE(testing_support::read_file(h->installer) == installer);
  }
}
