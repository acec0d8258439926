// The fake game file server answers as the launcher's checks and downloads
// expect a real one to, and its faults are the ones it promises.
#include "prelude.hpp"

#include "game_file_server.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <future>
#include <thread>

using fakes::FakeGameFileServer;
using fakes::FileFault;
using fakes::GameBuild;
using fakes::ListFault;

namespace {

// Inflates a gzip stream; nothing when it is not a complete, valid one.
std::optional<std::string> gunzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the 15 window bits tells zlib to accept the gzip wrapper only, so a bare JSON
  // body fails here instead of passing as a list.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[4096];
  int rc;
  // Each round hands inflate an empty 4096-byte buffer and appends what it filled. The 5000 bytes
  // of a.map take two rounds, 4096 and then 904. Input that stops early does not loop forever:
  // once inflate can make no progress it returns an error code, which ends the loop.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // Z_STREAM_END comes only after the gzip trailer has matched, so a wrong checksum and a cut
  // stream both end up as nothing. The stream is released before this test, so both exits free it.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The tests rely on this order: files[0] is the plain file, files[1] the one marked for
// compression. The ten different digits make a slice show its own offset.
GameBuild small_build(std::string version = "1.2.3") {
  GameBuild b;
  b.version = std::move(version);
  b.files.push_back({"game.exe", "0123456789"});
  b.files.push_back({"data/maps/a.map", std::string(5000, 'm'), true});
  return b;
}

// The server has to stay declared before the client, whose initialiser reads the server's port.
struct Fixture : ::testing::Test {
  FakeGameFileServer server;
  httplib::Client client{"127.0.0.1", server.port()};

  void SetUp() override {
    server.publish(small_build());
    client.set_read_timeout(5, 0);
    client.set_keep_alive(true);
  }
  // Without a range no header is sent at all, which is why the log later shows nullopt and not an
  // empty string. The result is false when the exchange itself breaks, so tests check it before
  // reading a status they are not sure of.
  httplib::Result get(const std::string& name, const std::string& range = "") {
    httplib::Headers h;
    if (!range.empty()) h.emplace("Range", range);
    return client.Get(("/PC/Win64/" + name).c_str(), h);
  }
};

using GameFileServer = Fixture;

}  // namespace

TEST_F(GameFileServer, PublishesVersionListAndFiles) {
  auto version = get("version.txt");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, "1.2.3");

  auto list = get("list.z");
  ASSERT_TRUE(list);
  auto json = gunzip(list->body);
  ASSERT_TRUE(json);
  // The ordered type keeps the keys as the server wrote them. The plain json type sorts them, and
  // the exact text comparison below would fail.
  auto parsed = nlohmann::ordered_json::parse(*json);
  ASSERT_EQ(parsed["files"].size(), 2u);
  auto plain = parsed["files"][0];
  EXPECT_EQ(plain.dump(), R"({"file_name":"game.exe","origin_name":"game.exe","md5":")" +
                              fakes::md5_hex_of("0123456789") +
                              R"(","file_size":10,"origin_size":10,"flag":0})");
  auto packed = parsed["files"][1];
  EXPECT_EQ(packed["file_name"], "data/maps/a.map.gz");
  EXPECT_EQ(packed["origin_name"], "data/maps/a.map");
  EXPECT_EQ(packed["flag"], 1);
  EXPECT_EQ(packed["origin_size"], 5000);
  // The hash and origin_size describe the unpacked content, also for a compressed entry, while
  // file_size counts the compressed bytes that are transferred.
  EXPECT_EQ(packed["md5"], fakes::md5_hex_of(std::string(5000, 'm')));

  auto gz = get("data/maps/a.map.gz");
  ASSERT_TRUE(gz);
  EXPECT_EQ(packed["file_size"], gz->body.size());
  EXPECT_EQ(gunzip(gz->body), std::string(5000, 'm'));

  // Publishing again on the running server replaces the version for the very next request.
  server.publish(small_build("1.2.4"));
  EXPECT_EQ(get("version.txt")->body, "1.2.4");
  EXPECT_EQ(get("missing.bin")->status, 404);
}

TEST_F(GameFileServer, AnswersRanges) {
  struct Case {
    const char* range;
    std::optional<FileFault> fault;
    int status;
    // Empty stands for no Content-Range header, since a missing header reads as an empty string.
    std::string content_range;
    std::string body;
  };
  // Range ends are inclusive: "bytes=3-" of ten bytes is 3 to 9, seven bytes. A start of 10 equals
  // the size, so nothing is left and the answer is 416. The fault rows show a range ignored, a
  // range answered from 0 although 6 was asked for, and a 503 that hits only requests without a
  // range.
  const Case cases[] = {
      {"", {}, 200, "", "0123456789"},
      {"bytes=0-", {}, 206, "bytes 0-9/10", "0123456789"},
      {"bytes=3-", {}, 206, "bytes 3-9/10", "3456789"},
      {"bytes=2-4", {}, 206, "bytes 2-4/10", "234"},
      {"bytes=10-", {}, 416, "bytes */10", ""},
      {"bytes=3-", FileFault::ignore_range(), 200, "", "0123456789"},
      {"bytes=6-", FileFault::wrong_range_start(0), 206, "bytes 0-9/10", "0123456789"},
      {"", FileFault::no_range_html_503(), 503, "", ""},
      {"bytes=8-", FileFault::no_range_html_503(), 206, "bytes 8-9/10", "89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + (c.fault ? " with a fault" : ""));
    if (c.fault) server.set_fault("game.exe", *c.fault);
    auto r = get("game.exe", c.range);
    // Cleared before the ASSERT below, so no fault carries over into the next row.
    server.clear_faults();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range);
    if (c.status == 503) {
      EXPECT_NE(r->body.find("<html>"), std::string::npos);
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
  // This switch is set on the server, not on one file as the faults above are.
  server.set_ignore_range(true);
  EXPECT_EQ(get("game.exe", "bytes=5-")->status, 200);
}

TEST_F(GameFileServer, FileFaultsLastForTheirRequests) {
  // The second argument is the number of requests the fault lasts for: the first gets 500, the
  // next the real file.
  server.set_fault("game.exe", FileFault::status_code(500, 1));
  EXPECT_EQ(get("game.exe")->status, 500);
  EXPECT_EQ(get("game.exe")->body, "0123456789");

  server.set_fault("game.exe", FileFault::wrong_bytes_once());
  auto wrong = get("game.exe");
  EXPECT_EQ(wrong->status, 200);
  // The length stays right and only the content differs, so a size check alone would not notice
  // this fault.
  EXPECT_EQ(wrong->body.size(), 10u);
  EXPECT_NE(wrong->body, "0123456789");
  EXPECT_EQ(get("game.exe")->body, "0123456789");

  server.set_fault("game.exe", FileFault::html());
  // No count is given here, so the fault holds for both requests and has to be cleared by hand.
  for (int i = 0; i < 2; ++i) {
    auto page = get("game.exe");
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
  server.clear_faults();

  server.set_fault("game.exe", FileFault::close_after(4, 1));
  EXPECT_FALSE(get("game.exe"));
  // The client can see the broken connection before the server has closed its log entry, so the
  // entry is polled until it is finished.
  ASSERT_TRUE(testing_support::eventually([&] { return server.requests().back().finished; }));
  EXPECT_EQ(server.requests().back().bytes_sent, 4u);
  EXPECT_EQ(get("game.exe")->body, "0123456789");
}

TEST_F(GameFileServer, StallsAndHangsUntilTheClientGivesUp) {
  // 300000 microseconds, 0.3 s, replaces the five seconds from SetUp; each fault costs the test
  // that long.
  client.set_read_timeout(0, 300000);
  // "1.2.3" is five bytes long, so a stall after four leaves the client waiting for the last one.
  for (auto fault : {FileFault::stall(4), FileFault::hang()}) {
    server.set_fault("version.txt", fault);
    EXPECT_FALSE(get("version.txt"));
  }
}

TEST_F(GameFileServer, ServesBrokenLists) {
  auto body = [&] { return get("list.z")->body; };
  // Taken before the first fault is set, as the reference for the uncompressed answer.
  auto good_json = *gunzip(body());

  server.set_list_fault(ListFault::NotGzip);
  EXPECT_EQ(body(), good_json);
  server.set_list_fault(ListFault::BadCrc);
  EXPECT_FALSE(gunzip(body()));
  server.set_list_fault(ListFault::Truncated);
  EXPECT_FALSE(gunzip(body()));

  // The faults in this table leave the gzip stream valid and spoil only the JSON inside, so each
  // check gets the inflated text.
  struct Case {
    ListFault fault;
    std::function<void(const std::string& json)> check;
  };
  const Case cases[] = {
      {ListFault::NotUtf8, [](const std::string& j) { EXPECT_NE(j.find('\xff'), std::string::npos); }},
      {ListFault::MissingKey,
       [](const std::string& j) {
         auto files = nlohmann::json::parse(j)["files"];
         EXPECT_FALSE(files[0].contains("flag"));
         EXPECT_TRUE(files[1].contains("flag"));
       }},
      {ListFault::DuplicateKey,
       [](const std::string& j) {
         auto first = j.find("\"md5\"");
         EXPECT_NE(j.find("\"md5\"", first + 1), std::string::npos);
         // The second "md5" must come before the second file's name. Otherwise that file's own key
         // would satisfy the search without any duplicate.
         EXPECT_LT(j.find("\"md5\"", first + 1), j.find("data/maps"));
       }},
      {ListFault::TrailingData, [](const std::string& j) { EXPECT_TRUE(nlohmann::json::parse(j, nullptr, false).is_discarded()); }},
      {ListFault::HostileNames,
       [](const std::string& j) {
         auto files = nlohmann::json::parse(j)["files"];
         // The hostile entries follow the two good ones, so the first of them has index 2.
         ASSERT_EQ(files.size(), 2 + FakeGameFileServer::hostile_names().size());
         EXPECT_EQ(files[2]["origin_name"], "../escape.txt");
       }},
  };
  for (const auto& c : cases) {
    server.set_list_fault(c.fault);
    auto json = gunzip(body());
    ASSERT_TRUE(json);
    c.check(*json);
  }

  server.set_list_fault(ListFault::None);
  server.set_list_json(R"({"files":[]})");
  EXPECT_EQ(gunzip(body()), R"({"files":[]})");
  // set_list_json still compresses its text, while set_list_bytes sends the bytes as they are.
  server.set_list_bytes("plain");
  EXPECT_EQ(body(), "plain");
}

TEST_F(GameFileServer, LogsRangesConnectionsAndConcurrency) {
  get("game.exe", "bytes=4-");
  get("game.exe");
  auto log = server.requests_for("game.exe");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "bytes=4-");
  EXPECT_EQ(log[1].range, std::nullopt);
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].connection, log[1].connection);   // one keep-alive connection
  // Equality is allowed, as two quick requests can carry the same clock reading.
  EXPECT_LE(log[0].at, log[1].at);

  server.clear_log();
  server.set_throttle(20);   // the compressed file takes a few seconds, so the two overlap
  // The async policy forces a thread. A deferred task would not run until get(), and the wait
  // below would time out.
  auto other = std::async(std::launch::async, [&] {
    // A client of its own gives a second connection; one shared client would send its requests one
    // after the other.
    httplib::Client second("127.0.0.1", server.port());
    return second.Get("/PC/Win64/data/maps/a.map.gz");
  });
  // Only when the other request is in the log does this thread send its own, so the overlap does
  // not depend on thread timing.
  ASSERT_TRUE(server.wait_for_requests("data/maps/a.map.gz", 1, 10s));
  auto mine = get("data/maps/a.map.gz");
  ASSERT_TRUE(mine);
  ASSERT_TRUE(other.get());
  EXPECT_EQ(server.max_in_flight(), 2u);
  log = server.requests_for("data/maps/a.map.gz");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].connection, log[1].connection);
}
