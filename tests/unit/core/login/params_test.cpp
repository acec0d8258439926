// The account requests' common parameters, their signature and the device
// fingerprints.
#include "app/cache.hpp"
#include "app/login/params.hpp"
#include "base/crypto.hpp"
#include "launcher/build_settings.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>

using namespace launcher;

namespace {

// The comma operator calls working_folder() for its effect and stores true, so the call is made
// while this file's globals are initialized, ahead of the test bodies.
const bool kInWorkingFolder = (testing_support::working_folder(), true);

// Keeps order and repeated keys, which the sorting and duplicate checks below depend on.
std::vector<std::string> keys_of(const ParamList& params) {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p.first);
  return out;
}

// Equal keys collapse into one entry and the list order is lost, so use this only to look up
// values of lists with distinct keys.
std::map<std::string, std::string> values_of(const ParamList& params) {
  return {params.begin(), params.end()};
}

}  // namespace

TEST(AccountSignature, SortedByKeyBytesStableAndSignedOverRawValues) {
  ParamList params{{"b", "2"}, {"a", "1"}};
  // The signing key follows the last value directly, with no "&" between. The call also sorts the
  // caller's list in place, as the next check shows.
  EXPECT_EQ(sign_params(params, "KEY"), md5_hex("a=1&b=2KEY"));
  EXPECT_EQ(params, (ParamList{{"a", "1"}, {"b", "2"}}));

  // A key that is a prefix of another comes first, capitals before small
  // letters, equal keys keep their order; values never take part.
  ParamList order{{"app_version", "x"}, {"z", "2"}, {"Z", "0"}, {"app_id", "y"}, {"z", "1"}};
  std::string sign = sign_params(order, "K");
  EXPECT_EQ(keys_of(order), (std::vector<std::string>{"Z", "app_id", "app_version", "z", "z"}));
  // "2" stood before "1" in the input. A sort that also compared values, or one that was not
  // stable, could swap the two and change the signature.
  EXPECT_EQ(order[3].second, "2");
  EXPECT_EQ(sign, md5_hex("Z=0&app_id=y&app_version=x&z=2&z=1K"));

  // Values enter the signing text exactly as they are.
  ParamList odd{{"password", "a&b=c+d #%e 中"}};
  EXPECT_EQ(sign_params(odd, "K"), md5_hex("password=a&b=c+d #%e 中K"));
}

TEST(AccountSignature, EachKindAddsItsOwnSet) {
  const std::set<std::string> device = {"channel_id", "app_version", "sdk_version", "oaid", "imei", "os",
                                        "isp", "source", "network", "package_name", "machine_name"};
  struct Case {
    LoginKind kind;
    bool device;
    const char* login_type;   // nullptr: none
  } cases[] = {{LoginKind::Basic, false, nullptr},
               {LoginKind::User, true, "LOGIN_USER"},
               {LoginKind::Phone, true, "LOGIN_PHONE"},
               {LoginKind::Token, true, nullptr}};
  for (const auto& c : cases) {
    // Stands for a parameter the caller has already set: it must survive the call and be signed
    // along with the added ones.
    ParamList params{{"zz_own", "v"}};
    const auto before = std::time(nullptr);
    std::string sign = build_common_params(params, c.kind);
    auto keys = keys_of(params);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    std::set<std::string> want = {"zz_own", "time", "app_id"};
    if (c.device) want.insert(device.begin(), device.end());
    if (c.login_type) want.insert("login_type");
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want) << static_cast<int>(c.kind);
    // The set above hides a key that was added twice; the count does not. The expected counts are
    // 3 for Basic, 14 for Token and 15 for User and Phone.
    EXPECT_EQ(keys.size(), want.size());

    auto v = values_of(params);
    EXPECT_EQ(v["app_id"], build::kAccountAppId);
    // The clock was read before the call, so the two seconds allow for it ticking over in between.
    EXPECT_NEAR(std::stoll(v["time"]), before, 2);
    if (c.login_type) {
      EXPECT_EQ(v["login_type"], c.login_type);
    }
    if (c.device) {
      EXPECT_EQ(v["os"], "windows");
      EXPECT_EQ(v["isp"], "unknow");
      EXPECT_EQ(v["package_name"], "com.velkor.rvgame");
      EXPECT_EQ(v["oaid"], device_oaid()) << "the same machine gives the same fingerprint";
    }
    // Signing a copy of the finished list must give the same signature. This shows that the added
    // parameters, the time included, were in place before signing and that the signature itself is
    // not put into the list.
    ParamList again = params;
    EXPECT_EQ(sign, sign_params(again, build::kAccountSignKey));
    EXPECT_EQ(sign.find(build::kAccountSignKey), std::string::npos);
  }
}

TEST(AccountSignature, AppVersionFromTheSettings) {
  // Builds a fresh list at each call, so every check sees the setting as it is at that moment.
  auto app_version = [] {
    ParamList p;
    build_common_params(p, LoginKind::Token);
    return values_of(p)["app_version"];
  };
  // Only a missing setting gives the default "1.0.0". It is removed first because the cache may
  // still hold a value.
  cache_remove("LauncherVersion");
  EXPECT_EQ(app_version(), "1.0.0");
  ASSERT_TRUE(cache_set("LauncherVersion", ""));
  EXPECT_EQ(app_version(), "") << "a stored empty text is sent empty";
  ASSERT_TRUE(cache_set("LauncherVersion", "1.2.0"));
  EXPECT_EQ(app_version(), "1.2.0");
}

TEST(DeviceFingerprint, HostTextAndTheVersion5Name) {
  // The UTF-8 bytes of U+FFFD, which takes the place of a byte that cannot be decoded.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::optional<std::string> raw;
    std::string host;
  } cases[] = {
      {"tessa-pc\n", "tessa-pc"},
      {"  tessa-pc \r\n", "tessa-pc"},
      {std::nullopt, "unknown_host"},
      {std::string("pc\xFF\n"), "pc" + r + "\n"},          // lenient: nothing removed
      {std::string(999, 'a') + "\xFF", "unknown_host"},    // 1000 bytes, not UTF-8
      {std::string(998, 'a') + "\xFF", std::string(998, 'a') + r},
  };
  // The length limit counts for undecodable text: 999 letters and a bad byte make 1000 bytes and
  // give "unknown_host", while 998 and one make 999 and are decoded leniently. A failure prints
  // only the input's length, since the texts are long.
  for (const auto& c : cases) EXPECT_EQ(host_text(c.raw), c.host) << c.raw.value_or("<none>").size();

  // uuid5(NAMESPACE_OID, "tessa-pc:Windows:3600") and the name of a machine
  // whose host name cannot be had.
  EXPECT_EQ(oaid_of("tessa-pc", "Windows", 3600), "c88cc551-6494-5865-985b-3a515211f1a1");
  EXPECT_EQ(oaid_of("unknown_host", "Windows", 0), "2bca5fda-dca3-5be0-b92f-6ad9c59df33d");
  // The value depends on the machine, so only its form is checked: 5 is the UUID version digit,
  // and 8, 9, a or b carries the variant.
  EXPECT_TRUE(std::regex_match(device_oaid(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(DeviceFingerprint, QrFingerprintOverDeviceAddressAndNumber) {
  const std::string device = "00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(qr_fingerprint_of(device, platform::device::HardwareAddress{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, 4294967295u),
            "1294f2c506902ff846af6fed84951b16");
  EXPECT_EQ(qr_fingerprint_of(device, std::nullopt, 7), "4dfadafd638965663883073df5f887c8") << "unknown_mac";
  // The id stays the same between calls; its 36 characters are 32 digits and 4 hyphens. The
  // fingerprint below changes at each call, which is why the fixed results above are taken from
  // qr_fingerprint_of with given inputs.
  EXPECT_EQ(device_id(), device_id());
  EXPECT_EQ(device_id().size(), 36u);
  EXPECT_NE(qr_fingerprint(), qr_fingerprint()) << "a new random part every time";
}
