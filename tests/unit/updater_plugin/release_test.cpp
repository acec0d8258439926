// The release description reader.
#include "updater_plugin/release.hpp"

#include <gtest/gtest.h>

using namespace updater_plugin;

namespace {

Outcome<RemoteRelease> read(std::string_view text) {
  auto node = parse_node(text);
  if (!node) return fail(ErrorKind::Other, "parse: " + node.error().text);
  return read_release(*node);
}

}  // namespace

TEST(ReleaseDescription, ReadsBothPackageForms) {
  auto one = read(R"({"name": "vv1.3.0", "notes": "fixes", "pub_date": "2024-05-06 07:08:09Z",
                      "url": "https://u.example/p.exe", "signature": "c2ln", "extra": {"x": [1]}})");
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->version.text(), "1.3.0");
  EXPECT_EQ(one->notes, "fixes");
  ASSERT_TRUE(one->pub_date.has_value());
  EXPECT_EQ(format_rfc3339(*one->pub_date).value(), "2024-05-06T07:08:09Z");
  EXPECT_EQ(std::get<PackageEntry>(one->packages), (PackageEntry{"https://u.example/p.exe", "c2ln"}));

  auto map = read(R"({"version": "1.3.0", "notes": null, "pub_date": null,
                      "platforms": {"windows-x86_64": {"url": "https://u.example/a.exe", "signature": "YQ==", "size": 3},
                                    "linux-x86_64": {"signature": "Yg==", "url": "https://u.example/b"},
                                    "windows-x86_64": {"url": "https://u.example/c.exe", "signature": "Yw=="}},
                      "url": null})");
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_FALSE(map->notes.has_value());
  const auto& platforms = std::get<1>(map->packages);
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(platforms.at("windows-x86_64").url, "https://u.example/c.exe") << "a target named twice: the later counts";

  auto array = read(R"(["1.3.0", null, null, null, "https://u.example/p.exe", "c2ln"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(std::get<PackageEntry>(array->packages).url, "https://u.example/p.exe");
}

TEST(ReleaseDescription, RefusesWithTheReadersTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"notes": "x", "url": "https://u.example/p", "signature": "s"})", "missing field `version`"},
      {R"({"version": "1.3.0", "name": "1.3.0", "url": "https://u.example/p", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"version": "1.3.0", "url": "https://u.example/p", "url": "https://u.example/q", "signature": "s"})",
       "duplicate field `url`"},
      {R"({"version": "1.3.0", "url": "https://u.example/p"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.3.0", "signature": "s"})", "the `url` field was not set on the updater response"},
      {R"({"version": 13, "url": "https://u.example/p", "signature": "s"})", "invalid type: integer `13`, expected a string"},
      {R"({"version": "1.3.0", "notes": 1, "url": "https://u.example/p", "signature": "s"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"version": "1.3.0", "platforms": []})", "invalid type: sequence, expected a map"},
      {R"({"version": "1.3.0", "platforms": {"windows-x86_64": {"url": "https://u.example/p"}}})",
       "missing field `signature`"},
      {R"({"version": "1.3.0", "platforms": {"windows-x86_64": {"signature": "s"}}})", "missing field `url`"},
      {R"({"version": "1.3.0", "platforms": {"w": {"url": "https://u.example/p", "signature": "s", "signature": "t"}}})",
       "duplicate field `signature`"},
      {R"(["1.3.0", null])", "invalid length 2, expected struct RemoteRelease with 6 elements"},
      {R"("1.3.0")", "invalid type: string \"1.3.0\", expected struct RemoteRelease"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, error) << text;
  }

  auto bad_version = read(R"({"version": "v1.3", "url": "https://u.example/p", "signature": "s"})");
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_NE(bad_version.error().text.find("version number"), std::string::npos) << bad_version.error();

  auto no_offset = read(R"({"version": "1.3.0", "pub_date": "2024-05-06T07:08:09", "url": "https://u.example/p", "signature": "s"})");
  ASSERT_FALSE(no_offset.has_value());
  EXPECT_TRUE(no_offset.error().text.starts_with("invalid value for `pub_date`: ")) << no_offset.error();
  EXPECT_GT(no_offset.error().text.size(), std::string("invalid value for `pub_date`: ").size());

  auto bad_url = read(R"({"version": "1.3.0", "url": "/relative", "signature": "s"})");
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_TRUE(bad_url.error().text.starts_with("invalid value: string \"/relative\", expected ")) << bad_url.error();
}
