#include "app/encryptor.hpp"
#include "base/crypto.hpp"
#include "launcher/build_settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <random>

using namespace launcher;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

extern char** environ;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Runs a program with an argument vector (no shell); answers its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string openssl(const std::string& input, bool decrypt) {
  TempFolder dir;
  write_file(dir.path() / "in", input);
  std::vector<std::string> args{"openssl", "enc", "-aes-256-cbc", "-K", to_hex(build::kAesKey),
                                "-iv", to_hex(build::kAesIv), "-in", dir.file("in"), "-out", dir.file("out")};
  if (decrypt) args.insert(args.begin() + 2, "-d");
  EXPECT_EQ(run(args), 0);
  return read_file(dir.path() / "out");
}

}  // namespace

TEST(Encryptor, CiphertextSizesFollowTheBlockRule) {
  struct Case {
    std::size_t in, out;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1000, 1008}};
  for (auto c : cases) {
    auto plain = random_bytes(c.in, static_cast<unsigned>(c.in));
    auto cipher = encrypt_bytes(plain);
    EXPECT_EQ(cipher.size(), c.out) << c.in;
    EXPECT_EQ(decrypt_bytes(cipher), plain) << c.in;
  }
  // One key and one IV: equal inputs give equal outputs.
  EXPECT_EQ(encrypt_bytes("same"), encrypt_bytes("same"));
}

TEST(Encryptor, AgreesWithTheOpensslCommand) {
  for (std::size_t n : {0u, 5u, 16u, 100u, 4099u}) {
    auto plain = random_bytes(n, 7 + static_cast<unsigned>(n));
    auto ours = encrypt_bytes(plain);
    EXPECT_EQ(ours, openssl(plain, false)) << n;
    EXPECT_EQ(openssl(ours, true), plain) << n;
  }
}

TEST(Encryptor, UndecryptableInputIsReportedAndHandedBack) {
  LogCapture log;
  // A block whose last decrypted byte is 0, and one whose padding bytes disagree.
  std::string zero_pad = encrypt_bytes(std::string(15, 'a') + '\x00').substr(0, 16);
  std::string long_pad = encrypt_bytes(std::string(15, 'a') + '\x11').substr(0, 16);
  std::string mixed_pad = encrypt_bytes(std::string(14, 'a') + "\x01\x02").substr(0, 16);
  const std::string cases[] = {"", std::string(15, 'x'), zero_pad, long_pad, mixed_pad, std::string(33, 'y')};
  for (const auto& input : cases) EXPECT_EQ(decrypt_bytes(input), input) << input.size();
  auto lines = log.matching("[launcher_lib::encryptor][ERROR] 解密失败 UnpadError at app\\encryptor.cpp :");
  EXPECT_EQ(lines.size(), std::size(cases));
}

TEST(Digest, Md5OfTextsAndFiles) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex("中文"), "a7bac2239fcdcb3a067903d8077c4a07");

  TempFolder dir;
  EXPECT_EQ(file_md5_hex(dir.file("missing")), md5_hex(""));
  EXPECT_EQ(file_md5_hex(dir.path().string()), md5_hex(""));  // a folder reads as nothing
  for (std::size_t n : {1u, 1024u, 1025u, 65536u, 200001u}) {
    auto bytes = random_bytes(n, static_cast<unsigned>(n));
    write_file(dir.path() / "f", bytes);
    EXPECT_EQ(file_md5_hex(dir.file("f")), md5_hex(bytes)) << n;
  }
}

TEST(Digest, Md5InPiecesEqualsTheWholeAndStartsAgainAfterHex) {
  auto bytes = random_bytes(200001, 7);
  Md5 md5;
  EXPECT_EQ(md5.hex(), md5_hex(""));
  for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1) {
    md5.update(std::string_view(bytes).substr(at, step));
  }
  EXPECT_EQ(md5.hex(), md5_hex(bytes));
  md5.update("abc");
  Md5 moved = std::move(md5);
  EXPECT_EQ(moved.hex(), md5_hex("abc"));
}

TEST(Digest, HexIsLowerCase) {
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(to_hex(""), "");
}
