// The installer hand-off: the package's kind, the installer's arguments for
// every install mode, and the temporary folder with the installer in it (a
// ZIP extracted without letting any entry out of the folder).
#include "support/temp_folder.hpp"
#include "updater_plugin/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>

using namespace updater_plugin;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A row without a kind stands for a refusal with one fixed text. MZ needs just its two bytes, but
// the eight-byte MSI signature is refused when its last byte is absent, and so is PK\x01\x02, a
// central directory record, as a start.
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
      EXPECT_EQ(updater_error_text(got.error()), "invalid updater binary format");
    }
  }
}

// Each row gives the kind, the mode, the launcher's own arguments, the extra ones and the exact
// list expected. For an executable the own arguments follow /ARGS and the extra ones come last;
// for an MSI the extra ones stand before AUTOLAUNCHAPP and the own ones are packed into the single
// LAUNCHAPPARGS property.
TEST(InstallerHandoff, ArgumentsByInstallMode) {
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
  // A backslash is doubled only in front of a quote. The folder "my dir" gets quotes for its
  // space, so its last backslash, now before the closing quote, is doubled, while the path without
  // a space keeps its single one.
  const std::pair<const char*, const char*> executable[] = {
      {"plain", "plain"},           {"", "\"\""},
      {"a b", "\"a b\""},           {"a\tb", "\"a\tb\""},
      {"--url=http://x", "\"--url=http://x\""},
      {"C:\\dir\\", "C:\\dir\\"},   {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& [arg, quoted] : executable) EXPECT_EQ(quote_executable_argument(arg), quoted) << arg;

  // The result goes inside the quotes of LAUNCHAPPARGS, so a quote put round a value is written
  // twice. An option with a leading dash has only the part after = quoted; mode=a b has no dash
  // and is quoted whole.
  const std::pair<const char*, const char*> msi[] = {
      {"", "\"\"\"\""},
      {"plain", "plain"},
      {"a b", "\"\"a b\"\""},
      {"--mode=fast play", "--mode=\"\"fast play\"\""},
      {"-x=\"q\"", "-x=\"\"\"\"\"\"q\"\"\"\"\"\""},
      {"mode=a b", "\"\"mode=a b\"\""},
  };
  for (const auto& [arg, escaped] : msi) EXPECT_EQ(escape_msi_argument(arg), escaped) << arg;

  EXPECT_EQ(msiexec_program(nullptr), "msiexec.exe");
  EXPECT_EQ(msiexec_program("\xff"), "msiexec.exe");
  EXPECT_EQ(msiexec_program("C:\\Windows"), "C:\\Windows\\System32\\msiexec.exe");
}

namespace {

// A ZIP archive written entry by entry, with Unix modes (so that links,
// pipes and devices can be given) and any compression method.
class ZipBuilder {
 public:
  // Appends one entry to both halves of the archive: local header and data to body_, the matching
  // directory record to central_. Returning the builder lets entries be chained; bytes() puts the
  // halves together.
  ZipBuilder& add(const std::string& name, const std::string& data, std::uint32_t mode = S_IFREG | 0644,
                  std::uint16_t method = 0) {
    std::string stored = data;
    // Only method 8 is really compressed here. Any other number just labels the raw bytes, which
    // lets a test claim a method that the builder has no compressor for.
    if (method == 8) stored = deflate(data);
    const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                        static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(body_.size());
    put32(body_, 0x04034b50);
    put16(body_, 20), put16(body_, 0), put16(body_, method), put16(body_, 0), put16(body_, 0x21);
    put32(body_, crc), put32(body_, static_cast<std::uint32_t>(stored.size())), put32(body_, static_cast<std::uint32_t>(data.size()));
    put16(body_, static_cast<std::uint16_t>(name.size())), put16(body_, 0);
    body_ += name + stored;

    put32(central_, 0x02014b50);
    // The 3 in the high byte names Unix as the maker, which gives the upper half of the external
    // attributes its meaning as a file mode.
    put16(central_, (3 << 8) | 20), put16(central_, 20), put16(central_, 0), put16(central_, method);
    put16(central_, 0), put16(central_, 0x21), put32(central_, crc);
    put32(central_, static_cast<std::uint32_t>(stored.size())), put32(central_, static_cast<std::uint32_t>(data.size()));
    put16(central_, static_cast<std::uint16_t>(name.size())), put16(central_, 0), put16(central_, 0), put16(central_, 0);
    // A regular file with 0644 has the mode 0x81A4 and is stored as 0x81A40000.
    put16(central_, 0), put32(central_, mode << 16), put32(central_, offset);
    central_ += name;
    ++count_;
    return *this;
  }

  // Leaves the builder as it is, so it can be called again. The end record gives the number of
  // entries twice, for this disk and in total, and places the directory right after the bodies.
  std::string bytes() const {
    std::string out = body_ + central_;
    put32(out, 0x06054b50);
    put16(out, 0), put16(out, 0), put16(out, count_), put16(out, count_);
    put32(out, static_cast<std::uint32_t>(central_.size())), put32(out, static_cast<std::uint32_t>(body_.size()));
    put16(out, 0);
    return out;
  }

 private:
  static void put16(std::string& s, std::uint32_t v) { s += static_cast<char>(v & 0xff), s += static_cast<char>((v >> 8) & 0xff); }
  // ZIP fields are little-endian whatever the host is: 0x04034b50 goes out as 50 4b 03 04, the
  // PK\x03\x04 that marks a package as a ZIP.
  static void put32(std::string& s, std::uint32_t v) { put16(s, v & 0xffff), put16(s, v >> 16); }
  static std::string deflate(const std::string& data) {
    z_stream z{};
    // Negative window bits give a raw deflate stream, without the zlib header and checksum that a
    // ZIP entry must not have.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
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

  std::string body_, central_;
  std::uint16_t count_ = 0;
};

// Points TMPDIR at a folder of its own, so what prepare_installer creates lands where the test can
// look at it. GoogleTest builds a new fixture for each test, so changes to update_ do not carry
// over.
class PreparedInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::unsetenv("SYSTEMROOT");
    // With SYSTEMROOT cleared above, an MSI is started through the bare msiexec.exe on whatever
    // host runs the test. The name and version become part of the folder's and the installer's
    // names.
    update_.app_name = "Tessarine";
    update_.version = "1.3.0";
    // The first element is the launcher's own path; only the ones after it are handed to the
    // installer.
    update_.current_exe_args = {"/opt/launcher/launcher", "--automation"};
    update_.config.windows = WindowsConfig{{}, InstallMode::Passive};
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::string failure(const Result<Handoff>& r) { return r ? "ok" : updater_error_text(r.error()); }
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
  EXPECT_EQ(folder_name.size(), std::string("Tessarine-1.3.0-updater-").size() + 6);
  // The temporary folder may be reached through a link, and the hand-off's folder is given in
  // resolved form, so the expected side is resolved too.
  EXPECT_EQ(exe->folder.parent_path(), fs::canonical(tmp_.path()));
  struct stat st {};
  ASSERT_EQ(::stat(exe->folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(exe->installer, exe->folder / "Tessarine-1.3.0-installer.exe");
  EXPECT_EQ(testing_support::read_file(exe->installer), "MZ the installer");
  EXPECT_EQ(exe->program, exe->installer.string());
  EXPECT_EQ(exe->args, (Args{"/P", "/R", "/UPDATE", "/ARGS", "--automation"}));

  // Without Windows settings the mode is still passive, and with nothing after the launcher's path
  // LAUNCHAPPARGS is empty rather than left out.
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
  // 06755 sets the setuid and setgid bits on the installer, which extraction has to drop, and
  // readme.txt goes through method 8.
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
  EXPECT_EQ(fs::read_symlink(h->folder / "current"), "docs/readme.txt");
  struct stat st {};
  ASSERT_EQ(::stat(h->installer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u) << "no setuid or setgid bit is restored";

  // Both kinds: whichever the folder's listing gives first.
  auto both = prepare_installer(update_, ZipBuilder().add("b.msi", "msi").add("a.exe", "exe").bytes());
  ASSERT_TRUE(both.has_value()) << failure(both);
  fs::path first;
  // Listing order is up to the file system, so the test reads the same folder itself and takes its
  // first entry as the expected answer instead of naming one.
  for (const auto& e : fs::directory_iterator(both->folder)) {
    if (first.empty()) first = e.path();
  }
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

  // The extension is matched with its case, and only the top level is searched, so neither
  // SETUP.EXE nor bin/setup.exe counts.
  EXPECT_EQ(failure(prepare_installer(update_, ZipBuilder().add("SETUP.EXE", "MZ").bytes())),
            "binary for the current target not found in the archive");
  EXPECT_EQ(failure(prepare_installer(update_, ZipBuilder().add("bin/setup.exe", "MZ").bytes())),
            "binary for the current target not found in the archive");
}

TEST_F(PreparedInstaller, HostileZipEntriesFailTheWholePackage) {
  // The hand-off's folder lies directly in tmp_, so ../escaped, a/../../escaped and a dir/link to
  // ../../escaped would all end up at this one path.
  const fs::path outside = tmp_.path() / "escaped";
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
    EXPECT_EQ(r.error().kind, ErrorKind::Archive) << updater_error_text(r.error());
    EXPECT_TRUE(updater_error_text(r.error()).starts_with("invalid Zip archive: ")) << updater_error_text(r.error());
    EXPECT_NE(updater_error_text(r.error()).find(reason), std::string::npos) << updater_error_text(r.error());
    // symlink_status does not follow links, so a link left there counts even if its target is
    // missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << reason;
  }
  // Walks any folders that the refused packages may have left behind as well.
  for (const auto& f : files()) EXPECT_EQ(f.find("escaped"), std::string::npos) << f;
}

TEST_F(PreparedInstaller, UnreadableZipsGiveTheReadersTexts) {
  // Method 9 labels three bytes that were never compressed: the refusal must name the archive as
  // unsupported, not the data as broken.
  auto deflate64 = prepare_installer(update_, ZipBuilder().add("setup.exe", "\x01\x02\x03", S_IFREG | 0644, 9).bytes());
  ASSERT_FALSE(deflate64.has_value());
  EXPECT_TRUE(failure(deflate64).starts_with("unsupported Zip archive: ")) << failure(deflate64);

  // The first four bytes make it count as a ZIP, so the failure comes from the archive reader and
  // not from package_kind.
  auto broken = prepare_installer(update_, std::string("PK\x03\x04") + std::string(40, '\x7f'));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(failure(broken).starts_with("invalid Zip archive: ")) << failure(broken);
}
