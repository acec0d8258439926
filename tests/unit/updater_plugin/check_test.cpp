// The update check's decisions: its settings, the endpoint's address, the
// version rule and the package entry.
#include "updater_plugin/check.hpp"

#include "platform/url.hpp"

#include <gtest/gtest.h>

using namespace updater_plugin;

namespace {

SemVer v(std::string_view text) { return parse_semver(text).value(); }

// prepare_check succeeds with this short key, so the key's form is not judged at that step.
UpdaterState state_with(std::vector<std::string> endpoints) {
  UpdaterState s;
  s.config.endpoints = std::move(endpoints);
  s.config.pubkey = "key";
  return s;
}

// Takes the executable's path as an Outcome, so a test can also hand in the failure to find it.
RunningLauncher running(Outcome<std::filesystem::path> exe = std::filesystem::path("/opt/launcher/launcher")) {
  return {"Tessarine", "1.2.0", {"/opt/launcher/launcher", "--mode=fast"}, std::move(exe)};
}

std::string failure(const Outcome<CheckSettings>& r) { return r ? "ok" : r.error().text; }

}  // namespace

// State and arguments are merged: x-base takes the place of X-Base, compared without case, and
// keeps the argument's spelling. The platform key is made of target and architecture, windows and
// x86_64, and the extract path is the folder that holds the executable.
TEST(UpdateCheckSettings, BuiltFromTheStateTheArgumentsAndTheLauncher) {
  UpdaterState state = state_with({"https://u.example/a.json"});
  state.headers = {{"X-Base", "1"}};
  state.config.windows = WindowsConfig{{"/S"}, InstallMode::Quiet};
  CheckArgs args;
  args.headers = {{"x-base", "2"}, {"Accept", "text/json"}};
  args.timeout_ms = 1500;
  args.proxy = "http://127.0.0.1:3128";
  auto s = prepare_check(state, args, running());
  ASSERT_TRUE(s.has_value()) << failure(s);
  EXPECT_EQ(s->headers, (Headers{{"x-base", "2"}, {"Accept", "text/json"}})) << "a pair replaces an earlier name";
  EXPECT_EQ(s->timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(s->target, "windows");
  EXPECT_EQ(s->platform_key, "windows-x86_64");
  EXPECT_EQ(s->arch, "x86_64");
  EXPECT_EQ(s->current_version.text(), "1.2.0");
  EXPECT_EQ(s->extract_path, "/opt/launcher");
  EXPECT_EQ(s->installer_args, std::vector<std::string>{"/S"});
  EXPECT_EQ(s->current_exe_args, (std::vector<std::string>{"/opt/launcher/launcher", "--mode=fast"}));
  EXPECT_FALSE(s->allow_downgrades);

  // A target from the caller serves as the platform key just as it is, with no architecture added.
  args = {};
  args.target = "win";
  args.allow_downgrades = true;
  s = prepare_check(state, args, running());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->target, "win");
  EXPECT_EQ(s->platform_key, "win");
  EXPECT_TRUE(s->allow_downgrades);
}

// Each case changes one thing in settings that otherwise pass, so the text shows which check
// refused.
TEST(UpdateCheckSettings, FirstFailureEndsTheCheck) {
  auto with = [](auto change) {
    CheckArgs a;
    change(a);
    return a;
  };
  const auto state = state_with({"https://u.example/a.json"});
  EXPECT_EQ(failure(prepare_check(state, with([](CheckArgs& a) { a.headers = {{"bad name", "x"}}; }), running())),
            "invalid HTTP header name");
  // A line break in a value would start a header line of its own, so it is refused; a tab is
  // allowed.
  EXPECT_EQ(failure(prepare_check(state, with([](CheckArgs& a) { a.headers = {{"X", "a\r\nInjected: 1"}}; }), running())),
            "failed to parse header value");
  EXPECT_EQ(failure(prepare_check(state, with([](CheckArgs& a) { a.headers = {{"X", "tab\tok"}}; }), running())), "ok");
  auto proxy = prepare_check(state, with([](CheckArgs& a) { a.proxy = "no url"; }), running());
  ASSERT_FALSE(proxy.has_value());
  // The proxy's error is the address reader's own text, passed on unchanged.
  EXPECT_EQ(proxy.error().text, platform::url::read("no url").error().text);
  EXPECT_EQ(failure(prepare_check(state_with({}), {}, running())), "Updater does not have any endpoints set.");
  EXPECT_EQ(failure(prepare_check(state, {}, running(fail(ErrorKind::Other, "No such file or directory (os error 2)")))),
            "No such file or directory (os error 2)");
  // A bare file name has an empty parent path, so there is no folder to extract into.
  EXPECT_EQ(failure(prepare_check(state, {}, running(std::filesystem::path("launcher")))),
            "Failed to determine updater package extract path.");
}

TEST(UpdateEndpoint, PlaceholdersAreFilledInBothForms) {
  // The version is percent-encoded, so the + of 1.2.0+build.5 becomes %2B. Braces that are no
  // placeholder are encoded in the path but kept in the query, and a space becomes %20 in both. A
  // bare host gets a slash as its path.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://u.example/{{target}}/{{arch}}/u.json?v={{current_version}}&t={{target}}&a={{arch}}", "1.2.0",
       "https://u.example/windows/x86_64/u.json?v=1.2.0&t=windows&a=x86_64"},
      {"https://u.example/%7B%7Bcurrent_version%7D%7D/u.json", "1.2.0", "https://u.example/1.2.0/u.json"},
      {"https://u.example/u.json?v={{current_version}}", "1.2.0+build.5", "https://u.example/u.json?v=1.2.0%2Bbuild.5"},
      {"https://u.example/a b/{x}?q={y} z", "1.2.0", "https://u.example/a%20b/%7Bx%7D?q={y}%20z"},
      {"https://u.example", "1.2.0", "https://u.example/"},
  };
  for (const auto& [endpoint, version, expected] : cases) {
    auto url = endpoint_url(endpoint, version, "windows", "x86_64");
    ASSERT_TRUE(url.has_value()) << endpoint;
    EXPECT_EQ(*url, expected);
  }
  // Each of these bytes is encoded by itself with upper-case digits, even 0xc3, which starts a
  // UTF-8 sequence that is not completed.
  EXPECT_EQ(encode_version("1.0.0-\x01\x7f\xc3"), "1.0.0-%01%7F%C3");
  // Placeholders are filled before the address is read: an empty target leaves ://x, and the
  // reader's error for that text is passed on.
  auto bad = endpoint_url("{{target}}://x", "1.2.0", "", "x86_64");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, platform::url::read("://x").error().text);
}

// Without downgrades the release must be the greater version; with them it only has to differ, so
// 1.1.0 is taken over 1.2.0 but 1.2.0 is not taken again. Build metadata counts: 1.2.0+1 is newer
// than 1.2.0, although SemVer precedence ignores it. In pre-releases rc.10 beats rc.9 because the
// numbers are compared as numbers.
TEST(UpdateVersionRule, NewerOnlyUnlessDowngradesAreAllowed) {
  const std::tuple<const char*, const char*, bool, bool> cases[] = {
      {"1.2.0", "1.2.0", false, false},        {"1.3.0", "1.2.0", false, true},
      {"1.2.0+1", "1.2.0", false, true},        {"1.2.0-beta", "1.2.0", false, false},
      {"1.2.0-beta", "1.2.0", true, true},      {"1.1.0", "1.2.0", true, true},
      {"1.2.0", "1.2.0", true, false},          {"1.3.0-rc.10", "1.3.0-rc.9", false, true},
      {"1.3.0-alpha", "1.3.0-rc.1", false, false}, {"1.2.0+a", "1.2.0+b", true, true},
  };
  for (const auto& [release, current, downgrades, taken] : cases) {
    EXPECT_EQ(release_taken(v(release), v(current), downgrades), taken)
        << release << " against " << current << (downgrades ? " (downgrades allowed)" : "");
  }
}

TEST(UpdatePackageEntry, ThePlatformKeyChoosesFromTheMap) {
  // A release with a single entry serves any platform, so the key makes no difference.
  RemoteRelease one{v("1.3.0"), {}, {}, PackageEntry{"https://u.example/p.exe", "s"}};
  EXPECT_EQ(choose_package(one, "anything").value().url, "https://u.example/p.exe");
  // With a map the key must be present; there is no fall-back to another entry, and the error
  // names the key.
  RemoteRelease map{v("1.3.0"), {}, {}, std::map<std::string, PackageEntry>{{"win", {"https://u.example/w.exe", "s"}}}};
  EXPECT_EQ(choose_package(map, "win").value().url, "https://u.example/w.exe");
  auto missing = choose_package(map, "windows-x86_64");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            "the platform `windows-x86_64` was not found on the response `platforms` object");
}

TEST(UpdaterErrors, DisplayTexts) {
  // Whole texts are compared, so a changed word or full stop fails here.
  const std::pair<std::string, const char*> cases[] = {
      {std::string(kNoEndpoints), "Updater does not have any endpoints set."},
      {std::string(kNoRelease), "Could not fetch a valid release JSON from the remote"},
      {download_failed_text("abc"), "`abc`"},
      {std::string(kInvalidHeaderName), "invalid HTTP header name"},
      {std::string(kInvalidHeaderValue), "failed to parse header value"},
      {std::string(kDateFormat), "Failed to format date"},
      {std::string(kPackageFormat), "invalid updater binary format"},
      {std::string(kNoBinaryInArchive), "binary for the current target not found in the archive"},
      {std::string(kInsecureEndpoint), "The configured updater endpoint must use a secure protocol like `https`."},
      {invalid_resource_text(7), "The resource id 7 is invalid."},
  };
  for (const auto& [made, text] : cases) EXPECT_EQ(made, text);
}
