// The self-update's commands with the headless shell against the fake
// update server: the check's endpoint walk, arguments and answer, the
// package download with its events and signature check, and the hand-off to
// the installer (through the fake runner).
#include "prelude.hpp"

#include "self_update_fixture.hpp"

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "platform/self_update.hpp"
#include "updater_plugin/updater.hpp"

#include <cstdlib>

using namespace updater_test;

namespace {

// Where the fake runner's record lands: a folder that the death test's child
// (a new run of this program) finds through the environment.
fs::path record_folder() {
  // The death test's child inherits the variable and so returns the parent's folder; a static
  // folder of its own would be a different one, where the parent does not look.
  if (const char* dir = std::getenv("UPDATER_TEST_RECORD_DIR")) return dir;
  // Static, so the folder outlives the single test and is removed when the program ends.
  static testing_support::TempFolder folder;
  ::setenv("UPDATER_TEST_RECORD_DIR", folder.path().c_str(), 1);
  return folder.path();
}

// The path on the fake server that start() uses as the endpoint when a test names none, and where
// publish() puts the release description.
const std::string kPath = "/PC/LauncherUpdater/Updater.json";

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the whole test when the key pair could not be made, since the fixture takes its public
    // key from it.
    UPDATER_REQUIRE_MINISIGN();
    ::unsetenv(platform::kInstallerRunnerVariable);
    record_folder();   // made before TMPDIR points into the test's own folder
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    ::unsetenv(platform::kInstallerRunnerVariable);
  }

  // Starts the application with these endpoints (the fake's path by default).
  UpdaterApp& start(std::vector<std::string> endpoints = {}, updater_plugin::Limits limits = {},
                    std::string version = "1.2.0") {
    // An empty list stands for the default here, so a test that wants an application without
    // endpoints has to build UpdaterApp directly.
    if (endpoints.empty()) endpoints = {server_.url(kPath)};
    // The new application is complete before the assignment destroys the old one. Ids from the old
    // application mean nothing to the new one.
    app_ = std::make_unique<UpdaterApp>(section(endpoints, Signer::get().public_key()), limits, std::move(version));
    // An expectation, because an assertion returns without a value and this method must return a
    // reference.
    EXPECT_TRUE(app_->ok()) << app_->error();
    return *app_;
  }

  // Serves release `version` whose package is `package` at /pkg.exe.
  void publish(const std::string& version, const std::string& package, bool send_length = true) {
    // Package and signature are set together and match. Tests that need a mismatch replace
    // /pkg.exe afterwards and leave the description alone.
    server_.set("/pkg.exe", fakes::UpdateReply::package(package, send_length));
    server_.set(kPath, fakes::UpdateReply::json(release(version, server_.url("/pkg.exe"), Signer::get().sign(package))));
  }

  // The check's found update id (fails the test when there is none).
  std::uint32_t check_rid() {
    // Each call runs a real check, so it stores a new record and adds a request to the server's
    // list; tests that count requests clear the list afterwards.
    auto r = app_->call("check");
    EXPECT_TRUE(r.ok && r.value.is_object()) << r.value.dump();
    return r.value.is_object() ? r.value["rid"].get<std::uint32_t>() : 0;
  }

  // Channels are passed as text, so channel 11 becomes "__CHANNEL__:11".
  Json download_args(std::uint32_t rid, std::uint32_t channel) {
    return {{"rid", rid}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
  }

  // Takes a copy of what has arrived so far; events still on their way are missing, so a test that
  // needs them all has to wait.
  std::vector<Json> messages(std::uint32_t channel) {
    std::vector<Json> out;
    for (auto& m : app_->recorder().channel_messages(channel)) out.push_back(m.message);
    return out;
  }

  void hand_off_with(const std::string& command);

  // Destroyed in reverse order: the application goes first, then the server it talks to, then the
  // folder.
  testing_support::TempFolder tmp_;
  fakes::FakeUpdateServer server_;
  std::unique_ptr<UpdaterApp> app_;
};

}  // namespace

TEST_F(SelfUpdate, CheckFindsANewerReleaseAndKeepsItForTheNextCommands) {
  start();
  const std::string package = installer_bytes(1000);
  publish("1.3.0", package);
  auto r = app_->call("check");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["currentVersion"], "1.2.0");
  EXPECT_EQ(r.value["version"], "1.3.0");
  EXPECT_EQ(r.value["date"], "2024-05-06T07:08:09.25+08:00");
  EXPECT_EQ(r.value["body"], "修复与改进");
  // The signature is copied from the answer itself, so this compares everything in the description
  // except the signature.
  EXPECT_EQ(r.value["rawJson"], release("1.3.0", server_.url("/pkg.exe"), r.value["rawJson"]["platforms"]["windows-x86_64"]["signature"]));
  ASSERT_TRUE(r.value["rid"].is_number_unsigned());

  auto again = app_->call("check");
  ASSERT_TRUE(again.ok);
  EXPECT_NE(again.value["rid"], r.value["rid"]) << "every check stores a record of its own";

  // Two checks, two requests: the second check asked the server again instead of reusing the first
  // answer.
  auto seen = server_.requests(kPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("user-agent"), updater_plugin::kUserAgent);

  // The same version, or none at all (204), is no update.
  publish("1.2.0", package);
  // Null with a successful answer means no update; a failure would carry an error text instead.
  EXPECT_EQ(app_->call("check").value, nullptr);
  server_.set(kPath, fakes::UpdateReply::text(204, ""));
  auto none = app_->call("check");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.value, nullptr);
}

// The page gets the answer's keys in the record's order and the release
// description's keys as the endpoint wrote them, not sorted.
TEST_F(SelfUpdate, CheckAnswersInTheRecordsOrderWithTheDescriptionAsWritten) {
  start();
  const std::string url = server_.url("/pkg.exe");
  // The raw text is kept next to what was served because the answer is compared as text, with the
  // blanks and line breaks of the served body gone.
  struct Row {
    std::string served;   // the endpoint's body
    std::string record;   // the answer's text after the rid, up to rawJson
    std::string raw;      // rawJson's text
  };
  // The first row puts its keys in an order that sorting would change, with "zz_channel" before
  // "aa_build". The second has its address and signature at the top level, without "platforms".
  const Row rows[] = {
      {R"({
         "version": "1.3.0",
         "pub_date": "2024-05-06T07:08:09.25+08:00",
         "notes": "修复与改进",
         "platforms": {
           "windows-x86_64": {"url": ")" + url + R"(", "signature": "c2ln"},
           "darwin-aarch64": {"url": ")" + url + R"(", "signature": "c2ln"}
         },
         "zz_channel": {"stable": true, "beta": [2, 1]},
         "aa_build": 17
       })",
       R"("currentVersion":"1.2.0","version":"1.3.0","date":"2024-05-06T07:08:09.25+08:00","body":"修复与改进")",
       R"({"version":"1.3.0","pub_date":"2024-05-06T07:08:09.25+08:00","notes":"修复与改进","platforms":{"windows-x86_64":{"url":")" +
           url + R"(","signature":"c2ln"},"darwin-aarch64":{"url":")" + url +
           R"(","signature":"c2ln"}},"zz_channel":{"stable":true,"beta":[2,1]},"aa_build":17})"},
      // Without a date and notes both are null, in their places.
      {R"({"url": ")" + url + R"(", "version": "1.4.0", "signature": "c2ln"})",
       R"("currentVersion":"1.2.0","version":"1.4.0","date":null,"body":null)",
       R"({"url":")" + url + R"(","version":"1.4.0","signature":"c2ln"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.served);
    server_.set(kPath, fakes::UpdateReply{200, row.served, "application/json"});
    auto r = app_->call("check");
    ASSERT_TRUE(r.ok) << r.text;
    // The id is not known beforehand, so it is read from the answer and put into the expected
    // text.
    const std::string rid = std::to_string(r.value["rid"].get<std::uint32_t>());
    // Compares the whole reply as text: equal parsed objects would not prove the order of the
    // keys.
    EXPECT_EQ(r.text, R"({"ok":true,"value":{"rid":)" + rid + "," + row.record + R"(,"rawJson":)" + row.raw + "}}");
  }
}

TEST_F(SelfUpdate, CheckWalksTheEndpointsInOrder) {
  // The check does not verify the signature, so a fixed text is enough where nothing is
  // downloaded.
  const Json valid = release("1.3.0", server_.url("/pkg.exe"), "c2ln");
  const std::map<std::string, fakes::UpdateReply> replies{
      {"/s204", fakes::UpdateReply::text(204, "")},
      {"/s404", fakes::UpdateReply::text(404, "no")},
      {"/s500", fakes::UpdateReply::text(500, "down")},
      {"/garbage", fakes::UpdateReply::text(200, "<html>not json")},
      {"/refused", fakes::UpdateReply::json({{"notes", "no version"}})},
      {"/valid", fakes::UpdateReply::json(valid)},
  };
  for (const auto& [path, reply] : replies) server_.set(path, reply);
  // Turns a row's short name into an address. "unreachable" lies outside the fake, so it never
  // shows up among the asked paths.
  auto url = [&](const std::string& name) { return name == "unreachable" ? unreachable_url("/u.json") : server_.url("/" + name); };

  // The unreachable endpoint's own error, for the rows that end with it.
  start({url("unreachable")});
  auto lone = app_->call("check");
  ASSERT_FALSE(lone.ok);
  // Taken from a real failure, so the table need not spell out the transport's wording. Its row
  // compares the part before " after "; if that word is absent, substr takes the whole text.
  const std::string transport_error = lone.error();
  EXPECT_FALSE(transport_error.empty());
  EXPECT_NE(transport_error, "Could not fetch a valid release JSON from the remote");

  // "asked" matters as much as the outcome: it shows where the walk ended.
  struct Row {
    std::vector<std::string> endpoints;
    std::string outcome;              // "release", "null" or the error text ("*" + prefix: starts with)
    std::vector<std::string> asked;   // the fake's paths that were asked, in order
  };
  // A usable release or a 204 ends the walk, and so does a body that is not JSON. A bad status, a
  // failed connection or a description without a version moves on to the next endpoint. If none is
  // left, the latest recorded error is the answer. A bad status records none, so "refused" then
  // "s500" reports the missing field, while two times "s500" gives the general text.
  const Row rows[] = {
      {{"unreachable", "s204"}, "null", {"/s204"}},
      {{"s500", "valid"}, "release", {"/s500", "/valid"}},
      {{"s500", "s500"}, "Could not fetch a valid release JSON from the remote", {"/s500", "/s500"}},
      {{"unreachable", "s404"}, "*" + transport_error.substr(0, transport_error.find(" after ")), {"/s404"}},
      {{"garbage", "valid"}, "*error decoding response body: ", {"/garbage"}},
      {{"refused", "s500"}, "missing field `version`", {"/refused", "/s500"}},
      {{"unreachable", "refused"}, "missing field `version`", {"/refused"}},
      {{"refused", "valid"}, "release", {"/refused", "/valid"}},
      {{"refused", "s204", "valid"}, "null", {"/refused", "/s204"}},
      {{"valid", "s500"}, "release", {"/valid"}},
  };
  for (const auto& row : rows) {
    std::string trace;
    std::vector<std::string> endpoints;
    for (const auto& e : row.endpoints) {
      endpoints.push_back(url(e));
      trace += e + " ";
    }
    SCOPED_TRACE(trace);
    // A new application per row, as the endpoints are part of its configuration.
    start(endpoints);
    server_.clear_requests();
    auto r = app_->call("check");
    if (row.outcome == "release") {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["version"], "1.3.0");
    } else if (row.outcome == "null") {
      EXPECT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value, nullptr);
    } else if (row.outcome.starts_with("*")) {
      ASSERT_FALSE(r.ok);
      EXPECT_TRUE(r.error().starts_with(row.outcome.substr(1))) << r.error();
    } else {
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.error(), row.outcome);
    }
    std::vector<std::string> asked;
    for (const auto& req : server_.requests()) asked.push_back(req.path);
    // The vector keeps order and repeats, so the row with "s500" twice must show two requests.
    EXPECT_EQ(asked, row.asked);
  }
}

TEST_F(SelfUpdate, CheckFillsThePlaceholdersAndTakesTheTarget) {
  // The placeholders stand in the path and in the query, and the version has a plus sign, which
  // needs escaping in a query.
  start({server_.url("/{{target}}/{{arch}}/u.json?v={{current_version}}&t={{target}}&a={{arch}}")}, {},
        "1.2.0+build.5");
  // The reply is registered by path alone; the query is checked below through the request's
  // target.
  server_.set("/windows/x86_64/u.json", fakes::UpdateReply::json(release("1.3.0", server_.url("/pkg.exe"), "c2ln")));
  auto r = app_->call("check");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["currentVersion"], "1.2.0+build.5");
  auto seen = server_.requests("/windows/x86_64/u.json");
  ASSERT_EQ(seen.size(), 1u);
  // The plus sign arrives as %2B; left bare, many servers would read it as a blank.
  EXPECT_EQ(seen[0].target, "/windows/x86_64/u.json?v=1.2.0%2Bbuild.5&t=windows&a=x86_64");

  // Another target: the placeholder and the platform key both become it.
  server_.set("/win/x86_64/u.json", fakes::UpdateReply::json(release("1.3.0", server_.url("/pkg.exe"), "c2ln")));
  // By default the placeholder becomes "windows" and the platform key "windows-x86_64". A given
  // target is used for both as it is, so the key is "win", which the description lacks. The
  // endpoint is still asked first.
  auto win = app_->call("check", {{"target", "win"}});
  ASSERT_FALSE(win.ok);
  EXPECT_EQ(win.error(), "the platform `win` was not found on the response `platforms` object");
  EXPECT_EQ(server_.requests("/win/x86_64/u.json").size(), 1u);

  // An older release only with downgrades allowed.
  server_.set("/windows/x86_64/u.json", fakes::UpdateReply::json(release("1.1.0", server_.url("/pkg.exe"), "c2ln")));
  // 1.1.0 is lower than the running 1.2.0+build.5, so without the flag it counts as no update.
  EXPECT_EQ(app_->call("check").value, nullptr);
  auto older = app_->call("check", {{"allowDowngrades", true}});
  ASSERT_TRUE(older.ok);
  EXPECT_EQ(older.value["version"], "1.1.0");
}

TEST_F(SelfUpdate, CheckArgumentsAndTheirRefusals) {
  start();
  server_.set(kPath, fakes::UpdateReply::json(release("1.3.0", server_.url("/pkg.exe"), "c2ln")));
  // A null proxy and a null target are accepted like absent ones. The second header uses a name
  // that the check sets itself.
  auto r = app_->call("check", {{"headers", Json::array({Json::array({"X-Channel", "beta"}), Json::array({"accept", "application/vnd.test+json"})})},
                                {"timeout", 5000},
                                {"proxy", nullptr},
                                {"target", nullptr}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto seen = server_.requests(kPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-channel"), "beta");
  EXPECT_EQ(seen[0].header("accept"), "application/vnd.test+json");
  // The caller's value replaces the default one; two accept headers would be wrong here.
  EXPECT_EQ(seen[0].headers.count("accept"), 1u);

  // A leading asterisk means that the error starts with the rest of the text; a lone asterisk
  // accepts whatever error comes. Rows without one must match exactly.
  const std::pair<Json, std::string> refused[] = {
      {{{"headers", Json::array({Json::array({"X Bad", "x"})})}}, "invalid HTTP header name"},
      {{{"headers", Json::array({Json::array({"X-Ok", "a\nInjected: 1"})})}}, "failed to parse header value"},
      {{{"headers", "X-Ok: 1"}}, "*invalid argument `headers` for command `check`: "},
      {{{"headers", Json::array({Json::array({"X-Ok"})})}}, "*invalid argument `headers` for command `check`: "},
      {{{"timeout", -1}}, "*invalid argument `timeout` for command `check`: "},
      {{{"timeout", 1.5}}, "*invalid argument `timeout` for command `check`: "},
      {{{"proxy", 8080}}, "*invalid argument `proxy` for command `check`: "},
      {{{"allowDowngrades", "yes"}}, "*invalid argument `allowDowngrades` for command `check`: "},
      {{{"proxy", "not a url"}}, "*"},
      {{{"proxy", "ftp://127.0.0.1:21"}}, "*builder error: "},
  };
  for (const auto& [args, error] : refused) {
    SCOPED_TRACE(args.dump());
    server_.clear_requests();
    auto failed = app_->call("check", args);
    ASSERT_FALSE(failed.ok);
    if (error.starts_with("*")) {
      EXPECT_TRUE(failed.error().starts_with(error.substr(1))) << failed.error();
    } else {
      EXPECT_EQ(failed.error(), error);
    }
    // Arguments are checked first, so a refused check leaves no trace on the server.
    EXPECT_TRUE(server_.requests().empty()) << "refused before any request";
  }

  // A time-out limits each endpoint's request.
  fakes::UpdateReply slow = fakes::UpdateReply::json(release("1.3.0", server_.url("/pkg.exe"), "c2ln"));
  // The stall of ten seconds is far longer than the 300ms limit, so the time-out is what ends the
  // request.
  slow.stall = 10s;
  server_.set(kPath, slow);
  auto timed_out = app_->call("check", {{"timeout", 300}});
  ASSERT_FALSE(timed_out.ok);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();

  // The names are exact.
  auto other = app_->call("Check");
  ASSERT_FALSE(other.ok);
  EXPECT_EQ(other.error(), "plug-in `updater` has no command `Check`");

  // No configured endpoint.
  app_ = std::make_unique<UpdaterApp>(section({}, Signer::get().public_key()));
  ASSERT_TRUE(app_->ok()) << app_->error();
  EXPECT_EQ(app_->call("check").error(), "Updater does not have any endpoints set.");
}

TEST_F(SelfUpdate, DownloadSendsItsEventsAndKeepsTheVerifiedPackage) {
  start();
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "chunked");
    // 204817 bytes, deliberately no multiple of 1024, so an uneven remainder has to be counted
    // too.
    const std::string package = installer_bytes(200 * 1024 + 17);
    publish("1.3.0", package, with_length);
    auto rid = check_rid();
    // A channel per round keeps the first round's events out of the second round's list.
    const std::uint32_t channel = with_length ? 11 : 12;
    // Drops the check's request, so that the list holds the download alone.
    server_.clear_requests();
    auto r = app_->call("download", download_args(rid, channel));
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_number_unsigned());

    auto seen = server_.requests("/pkg.exe");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("accept"), "application/octet-stream");
    EXPECT_EQ(seen[0].header("user-agent"), updater_plugin::kUserAgent);

    // Events may arrive after the command's own answer, so the test waits for the last one before
    // it reads the list.
    ASSERT_TRUE(testing_support::eventually([&] {
      auto m = messages(channel);
      return !m.empty() && m.back() == Json{{"event", "Finished"}};
    }));
    auto events = messages(channel);
    // At the least Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    // A chunked transfer announces no length, so the page gets null instead of a number.
    EXPECT_EQ(events.front(), (Json{{"event", "Started"},
                                    {"data", {{"contentLength", with_length ? Json(package.size()) : Json(nullptr)}}}}));
    std::uint64_t received = 0;
    // Skips the first and the last event. Each chunkLength is the size of that chunk, not a
    // running total, so the sum must come to the package's 204817 bytes.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, package.size());
  }
}

TEST_F(SelfUpdate, DownloadRefusalsAndFailures) {
  start();
  publish("1.3.0", installer_bytes(5000));
  const auto rid = check_rid();

  // A status that is no success: no event at all.
  server_.set("/pkg.exe", fakes::UpdateReply::text(404, "gone"));
  // The update's record was stored while the package was still in place; the 404 is met only by
  // the download.
  auto missing = app_->call("download", download_args(rid, 21));
  ASSERT_FALSE(missing.ok);
  // The backticks belong to the error text itself.
  EXPECT_EQ(missing.error(), "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(messages(21).empty());

  // Headers replace the update's own; a bad name is refused before any request.
  publish("1.3.0", installer_bytes(5000));
  const auto rid2 = check_rid();
  server_.clear_requests();
  // The arguments are reused below with other headers, so the refusals differ from the accepted
  // call in that one member.
  auto args = download_args(rid2, 22);
  args["headers"] = Json::array({Json::array({"Accept", "application/x-test"}), Json::array({"X-Two", "1"}),
                                 Json::array({"X-Two", "2"})});
  args["timeout"] = 10000;
  ASSERT_TRUE(app_->call("download", args).ok);
  auto seen = server_.requests("/pkg.exe");
  ASSERT_EQ(seen.size(), 1u);
  // The caller's "Accept" takes the place of the download's own value, whatever the case of its
  // letters.
  EXPECT_EQ(seen[0].header("accept"), "application/x-test");
  EXPECT_EQ(seen[0].headers.count("x-two"), 2u) << "a name given twice keeps both values";
  server_.clear_requests();
  args["headers"] = Json::array({Json::array({"Bad Name", "x"})});
  EXPECT_EQ(app_->call("download", args).error(), "invalid HTTP header name");
  args["headers"] = Json::array({Json::array({"X", "\x7f"})});
  EXPECT_EQ(app_->call("download", args).error(), "failed to parse header value");
  // Covers both refused calls, since the list was cleared before the first of them.
  EXPECT_TRUE(server_.requests().empty());

  // A package whose signature does not match: Finished was sent, then the
  // refusal, and no package is kept (the next one gets the next id).
  server_.set("/pkg.exe", fakes::UpdateReply::package(installer_bytes(5000) + "tampered"));
  // The server sends 5008 bytes while the signature covers the first 5000. The check needs the
  // whole package, so the events have gone out by the time it fails.
  auto tampered = app_->call("download", download_args(rid2, 23));
  ASSERT_FALSE(tampered.ok);
  EXPECT_EQ(tampered.error(), "The signature verification failed");
  ASSERT_FALSE(messages(23).empty());
  EXPECT_EQ(messages(23).back(), (Json{{"event", "Finished"}}));
  publish("1.3.0", installer_bytes(5000));
  const auto rid3 = check_rid();
  auto good = app_->call("download", download_args(rid3, 24));
  ASSERT_TRUE(good.ok) << good.value.dump();
  // Updates and packages draw their ids from one sequence: the package gets the number right after
  // its update's.
  EXPECT_EQ(good.value.get<std::uint32_t>(), rid3 + 1);

  // Ids that name no update, and channels that are none.
  const std::pair<Json, std::string> refused[] = {
      {download_args(good.value.get<std::uint32_t>(), 25), "The resource id " + good.value.dump() + " is invalid."},
      {download_args(999, 25), "The resource id 999 is invalid."},
      {{{"rid", rid3}, {"onEvent", "channel 5"}}, "invalid argument `onEvent` for command `download`: invalid channel string"},
      {{{"rid", rid3}, {"onEvent", "__CHANNEL__:x"}}, "invalid argument `onEvent` for command `download`: invalid channel ID"},
      {{{"onEvent", "__CHANNEL__:1"}}, "invalid argument `rid` for command `download`: the key is missing"},
  };
  // The first row passes a package's id where an update's is needed. It is refused with the same
  // text as an id that does not exist, so the kind of a record is checked too.
  for (const auto& [a, error] : refused) EXPECT_EQ(app_->call("download", a).error(), error) << a.dump();
}

TEST_F(SelfUpdate, DownloadStopsAtTheStallTimeOutAndTheSizeLimit) {
  updater_plugin::Limits limits;
  limits.stall_timeout = 1s;
  // 100 * 1024 is the 102400 that the error text below must name.
  limits.max_package_bytes = 100 * 1024;
  start({}, limits);
  publish("1.3.0", installer_bytes(60 * 1024));
  // One record serves the three downloads below; a failed download does not use it up.
  const auto rid = check_rid();

  fakes::UpdateReply stalled = fakes::UpdateReply::package(installer_bytes(60 * 1024));
  stalled.stall = 30s;
  server_.set("/pkg.exe", stalled);
  // The call may take 40s, longer than the 30s stall, so the wait for the answer is not what ends
  // the download.
  auto r = app_->call("download", download_args(rid, 31), 40s);
  ASSERT_FALSE(r.ok);
  EXPECT_FALSE(r.error().empty());
  // rfind from position 0 yields 0 exactly when the text begins with a backtick, as the
  // failed-status error does.
  EXPECT_NE(r.error().rfind('`', 0), 0u) << "a transfer failure, not a status: " << r.error();

  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with Content-Length" : "chunked");
    const std::uint32_t channel = with_length ? 32 : 33;
    // 300 KiB against a limit of 100 KiB. With a length the size is known before the first chunk;
    // without one it shows only while the data comes in.
    server_.set("/pkg.exe", fakes::UpdateReply::package(installer_bytes(300 * 1024), with_length));
    auto big = app_->call("download", download_args(rid, channel));
    ASSERT_FALSE(big.ok);
    EXPECT_NE(big.error().find("larger than 102400 bytes"), std::string::npos) << big.error();
    // Only the announced case promises silence: a chunked download may have sent events before it
    // passed the limit, so nothing is asserted for it.
    if (with_length) {
      EXPECT_TRUE(messages(channel).empty()) << "refused by its announced length";
    }
  }
}

TEST_F(SelfUpdate, InstallRefusesWhatItCannotHandOverAndTheLauncherKeepsRunning) {
  start();
  const std::string package = installer_bytes(3000);
  publish("1.3.0", package);
  const auto update_rid = check_rid();
  auto bytes = app_->call("download", download_args(update_rid, 41));
  ASSERT_TRUE(bytes.ok) << bytes.value.dump();
  const auto bytes_rid = bytes.value.get<std::uint32_t>();

  // The first two rows each use an existing id of the wrong kind: the update's as the package,
  // then the package's as the update.
  const std::pair<Json, std::string> refused[] = {
      {{{"updateRid", update_rid}, {"bytesRid", update_rid}}, "The resource id " + std::to_string(update_rid) + " is invalid."},
      {{{"updateRid", bytes_rid}, {"bytesRid", bytes_rid}}, "The resource id " + std::to_string(bytes_rid) + " is invalid."},
      {{{"updateRid", update_rid}}, "invalid argument `bytesRid` for command `install`: the key is missing"},
      {{{"updateRid", -1}, {"bytesRid", bytes_rid}}, "*invalid argument `updateRid` for command `install`: "},
  };
  for (const auto& [a, error] : refused) {
    auto r = app_->call("install", a);
    ASSERT_FALSE(r.ok);
    if (error.starts_with("*")) {
      EXPECT_TRUE(r.error().starts_with(error.substr(1))) << r.error();
    } else {
      EXPECT_EQ(r.error(), error);
    }
  }

  // A runner that cannot start: the hand-off fails and nothing ends.
  ::setenv(platform::kInstallerRunnerVariable, (tmp_.path() / "no-such-runner").c_str(), 1);
  // The ids are the valid pair, so the failure comes from starting the runner and not from the
  // arguments.
  auto failed = app_->call("install", {{"updateRid", update_rid}, {"bytesRid", bytes_rid}});
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
  EXPECT_TRUE(app_->serving());

  // A verified package of no known kind.
  ::unsetenv(platform::kInstallerRunnerVariable);
  // The text is properly signed, so the download accepts it; it lacks the leading "MZ" of the
  // other packages, and install refuses it.
  publish("1.3.0", "a signed text that is no installer");
  const auto rid = check_rid();
  auto text = app_->call("download", download_args(rid, 42));
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(app_->call("install", {{"updateRid", rid}, {"bytesRid", text.value}}).error(), "invalid updater binary format");

  // download_and_install: a wrong id before any request; a bad signature
  // after the events, the launcher still running.
  server_.clear_requests();
  // A package's id given as the update's.
  EXPECT_EQ(app_->call("download_and_install", download_args(bytes_rid, 43)).error(),
            "The resource id " + std::to_string(bytes_rid) + " is invalid.");
  EXPECT_TRUE(server_.requests().empty());
  // The description keeps the signature of the earlier text, so these bytes cannot match it.
  server_.set("/pkg.exe", fakes::UpdateReply::package("MZ not what was signed"));
  auto bad = app_->call("download_and_install", download_args(rid, 44));
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error(), "The signature verification failed");
  // The combined command sends the same events as a plain download, and the refusal comes after
  // the last of them.
  EXPECT_EQ(messages(44).front()["event"], "Started");
  EXPECT_EQ(messages(44).back()["event"], "Finished");
  EXPECT_TRUE(app_->serving());
}

// Runs `command` in a death test's child (a new run of this program, up to
// this point) and checks what the fake runner received.
void SelfUpdate::hand_off_with(const std::string& command) {
  // In this style the child is a fresh run of the program, not a bare fork, which suits a process
  // with threads. The child repeats the test from its start, so the lines before EXPECT_EXIT run
  // in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path record = record_folder() / (command + ".json");
  const std::string package = installer_bytes(4000);
  // Removes the record of an earlier run, which would otherwise satisfy the wait below. The child
  // does this too, but before it starts the runner.
  fs::remove(record);
  // Exit code 0 can come only from the launcher ending itself in the hand-off: the block uses 3
  // for a failed download and 4 for a command that returned.
  EXPECT_EXIT(
      {
        shell::set_process_args({"/opt/tessarine/launcher", "--flag=a b", "plain"});
        ::setenv(platform::kInstallerRunnerVariable, FAKE_RUNNER_BINARY, 1);
        ::setenv("FAKE_RUNNER_RECORD", record.c_str(), 1);
        start();
        publish("1.3.0", package);
        const auto rid = check_rid();
        if (command == "install") {
          // Install needs both ids, the update's and the package's; the other command downloads by
          // itself and takes just the update's.
          auto bytes = app_->call("download", download_args(rid, 51));
          if (!bytes.ok) std::_Exit(3);
          app_->call("install", {{"updateRid", rid}, {"bytesRid", bytes.value}});
        } else {
          app_->call("download_and_install", download_args(rid, 52));
        }
        std::_Exit(4);   // the hand-off answered: it failed
      },
      ::testing::ExitedWithCode(0), "");
  // The runner is a process of its own and may write its record after the launcher has ended, so
  // the file is awaited.
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(record); }, 20s));
  auto got = Json::parse(testing_support::read_file(record));
  // The installer's path, four switches and the two arguments of the launcher.
  ASSERT_EQ(got["args"].size(), 7u) << got.dump();
  const fs::path installer = got["args"][0].get<std::string>();
  EXPECT_EQ(installer.filename(), "Tessarine-1.3.0-installer.exe");
  // Only the start of the folder's name is fixed.
  EXPECT_TRUE(installer.parent_path().filename().string().starts_with("Tessarine-1.3.0-updater-"));
  // The launcher's arguments follow /ARGS without the program's own path. The one with a blank is
  // put in quotes to stay one argument; "plain" needs none.
  EXPECT_EQ(got["args"], (Json{installer.string(), "/P", "/R", "/UPDATE", "/ARGS", "\"--flag=a b\"", "plain"}));
  // Size and digest together show that the file on disk is the downloaded package, complete and
  // unchanged.
  EXPECT_EQ(got["installer"]["size"], package.size());
  EXPECT_TRUE(got["installer"]["exists"].get<bool>());
  EXPECT_EQ(got["installer"]["md5"], launcher::md5_hex(package)) << "the verified package reached the runner";
}

// Takes the two-step route: download first, then install with both ids.
TEST_F(SelfUpdate, AStartedInstallerEndsTheLauncherWithExitCodeZero) { hand_off_with("install"); }

// Takes the single command, which must leave the runner with the same record.
TEST_F(SelfUpdate, DownloadAndInstallEndsTheLauncherWithExitCodeZero) { hand_off_with("download_and_install"); }

// Works on the request builder directly, without an application or a key, so it also runs where
// minisign is missing.
TEST(SelfUpdateRequests, RedirectsToPlainHttpOnlyWhenPlainTransportIsAllowed) {
  fakes::FakeUpdateServer server;
  server.set("/from", fakes::UpdateReply::redirect(server.url("/to")));
  server.set("/to", fakes::UpdateReply::text(200, "arrived"));
  for (bool allowed : {true, false}) {
    auto request = updater_plugin::self_update_request(server.url("/from"), {}, std::nullopt, std::nullopt, allowed, {});
    // The request is built in both rounds; the difference shows only when it is sent.
    ASSERT_TRUE(request.has_value());
    // Sending is asynchronous; block_on waits for its result on the test's thread.
    auto response = launcher::rt::block_on(platform::http::send(std::move(*request)));
    if (allowed) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      EXPECT_EQ(response->body, "arrived");
    } else {
      // With the flag off the text behind the redirect must not arrive; the sender reports an
      // error instead of handing back the redirect as an answer.
      EXPECT_FALSE(response.has_value());
    }
  }
}
