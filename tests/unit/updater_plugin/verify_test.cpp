// The package check against signatures and keys made by the minisign tool.
#include "base/base64.hpp"
#include "support/minisign.hpp"
#include "support/temp_folder.hpp"
#include "updater_plugin/verify.hpp"

#include <gtest/gtest.h>

#include <type_traits>

using namespace updater_plugin;
using launcher::decode_base64;
using testing_support::base64_text;

class PackageSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testing_support::make_minisign_key(dir_.path(), "trusted");
    auto b = testing_support::make_minisign_key(dir_.path(), "other");
    if (!a || !b) GTEST_SKIP() << "the minisign tool is not installed";
    trusted_ = *a;
    other_ = *b;
    testing_support::write_file(package_, std::string(kPackage));
  }

  // The signature file's text for the package.
  std::string signature(const testing_support::MinisignKey& key, bool legacy = false) {
    auto text = testing_support::minisign_signature(key, package_, legacy);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  std::string check(std::string_view package, const std::string& signature_text) {
    auto r = verify_update_signature(package, base64_text(signature_text), trusted_.public_base64());
    return r ? "ok" : r.error().text;
  }

  static constexpr std::string_view kPackage = "MZ\x90\x01 the new launcher's installer";
  testing_support::TempFolder dir_;
  std::filesystem::path package_ = dir_.path() / "package.exe";
  testing_support::MinisignKey trusted_, other_;
};

TEST_F(PackageSignature, AcceptsPrehashedLegacyAndCrlfSignatures) {
  std::string prehashed = signature(trusted_);
  auto line2 = prehashed.substr(prehashed.find('\n') + 1, prehashed.find('\n', prehashed.find('\n') + 1) - prehashed.find('\n') - 1);
  ASSERT_EQ(decode_base64(line2).value_or("").substr(0, 2), "ED") << "the tool signs prehashed by default";
  EXPECT_EQ(check(kPackage, prehashed), "ok");
  EXPECT_EQ(check(kPackage, signature(trusted_, true)), "ok");

  std::string crlf;
  for (char c : prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(check(kPackage, crlf), "ok");

  testing_support::write_file(package_, "");
  EXPECT_EQ(check("", signature(trusted_)), "ok") << "an empty package signed as such";
}

TEST_F(PackageSignature, RefusesTamperedPackagesCommentsAndOtherKeys) {
  const std::string sig = signature(trusted_);
  std::string tampered(kPackage);
  tampered.back() ^= 1;
  EXPECT_EQ(check(tampered, sig), "The signature verification failed");
  EXPECT_EQ(check(tampered, signature(trusted_, true)), "The signature verification failed");

  std::string edited = sig;
  auto at = edited.find("\ntrusted comment: ") + 18;
  edited.insert(at, "edited ");
  EXPECT_EQ(check(kPackage, edited), "The signature verification failed");

  // Another key: refused by its key id, before any signature work (the
  // package does not match either).
  EXPECT_EQ(check("something else", signature(other_)),
            "The signature was created with a different key than the one provided");
}

TEST_F(PackageSignature, RefusesMalformedSignatureFiles) {
  const std::string sig = signature(trusted_);
  auto lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = sig.find('\n'); end != std::string::npos; end = sig.find('\n', start)) {
      out.push_back(sig.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  auto with_line = [&](std::size_t i, std::string text) {
    auto copy = lines;
    copy[i] = std::move(text);
    std::string out;
    for (auto& l : copy) out += l + "\n";
    return out;
  };
  auto raw_line2 = *decode_base64(lines[1]);
  const std::string kBad = "Invalid encoding in minisign data";
  EXPECT_EQ(check(kPackage, with_line(1, base64_text(raw_line2.substr(0, 73)))), kBad);
  EXPECT_EQ(check(kPackage, with_line(1, base64_text(raw_line2 + "x"))), kBad);
  EXPECT_EQ(check(kPackage, with_line(2, "Trusted comment: " + lines[2].substr(17))), kBad);
  EXPECT_EQ(check(kPackage, with_line(3, base64_text("short"))), kBad);
  EXPECT_EQ(check(kPackage, lines[0] + "\n" + lines[1] + "\n"), kBad);
  EXPECT_EQ(check(kPackage, with_line(1, base64_text("Ex" + raw_line2.substr(2)))),
            "This signature algorithm is not supported by this implementation");
  EXPECT_EQ(check(kPackage, with_line(1, base64_text("ed" + raw_line2.substr(2)))),
            "This signature algorithm is not supported by this implementation");

  // The four-line text itself instead of its base64.
  auto r = verify_update_signature(kPackage, sig, trusted_.public_base64());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::BadSignature);
  EXPECT_EQ(r.error().text, "Invalid symbol 32, offset 9.");
}

TEST_F(PackageSignature, RefusesKeysThatAreNoMinisignPublicKey) {
  const std::string sig = base64_text(signature(trusted_));
  const std::string not_utf8 = base64_text("\xff\xfe key");
  auto r = verify_update_signature(kPackage, sig, not_utf8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "The signature " + not_utf8 +
                " could not be decoded, please check if it is a valid base64 string. The signature must be the "
                "contents of the `.sig` file generated by the launcher bundler, as a string.");

  auto key_text = testing_support::read_file(trusted_.public_file);
  auto key_line = *decode_base64(key_text.substr(key_text.find('\n') + 1, 56));
  const std::pair<std::string, std::string> cases[] = {
      {"untrusted comment: only one line", "Invalid encoding in minisign data"},
      {"c\n" + base64_text(key_line.substr(0, 41)) + "\n", "Invalid encoding in minisign data"},
      {"c\n" + base64_text("Fd" + key_line.substr(2)) + "\n",
       "This signature algorithm is not supported by this implementation"},
      {"c\n" + base64_text("ED" + key_line.substr(2)) + "\n", "ok"},
  };
  for (const auto& [text, error] : cases) {
    auto got = verify_update_signature(kPackage, sig, base64_text(text));
    EXPECT_EQ(got ? "ok" : got.error().text, error) << text;
  }
  auto not_base64 = verify_update_signature(kPackage, sig, "!!!!");
  ASSERT_FALSE(not_base64.has_value());
  EXPECT_EQ(not_base64.error().kind, ErrorKind::BadSignature);
}

TEST_F(PackageSignature, OnlyTheCheckMakesAVerifiedPackage) {
  auto good = verify_package(std::string(kPackage), base64_text(signature(trusted_)), trusted_.public_base64());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->bytes(), kPackage);
  auto bad = verify_package("tampered", base64_text(signature(trusted_)), trusted_.public_base64());
  EXPECT_FALSE(bad.has_value());
  static_assert(!std::is_constructible_v<VerifiedPackage, std::string>);
}
