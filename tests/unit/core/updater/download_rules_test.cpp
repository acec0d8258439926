/*
 * Checks the decisions of a download as plain functions, without network or disk. They follow an
 * entry's way: the list is split into groups, an entry is planned by size and digest, and its name
 * becomes an address. The answer's status and range then decide whether the body is appended,
 * written from the start or asked for again, with waits between retries and a validator for a
 * later resume. Progress is counted per entry into one shared figure that paces the reports and
 * fills the event texts. Most rules are tables of input and wanted result, and the tests share no
 * state.
 */
#include "app/updater/download_rules.hpp"

#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace launcher;
using namespace std::chrono_literals;

namespace {

// Names differ by index, so a misplaced entry shows up in a comparison. The same n gives an equal
// list again, which lets the tests build the expected side by a second call.
std::vector<FileInfo> entries(std::size_t n) {
  std::vector<FileInfo> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(FileInfo{"f" + std::to_string(i), "o" + std::to_string(i), "", 1, 1, 0});
  return out;
}

}  // namespace

TEST(DownloadGroups, OneGroupUpTo96AndEightFromThenOnByIndexModEight) {
  EXPECT_TRUE(split_into_groups({}).empty());

  // 96 is the largest count that still goes into a single group; 97 below is the first that is
  // split.
  auto one = split_into_groups(entries(96));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], entries(96)) << "all entries, in order";

  for (std::size_t n : {97u, 100u, 103u, 104u, 300u}) {
    auto all = entries(n);
    auto groups = split_into_groups(all);
    ASSERT_EQ(groups.size(), 8u) << n;
    std::size_t total = 0;
    for (std::size_t g = 0; g < 8; ++g) {
      EXPECT_FALSE(groups[g].empty()) << n << " group " << g;
      // The first n % 8 groups hold one entry more. For 103 that is 103 / 8 = 12 and 103 % 8 = 7,
      // so groups 0 to 6 have 13 entries and group 7 has 12.
      EXPECT_EQ(groups[g].size(), n / 8 + (g < n % 8 ? 1 : 0)) << n << " group " << g;
      // Entry i goes to group i % 8, so item k of group g is entry g + 8k. The order inside a
      // group stays that of the list.
      for (std::size_t k = 0; k < groups[g].size(); ++k) EXPECT_EQ(groups[g][k], all[g + 8 * k]) << n << " " << g;
      total += groups[g].size();
    }
    EXPECT_EQ(total, n);
  }
  auto g97 = split_into_groups(entries(97));
  EXPECT_EQ(g97[0].size(), 13u);
  // 96 % 8 is 0, so the last entry lands in group 0 as its thirteenth.
  EXPECT_EQ(g97[0].back().file_name, "f96");
  EXPECT_EQ(g97[7].size(), 12u);

  // Other limits: the same rule over them.
  EXPECT_EQ(split_into_groups(entries(4), {.single_group_limit = 4, .group_count = 3}).size(), 1u);
  // Five entries are past the limit of four, so they are dealt out over three groups: 0 and 3, 1
  // and 4, and 2 alone.
  auto three = split_into_groups(entries(5), {.single_group_limit = 4, .group_count = 3});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], (std::vector<FileInfo>{entries(5)[0], entries(5)[3]}));
  EXPECT_EQ(three[2], std::vector<FileInfo>{entries(5)[2]});
}

TEST(DownloadEntries, SizeZeroIsAnEmptyFileOnlyWithTheDigestOfNoBytes) {
  EXPECT_EQ(kEmptyMd5, md5_hex(""));
  // Only the original size decides whether the digest matters. At 0 the digest must equal that of
  // no bytes, compared with its letter case, or the entry is skipped. Above 0 the entry is
  // downloaded even if the listed file size is 0.
  struct Case {
    std::uint64_t origin_size;
    std::uint64_t file_size;
    std::string md5;
    EntryPlan want;
  } cases[] = {
      {0, 0, md5_hex(""), EntryPlan::CreateEmpty},
      {0, 20, md5_hex(""), EntryPlan::CreateEmpty},   // a gzip entry of no bytes: no request either
      {0, 0, md5_hex("x"), EntryPlan::Skip},
      {0, 0, "", EntryPlan::Skip},
      {0, 0, "D41D8CD98F00B204E9800998ECF8427E", EntryPlan::Skip},   // the digest as listed, exactly
      {1, 0, md5_hex(""), EntryPlan::Download},
      {1, 1, md5_hex("x"), EntryPlan::Download},
  };
  for (const auto& c : cases) {
    // FileInfo takes the file size before the original size, the reverse of the order in Case.
    EXPECT_EQ(plan_entry(FileInfo{"f", "o", c.md5, c.file_size, c.origin_size, 0}), c.want)
        << c.origin_size << " " << c.md5;
  }
}

TEST(DownloadAddresses, NamesReachTheServerAsPaths) {
  // Characters that would end or change the path, such as # and ?, are percent-encoded, while the
  // slash stays a separator. Encoding works on UTF-8 bytes, so one Chinese character becomes three
  // escapes. As % is encoded too, "%2e%2e" cannot turn into ".." on the way.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"version.txt", "http://h:1/PC/Win64/version.txt"},
      {"Data/maps/a-b_c~1.pak", "http://h:1/PC/Win64/Data/maps/a-b_c~1.pak"},
      {"with space.txt", "http://h:1/PC/Win64/with%20space.txt"},
      {"a#b?c", "http://h:1/PC/Win64/a%23b%3Fc"},
      {"中.txt", "http://h:1/PC/Win64/%E4%B8%AD.txt"},
      {"q\"<>`{}\x7f", "http://h:1/PC/Win64/q%22%3C%3E%60%7B%7D%7F"},
      {"keep+(),;=!$&'*@:", "http://h:1/PC/Win64/keep+(),;=!$&'*@:"},
      // A percent sign is a character of the name, never an escape of its own.
      {"%2e%2e/pct.bin", "http://h:1/PC/Win64/%252e%252e/pct.bin"},
      {"a%41[b]^|\\.txt", "http://h:1/PC/Win64/a%2541%5Bb%5D%5E%7C%5C.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url("http://h:1/PC/Win64", c.name), c.want) << c.name;
}

TEST(DownloadRetries, WaitsDoubleFromHalfASecondForThreeRetries) {
  // Retries are numbered from 1. Retry n waits 500 ms times 2 to the power n - 1, and a number
  // outside 1 to 3 gives no wait, which means no further try.
  EXPECT_EQ(retry_wait(0), std::nullopt);
  EXPECT_EQ(retry_wait(1), 500ms);
  EXPECT_EQ(retry_wait(2), 1000ms);
  EXPECT_EQ(retry_wait(3), 2000ms);
  EXPECT_EQ(retry_wait(4), std::nullopt);
  // The brackets hold the number of this retry and the number allowed, not the count of requests.
  EXPECT_EQ(retry_warning("http://h/PC/a.bin", 2, 1000ms, "Connection refused"),
            "下载 http://h/PC/a.bin 失败(2/3), 1000ms 后重试: Connection refused");

  // Other settings: their count and their first wait, doubling.
  const RetryPolicy two{.retries = 2, .base_wait = 40ms};
  EXPECT_EQ(retry_wait(1, two), 40ms);
  EXPECT_EQ(retry_wait(2, two), 80ms);
  EXPECT_EQ(retry_wait(3, two), std::nullopt);
  // With no retries allowed, even the first one gets no wait.
  EXPECT_EQ(retry_wait(1, RetryPolicy{.retries = 0}), std::nullopt);
  EXPECT_EQ(retry_warning("u", 1, 40ms, "e", two), "下载 u 失败(1/2), 40ms 后重试: e");
}

TEST(DownloadAnswers, RangedAnswerTable) {
  using A = AnswerAction;
  // Appending needs a 206 whose range is complete and starts exactly at the offset already on
  // disk; one byte off, as in 999 for 1000, would put the bytes in the wrong place. The unit
  // "bytes" is matched in either case, and the total may be "*".
  struct Case {
    int status;
    std::uint64_t offset;
    std::optional<std::string_view> range;
    A want;
  } cases[] = {
      {206, 0, "bytes 0-99/100", A::Append},
      {206, 1000, "bytes 1000-1999/2000", A::Append},
      {206, 1000, "BYTES 1000-1999/*", A::Append},
      // a range that starts elsewhere, or none at all, is not appended
      {206, 1000, "bytes 0-1999/2000", A::Refetch},
      {206, 1000, "bytes 999-1999/2000", A::Refetch},
      {206, 0, "bytes 10-99/100", A::Refetch},
      {206, 1000, std::nullopt, A::Refetch},
      {206, 1000, "bytes */2000", A::Refetch},
      {206, 1000, "bytes 1000-/2000", A::Refetch},
      {206, 1000, "items 1000-1999/2000", A::Refetch},
      // the server ignored the range
      {200, 1000, std::nullopt, A::Restart},
      {200, 1000, "bytes 1000-1999/2000", A::Restart},
      // every other answer asks again without a range
      {200, 0, std::nullopt, A::Refetch},
      {416, 1000, "bytes */500", A::Refetch},
      {416, 0, std::nullopt, A::Refetch},
      {404, 0, std::nullopt, A::Refetch},
      {503, 1000, std::nullopt, A::Refetch},
      {204, 1000, std::nullopt, A::Refetch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_answer(c.status, c.offset, c.range), c.want)
        << c.status << " at " << c.offset << " " << (c.range ? *c.range : "(none)");
    // The ranged request of an attempt goes on as the table says; a refetch
    // asks for the whole file.
    const HeadStep step = c.want == A::Append ? HeadStep::Append : c.want == A::Restart ? HeadStep::Restart
                                                                                        : HeadStep::AskWhole;
    EXPECT_EQ(next_step(FileRequest::Ranged, c.status, c.offset, c.range), step)
        << c.status << " at " << c.offset << " " << (c.range ? *c.range : "(none)");
  }
  // The request for the whole file: any success is written from byte 0 (a 206
  // too, whatever its range says), anything else ends the attempt; it never
  // leads to a third request.
  struct WholeCase {
    // No offset in this table, because it must not matter once the whole file is asked for. The
    // loop below tries each row at 0 and at 1000.
    int status;
    std::optional<std::string_view> range;
    HeadStep want;
  } whole[] = {
      {200, std::nullopt, HeadStep::Restart},
      {206, "bytes 1000-1999/2000", HeadStep::Restart},
      {204, std::nullopt, HeadStep::Restart},
      {304, std::nullopt, HeadStep::Refuse},
      {404, std::nullopt, HeadStep::Refuse},
      {416, "bytes */500", HeadStep::Refuse},
      {503, std::nullopt, HeadStep::Refuse},
  };
  for (const auto& c : whole) {
    for (std::uint64_t offset : {0ull, 1000ull}) {
      EXPECT_EQ(next_step(FileRequest::Whole, c.status, offset, c.range), c.want) << c.status << " at " << offset;
    }
  }
  EXPECT_EQ(request_range(FileRequest::Ranged, 0), "0-") << "the first request names a range even from 0";
  EXPECT_EQ(request_range(FileRequest::Ranged, 1000), "1000-");
  EXPECT_EQ(request_range(FileRequest::Whole, 1000), std::nullopt);
  // The largest 64-bit number is still read. One more would overflow and gives no start, instead
  // of wrapping round to 0.
  EXPECT_EQ(content_range_start("bytes 18446744073709551615-18446744073709551615/*"), 18446744073709551615ull);
  EXPECT_EQ(content_range_start("bytes 18446744073709551616-1/2"), std::nullopt);
  // Even one trailing space makes the range unreadable.
  EXPECT_EQ(content_range_start("bytes 5-9/10 "), std::nullopt);
  EXPECT_TRUE(refetch_answer_usable(200));
  EXPECT_FALSE(refetch_answer_usable(404));
  EXPECT_FALSE(refetch_answer_usable(503));
  EXPECT_FALSE(refetch_answer_usable(304));
}

// An answer in a content coding counts its ranges in coded bytes: only one
// that carries the whole body is written, decoded, from byte 0.
TEST(DownloadAnswers, AnEncodedAnswerIsWrittenOnlyWhenItCarriesTheWholeBody) {
  // The second row differs from the plain table: there a matching range at 1000 is appended, here
  // the offset counts decoded bytes and the range coded ones, so the whole file is asked for. At
  // offset 0 with a range from 0 the two agree, and the body can be taken as it comes.
  struct Case {
    FileRequest request;
    int status;
    std::uint64_t offset;
    std::optional<std::string_view> range;
    HeadStep want;
  } cases[] = {
      {FileRequest::Ranged, 206, 0, "bytes 0-99/100", HeadStep::Append},
      {FileRequest::Ranged, 206, 1000, "bytes 1000-1999/2000", HeadStep::AskWhole},
      {FileRequest::Ranged, 206, 1000, "bytes 0-1999/2000", HeadStep::AskWhole},
      {FileRequest::Ranged, 200, 1000, std::nullopt, HeadStep::Restart},
      {FileRequest::Ranged, 200, 0, std::nullopt, HeadStep::AskWhole},
      {FileRequest::Ranged, 416, 1000, "bytes */500", HeadStep::AskWhole},
      {FileRequest::Whole, 200, 1000, std::nullopt, HeadStep::Restart},
      {FileRequest::Whole, 404, 0, std::nullopt, HeadStep::Refuse},
  };
  for (const auto& c : cases) {
    // The last argument marks the answer as encoded; the table before this one leaves it at its
    // default.
    EXPECT_EQ(next_step(c.request, c.status, c.offset, c.range, true), c.want)
        << (c.request == FileRequest::Whole ? "whole " : "ranged ") << c.status << " at " << c.offset;
  }
}

TEST(DownloadValidators, AResumeNamesAStrongETagElseADateAndNothingElse) {
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  // The date is used only when there is no ETag at all. An ETag that is present but weak, empty or
  // malformed rules out the date as well, and the resume then has no validator.
  struct Case {
    const char* what;
    std::optional<std::string_view> etag;
    std::optional<std::string_view> last_modified;
    bool encoded;
    std::optional<std::string> want;
  } cases[] = {
      {"a strong ETag", "\"5d41-402a\"", date, false, "\"5d41-402a\""},
      {"no ETag: the date", std::nullopt, date, false, date},
      {"a weak ETag: neither it nor a date", "W/\"5d41\"", date, false, std::nullopt},
      {"an ETag that is no entity tag", "5d41", date, false, std::nullopt},
      {"an empty ETag", "", date, false, std::nullopt},
      {"an ETag with a control character", "\"a\x01b\"", std::nullopt, false, std::nullopt},
      {"an ETag with a quote inside", "\"a\"b\"", std::nullopt, false, std::nullopt},
      {"a date of other bytes", std::nullopt, "Tue, 14 Nov 2023 \xe4\xb8\xad", false, std::nullopt},
      {"neither", std::nullopt, std::nullopt, false, std::nullopt},
      {"a decoded answer's validators are the coded form's", "\"5d41\"", date, true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_validator(c.etag, c.last_modified, c.encoded), c.want) << c.what;

  // What is read back from beside a partial file.
  EXPECT_TRUE(usable_validator("\"5d41-402a\""));
  EXPECT_TRUE(usable_validator(date));
  // The single quote mark matters because it both starts and ends with a quote and still encloses
  // nothing. The zero bytes are built by length, as a literal would stop at the first of them.
  for (std::string bad : {std::string(), std::string("W/\"5d41\""), std::string("\"cut off"), std::string("\""),
                          std::string("\"a\"\n"), std::string(300, 'a'), std::string(16, '\0')}) {
    EXPECT_FALSE(usable_validator(bad)) << bad;
  }
}

TEST(DownloadProgressPacing, ReportsOncePerSecondWithWholeKibPerSecond) {
  DownloadProgress p(10'000'000);
  // The arguments are the bytes received and the clock in milliseconds; true means a report is
  // due. 999 ms is one short of the second.
  EXPECT_FALSE(count_received(p, 4096, 0));
  EXPECT_FALSE(count_received(p, 4096, 999));
  // The total moves with each call, while the speed is worked out only at a report and stays 0
  // until then.
  EXPECT_EQ(p.downloaded, 8192u);
  EXPECT_EQ(p.speed_kbs, 0u);

  // 1536 KiB in 1.5 s: 1024 KiB/s
  EXPECT_TRUE(count_received(p, 1536 * 1024 - 8192, 1500));
  EXPECT_EQ(p.speed_kbs, 1024u);
  // A report closes its window: the byte count starts again from 0 and the next second runs from
  // 1500.
  EXPECT_EQ(p.window_bytes, 0u);
  EXPECT_EQ(p.last_report_ms, 1500u);

  // the second is counted from the last report; 1000 bytes over 1.001 s is 0.97 KiB/s: 0
  EXPECT_FALSE(count_received(p, 500, 2499));
  // 2499 - 1500 = 999 is too early, 2501 - 1500 = 1001 is enough.
  EXPECT_TRUE(count_received(p, 500, 2501));
  EXPECT_EQ(p.speed_kbs, 0u);
  EXPECT_EQ(p.downloaded, 1536u * 1024 + 1000);

  EXPECT_EQ(speed_kib_per_s(3 * 1024 * 1024, 2000), 1536u);
  EXPECT_EQ(speed_kib_per_s(1023, 1000), 0u);
  // No time passed gives 0 instead of a division by zero.
  EXPECT_EQ(speed_kib_per_s(100, 0), 0u);
  // The byte count times 1000 does not fit in 64 bits. The wanted value is 2^54 times 1000, the
  // result when 2^64 - 1 is rounded to 2^64 as a double.
  EXPECT_EQ(speed_kib_per_s(~0ull, 1), 18014398509481984000ull);
}

TEST(DownloadProgressPacing, TwoCallersPastTheSecondReportOnce) {
  DownloadProgress p(0);
  EXPECT_TRUE(count_received(p, 1, 1000));
  // The first call moved the last report to 1000, so a second caller with the same reading finds
  // no time passed.
  EXPECT_FALSE(count_received(p, 1, 1000));
  // a caller whose clock reading is older than the last report does not report
  EXPECT_FALSE(count_received(p, 1, 400));
  // A call that does not report still counts its byte.
  EXPECT_EQ(p.downloaded, 3u);
}

// One entry's attempts, each a body written from a point of its file: the
// run's figure counts each byte of the file once, never more than the
// entry's share, and never goes back; the speed counts every byte received.
TEST(DownloadProgressCount, AnEntryCountsEachByteOfItsFileOnce) {
  struct Body {
    std::uint64_t at;   // where the body is written in the file
    std::uint64_t n;    // the bytes received
    std::uint64_t want; // the run's figure after it
  };
  // A byte counts only past the furthest point the entry has reached, starting from where its
  // first body began. Take bodies 400 to 600, 0 to 700 and 700 to 1000: the first adds 200, the
  // second only the 100 past 600, the third 300, which makes 600. The 400 bytes from an earlier
  // run are never added.
  struct Case {
    const char* what;
    std::uint64_t share;
    std::vector<Body> bodies;
  } cases[] = {
      {"one whole body, in pieces", 1000, {{0, 400, 400}, {400, 600, 1000}}},
      {"broken off and resumed", 1000, {{0, 300, 300}, {300, 700, 1000}}},
      {"a wrong digest, fetched again from 0 for every attempt", 1000,
       {{0, 1000, 1000}, {0, 1000, 1000}, {0, 1000, 1000}, {0, 1000, 1000}}},
      {"broken off, then a 200 to the resumed request starts over", 1000, {{0, 600, 600}, {0, 1000, 1000}}},
      {"started over, broken off again before passing what was counted", 1000,
       {{0, 800, 800}, {0, 300, 800}, {300, 200, 800}, {500, 500, 1000}}},
      {"a partial file of an earlier run is not counted, nor after a restart", 1000,
       {{700, 300, 300}, {0, 1000, 300}}},
      {"an earlier run's partial file, resumed, broken off and fetched whole", 1000,
       {{400, 200, 200}, {0, 700, 300}, {700, 300, 600}}},
      {"a body past the share counts the share", 1000, {{0, 1500, 1000}, {0, 1500, 1000}}},
      {"a resumed body past the share", 1000, {{900, 400, 100}}},
      {"nothing received", 1000, {{0, 0, 0}, {500, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadProgress p(c.share);
    EntryCount entry(c.share);
    std::uint64_t received = 0, before = 0;
    for (const auto& b : c.bodies) {
      // The clock stays at 0, so no report comes due and the window is not emptied. That is why it
      // can be compared with the sum of all bytes at the end.
      EXPECT_FALSE(count_received(p, entry, b.at, b.n, 0));
      received += b.n;
      EXPECT_EQ(p.downloaded, b.want) << "body from " << b.at;
      EXPECT_GE(p.downloaded, before);
      // The run's total is the entry's share here, so this also catches a body that runs past the
      // share.
      EXPECT_LE(p.downloaded, p.total_size);
      before = p.downloaded;
    }
    EXPECT_EQ(p.window_bytes, received) << "the speed counts every byte";
  }

  // Entries count apart into one run; a body at the end of the numbers counts
  // up to the share only.
  DownloadProgress run(3000);
  EntryCount a(1000), b(2000);
  count_received(run, a, 0, 1000, 0);
  count_received(run, b, 0, 1500, 0);
  // The second body of a adds nothing, and that of b only the 500 bytes past its first 1500: 1000
  // + 1500 + 500 = 3000.
  count_received(run, a, 0, 1000, 0);
  count_received(run, b, 0, 2000, 0);
  EXPECT_EQ(run.downloaded, 3000u);
  EntryCount huge(~0ull);
  // Start plus length would overflow 64 bits. Only the 10 bytes left up to the share count.
  EXPECT_EQ(count_entry_bytes(huge, ~0ull - 10, 100), 10u);
  // The first entry counts its listed file size of 300 rather than the 900 it unpacks to. The
  // second lists 0 there and counts its original size.
  EXPECT_EQ(entry_download_size(FileInfo{"a.gz", "a", "m", 300, 900, 1}), 300u);
  EXPECT_EQ(entry_download_size(FileInfo{"a", "a", "m", 0, 900, 0}), 900u);
}

TEST(DownloadEventsText, ProgressTemplateAndErrorCount) {
  // 2147483648 is one more than a signed 32-bit number holds, so a total cut to that width would
  // show in the text.
  DownloadProgress p(2147483648ull);
  p.downloaded = 1048576;
  p.speed_kbs = 512;
  // The text is compared byte for byte, with its line breaks and indentation, so a change of
  // layout alone fails here.
  EXPECT_EQ(progress_text(p),
            "{\n"
            "                \"limit_kbps\": 0,\n"
            "                \"total_size\": 2147483648,\n"
            "                \"downloaded\": 1048576,\n"
            "                \"speed_kbs\": 512,\n"
            "                \"complete\": false\n"
            "            }");
  p.complete = true;
  // The ordered parser keeps the members as the text has them; plain json would sort them and hide
  // a changed order.
  auto parsed = nlohmann::ordered_json::parse(progress_text(p));
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"limit_kbps", "total_size", "downloaded", "speed_kbs", "complete"}));
  EXPECT_EQ(parsed["complete"], true);

  // failed_count first, as the page has always read it; a folder's name may
  // hold quotes and bytes that are not UTF-8.
  EXPECT_EQ(download_errors_text(3, "broken_file", "共 3 个文件下载失败"),
            R"({"failed_count":3,"kind":"broken_file","error":"共 3 个文件下载失败"})");
  // Quotes are escaped and the byte that is not UTF-8 becomes U+FFFD. By default the JSON library
  // throws on such a byte when writing.
  EXPECT_EQ(download_errors_text(1, "no_space", "/g/\"a\"/\xff"),
            R"({"failed_count":1,"kind":"no_space","error":"/g/\"a\"/�"})");
}
