/*
 * Checks the parts a bug report is made of, without sending anything. A request is built from
 * times, kind and account, flattened into bar-separated text and signed with MD5 over that text
 * and a key. The report file gets its kind, name and text from the entry, with the last log lines
 * read backwards from a file. The service's reply is parsed into an address and form fields, and
 * malformed replies must give an error. The tests share no state; those that need files use a
 * temporary folder.
 */
#include "app/encryptor.hpp"
#include "app/report_task.hpp"

#include "base/crypto.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

using namespace launcher;
using namespace launcher::report;
using nlohmann::json;
using testing_support::TempFolder;
using testing_support::write_file;

TEST(ReportSignature, FlattenFollowsTheServiceRules) {
  // An array writes its own name and then its items, numbered from 1. The name a.2 appears twice,
  // once as the second item of a and once as the array [true] itself. An object writes no name of
  // its own, so a.3 is followed directly by its member a.3.y.
  EXPECT_EQ(flatten_form_value("a", json::parse(R"([1, [true], {"y": null}])")),
            "a|a.1|1|a.2|a.2|a.2.1|true|a.3|a.3.y|null|");
  // Numbers are written as plain decimals: 1.0 becomes 1, and 1.5e-7 becomes 0.00000015 without an
  // exponent. Text goes in unescaped, bars and quotes included. With an empty outer name the
  // members get no leading dot.
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"k", "null", "k|null|"},
      {"k", "false", "k|false|"},
      {"k", "-42", "k|-42|"},
      {"k", "9223372036854775807", "k|9223372036854775807|"},
      {"k", "18446744073709551615", "k|18446744073709552000|"},   // past signed 64 bits: as a double
      {"k", "1.0", "k|1|"},
      {"k", "0.1", "k|0.1|"},
      {"k", "1.5e-7", "k|0.00000015|"},
      {"k", "1e21", "k|1000000000000000000000|"},
      {"k", R"("a|b \"c\"")", R"(k|a|b "c"|)"},
      {"k", "[]", "k|"},
      {"k", "[null, \"x\"]", "k|k.1|null|k.2|x|"},
      {"k", R"({"b": 1, "a": {"z": "t"}})", "k.a.z|t|k.b|1|"},
      {"", R"({"b": 1, "B": 2, "ab": 3, "a": 4})", "B|2|a|4|ab|3|b|1|"},   // byte order, prefix first
      {"", "{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_form_value(c.key, json::parse(c.value)), c.want) << c.value;
}

TEST(ReportSignature, RequestTextKeyAndDigest) {
  // Milliseconds are cut to seconds, not rounded: 1700000000999 gives 1700000000. The request time
  // goes in as a number, the report time as text.
  auto req = build_generate_request(1700000005123ull, 1700000000999ull, "error", "player01");
  EXPECT_EQ(req.dump(),
            R"({"req_time":1700000005,"func_name":"auto_bug_report","args":["launcher","1700000000","error","player01"]})");
  // The request keeps its fields in insertion order, but converting it to plain json sorts them by
  // key, so the signed text starts with args and ends with req_time.
  std::string text = flatten_form_value("", json(req));
  ASSERT_EQ(text.back(), '|');
  // The signature covers the text without its final bar; leaving it in would change the digest.
  text.pop_back();
  EXPECT_EQ(text,
            "args|args.1|launcher|args.2|1700000000|args.3|error|args.4|player01|func_name|auto_bug_report|req_time|"
            "1700000005");
  auto key = build_report_sign_key();
  EXPECT_EQ(key.size(), 20u);
  // Printable ASCII without the space. Bytes from 0x80 up fail whether char is signed or not.
  for (char c : key) EXPECT_TRUE(c > 0x20 && c < 0x7f);
  EXPECT_EQ(report_sign(json(req)), md5_hex(text + key));
  EXPECT_EQ(report_sign(json(req)).size(), 32u);
}

TEST(ReportFile, KindTimeNameAndText) {
  // The kind depends on certain words found anywhere in the message, in upper or lower case. "pani
  // c" does not hold the unbroken word and stays an error.
  EXPECT_EQ(report_kind("connection timed out"), "error");
  EXPECT_EQ(report_kind("PANIC in thread"), "exception");
  EXPECT_EQ(report_kind("[PANIC] at app\\x.cpp:1: boom"), "exception");
  EXPECT_EQ(report_kind("游戏崩溃了"), "exception");
  EXPECT_EQ(report_kind("Unhandled Exception"), "exception");
  EXPECT_EQ(report_kind("it CRASHed"), "exception");
  EXPECT_EQ(report_kind("pani c"), "error");

  EXPECT_EQ(format_report_time(1714566896789ull), "2024-05-01 12:34:56.789");
  EXPECT_EQ(format_report_time(0), "1970-01-01 00:00:00.000");
  EXPECT_EQ(format_report_time(8210266876799999ull), "262142-12-31 23:59:59.999");
  // The result depends on the clock, so only the length of the format and the century are checked.
  auto now = format_report_time(~0ull);   // past the calendar: the current time
  EXPECT_EQ(now.size(), 23u);
  EXPECT_EQ(now.substr(0, 2), "20");

  EXPECT_EQ(report_file_name("unknown", "exception", 1700000000999ull), "unknown-exception-1700000000.txt");
  // An empty first part takes its dash with it, so the name does not start with one.
  EXPECT_EQ(report_file_name("", "error", 1700000000999ull), "error-1700000000.txt");

  // The second field, "d", is not written; the id line comes from the argument "dev-id". The line
  // break in the message and the empty log line are kept as they are.
  ReportEntry e{"two\nlines", "d", {"log 1", "", "log 3"}, 1714566896789ull};
  EXPECT_EQ(report_file_text(e, "dev-id", "exception"),
            "2024-05-01 12:34:56.789\ndev-id\n类型: 异常\ntwo\nlines\nlog 1\n\nlog 3\n");
  e.log_lines.clear();
  EXPECT_EQ(report_file_text(e, "dev-id", "error"), "2024-05-01 12:34:56.789\ndev-id\n类型: 错误\ntwo\nlines\n");
}

TEST(ReportLogExcerpt, LastLinesFromTheEnd) {
  TempFolder dir;
  auto file = dir.path() / "console.log";
  auto numbered = [](int from, int to, const std::string& end) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + end;
    return s;
  };
  // The ASSERT leaves only this lambda, but that is enough to keep the loop from indexing past a
  // list that is too short.
  auto expect_range = [](const std::vector<std::string>& got, int from, int to) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(to - from + 1));
    for (int i = from; i <= to; ++i) EXPECT_EQ(got[i - from], "line " + std::to_string(i));
  };

  // A missing file gives an empty list, just like an empty one, not an error.
  EXPECT_TRUE(read_last_lines(dir.path() / "missing.log", 64).empty());
  write_file(file, "");
  EXPECT_TRUE(read_last_lines(file, 64).empty());

  write_file(file, numbered(1, 10, "\n"));
  expect_range(read_last_lines(file, 64), 1, 10);

  write_file(file, numbered(1, 1000, "\n"));
  // 1000 - 64 + 1 = 937 is the first of the last 64 lines.
  expect_range(read_last_lines(file, 64), 937, 1000);

  write_file(file, numbered(1, 1000, "\r\n"));
  // The carriage return belongs to the line end and is cut off with it.
  expect_range(read_last_lines(file, 64), 937, 1000);

  write_file(file, numbered(1, 99, "\n") + "line 100");   // no line end after the last line
  expect_range(read_last_lines(file, 64), 37, 100);

  // Lines longer than one read block, and empty lines, count whole.
  std::string long_line(20000, 'x');
  write_file(file, long_line + "\n\n" + long_line + "y\n");
  EXPECT_EQ(read_last_lines(file, 64), (std::vector<std::string>{long_line, "", long_line + "y"}));

  // Invalid UTF-8 lines are skipped and earlier lines take their place.
  write_file(file, numbered(1, 70, "\n") + "bad \xff\xfe\n" + "中文 ok\n" + "bad \xc0\xaf\n");
  auto got = read_last_lines(file, 64);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), "line 8");
  EXPECT_EQ(got[62], "line 70");
  EXPECT_EQ(got.back(), "中文 ok");

  write_file(file, "\nonly\n");
  // A leading empty line counts as a line, while the final line end does not start another.
  EXPECT_EQ(read_last_lines(file, 64), (std::vector<std::string>{"", "only"}));
  write_file(file, "single");
  EXPECT_EQ(read_last_lines(file, 64), (std::vector<std::string>{"single"}));
}

TEST(ReportReply, ReadsTheUploadTicketStrictly) {
  // Unknown members are ignored, even "extra" with its repeated key, and the order of key and
  // value does not matter.
  auto ok = parse_generate_reply(
      R"({"url":"http://h/u","extra":{"url":1,"url":2},"form_datas":[{"key":"a","value":"1","x":0},{"value":"2","key":"b"}]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->url, "http://h/u");
  ASSERT_EQ(ok->form_datas.size(), 2u);
  EXPECT_EQ(ok->form_datas[0].key, "a");
  EXPECT_EQ(ok->form_datas[0].value, "1");
  EXPECT_EQ(ok->form_datas[1].key, "b");
  EXPECT_EQ(ok->form_datas[1].value, "2");

  // The same ticket is accepted as a plain array of address and fields, and each field may again
  // be an array or an object.
  auto seq = parse_generate_reply(R"(["http://h/u", [["a","1"], {"key":"b","value":"2"}]])");
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(seq->form_datas.size(), 2u);

  auto empty = parse_generate_reply(R"({"url":"","form_datas":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->form_datas.empty());

  // Unlike the repeated key inside "extra", a known member given twice is refused. So are missing
  // members, wrong types, arrays of the wrong length and text after the value.
  for (const char* bad : {
           R"({"form_datas":[]})",
           R"({"url":"u"})",
           R"({"url":"u","url":"v","form_datas":[]})",
           R"({"url":"u","form_datas":[{"key":"a","key":"b","value":"c"}]})",
           R"({"url":"u","form_datas":[{"key":"a"}]})",
           R"({"url":1,"form_datas":[]})",
           R"({"url":null,"form_datas":[]})",
           R"({"url":"u","form_datas":{}})",
           R"({"url":"u","form_datas":[{"key":"a","value":3}]})",
           R"(["u"])",
           R"(["u", [], 1])",
           R"("u")",
           R"({"url":"u","form_datas":[]} trailing)",
           "<html>not json</html>",
           "",
       }) {
    auto r = parse_generate_reply(bad);
    EXPECT_FALSE(r) << bad;
    // EXPECT does not stop the test, so the error is read only if there is one.
    if (!r) {
      EXPECT_FALSE(r.error().text.empty());
    }
  }
}
