// The strict record reader and writer over record types of every field kind,
// values from outside, and documents that keep every member.
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

// `pid` starts at 7, not 0, so that a kept initial value can be told from one that the reader
// cleared. The tests build entries by position, so the order of the members matters.
struct Entry {
  std::string name;
  std::uint64_t size = 0;
  bool packed = false;
  std::uint32_t pid = 7;
  bool operator==(const Entry&) const = default;
};

// Together with Entry this covers the field kinds under test: a nested record, lists of records
// and of text, optional values, and signed and unsigned numbers. `level` starts at -1 for the same
// reason as `pid`.
struct Listing {
  Entry main;
  std::vector<Entry> files;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<Entry> extra;
  std::int32_t level = -1;
  bool operator==(const Listing&) const = default;
};

}  // namespace

template <>
struct launcher::json::Schema<Entry> {
  // Error texts use this name, as in "struct Entry: missing field `name`".
  static constexpr std::string_view name = "Entry";
  static auto fields() {
    // The order here is part of the format: a record written as an array is read by position, so
    // ["c",5] sets name and size, and the writer puts out keys in this order. Only `name` must be
    // present.
    return std::tuple{required("name", &Entry::name), field("size", &Entry::size), field("packed", &Entry::packed),
                      field("pid", &Entry::pid)};
  }
};

template <>
struct launcher::json::Schema<Listing> {
  static constexpr std::string_view name = "Listing";
  static auto fields() {
    // `main` is the only required field, so {"main":["m"]} is the shortest kind of valid listing.
    return std::tuple{required("main", &Listing::main), field("files", &Listing::files), field("tags", &Listing::tags),
                      field("note", &Listing::note),    field("extra", &Listing::extra), field("level", &Listing::level)};
  }
};

using launcher::json::read;
using launcher::json::write;

TEST(JsonReader, ReadsEveryFieldKind) {
  auto r = read<Listing>(R"({"main":{"name":"a","size":18446744073709551615,"packed":true,"pid":4294967295},
      "files":[{"name":"b"},["c",5]],"tags":["x","y"],"note":"n","extra":null,"level":-2147483648})");
  ASSERT_TRUE(r) << r.error();
  // The numbers are the largest or smallest of their types. The entry ["c",5] ends early, so
  // `packed` and `pid` keep their initial values.
  Listing want{{"a", 18446744073709551615ull, true, 4294967295u},
               {{"b", 0, false, 7}, {"c", 5, false, 7}},
               {"x", "y"},
               "n",
               std::nullopt,
               std::numeric_limits<std::int32_t>::min()};
  EXPECT_EQ(*r, want);
  // Missing keys keep the members' initial values; optional ones stay absent.
  auto d = read<Listing>(R"({"main":["m"]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, (Listing{{"m", 0, false, 7}, {}, {}, std::nullopt, std::nullopt, -1}));
}

TEST(JsonReader, TellsOfEachElementOfTheOuterListOnceItIsRead) {
  // The elements of each list that is not inside another list are told of in
  // order, each once it is whole: those of "files", then of "tags".
  struct Seen {
    // What the callback saw: the index it was given and how many elements each list held at that
    // moment.
    std::size_t index, files, tags;
    bool operator==(const Seen&) const = default;
  };
  Listing value;
  std::vector<Seen> seen;
  // The callback looks into `value` while it is still being read, so the counts show whether an
  // element is in its list before it is told of.
  std::function<void(std::size_t)> told = [&](std::size_t i) {
    seen.push_back({i, value.files.size(), value.tags.size()});
  };
  std::string error;
  ASSERT_TRUE(launcher::json::read_value(R"({"main":{"name":"m"},"files":[{"name":"a"},["b",2],{"name":"c"}],
      "tags":["x"],"level":3})", launcher::json::type_of<Listing>(), &value, &error, told))
      << error;
  // The index starts again at 0 for "tags", while the three files stay counted: {0, 3, 1}. On the
  // third file it is {2, 3, 0}, as "tags" has not been read yet.
  EXPECT_EQ(seen, (std::vector<Seen>{{0, 1, 0}, {1, 2, 0}, {2, 3, 0}, {0, 3, 1}}));
  EXPECT_EQ(value.files[1], (Entry{"b", 2, false, 7}));

  // A text refused after some elements: those were told of, the read fails.
  Listing broken;
  std::size_t count = 0;
  std::function<void(std::size_t)> counted = [&](std::size_t) { ++count; };
  EXPECT_FALSE(launcher::json::read_value(R"({"main":{"name":"m"},"files":[{"name":"a"},{"size":1}]})",
                                          launcher::json::type_of<Listing>(), &broken, &error, counted));
  // The second entry lacks its required name, so only the first was told of. A caller that acts on
  // elements as they come must allow for the read failing later.
  EXPECT_EQ(count, 1u);

  // A list as the value itself is an outer list; the lists inside it are not.
  std::vector<std::vector<std::string>> names;
  count = 0;
  ASSERT_TRUE(launcher::json::read_value(R"([["x","y"],[],["z"]])",
                                         launcher::json::type_of<std::vector<std::vector<std::string>>>(), &names,
                                         &error, counted));
  // Three inner lists make three calls; if their own strings counted too, there would be six.
  EXPECT_EQ(count, 3u);
}

TEST(JsonReader, WritesCompactlyInFieldOrder) {
  Listing v{{"a\"\n", 1, true, 2}, {{"b", 0, false, 7}}, {"t"}, std::nullopt, Entry{"e", 3, false, 4}, -5};
  auto text = write(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"main":{"name":"a\"\n","size":1,"packed":true,"pid":2},"files":[{"name":"b","size":0,"packed":false,"pid":7}],)"
            R"("tags":["t"],"note":null,"extra":{"name":"e","size":3,"packed":false,"pid":4},"level":-5})");
  // Reading the text back gives an equal record, which also shows that null stands for an absent
  // optional value.
  EXPECT_EQ(read<Listing>(*text).value(), v);
  // A lone 0xff byte is not valid UTF-8, so there is no JSON text for it: write() fails, and
  // to_value() gives null.
  EXPECT_FALSE(write(Entry{"\xff"}));
  EXPECT_TRUE(launcher::json::to_value(Entry{"\xff"}).is_null());
  auto obj = launcher::json::to_value(Entry{"n", 1, true, 2});
  EXPECT_EQ(obj.dump(), R"({"name":"n","packed":true,"pid":2,"size":1})");  // object keys in byte order
}

// The expected texts also fix how an error tells its place, from the outer record inwards by field
// name or element index. Byte positions count from 0: {"main":["a"]} takes up bytes 0 to 13, so a
// NUL right after it is at byte 14.
TEST(JsonReader, RefusesWhatBreaksTheRules) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // a part of the expected error text
  } cases[] = {
      {"duplicate field", R"({"main":{"name":"a","name":"b"}})", "struct Listing, field `main`: struct Entry, field `name`: duplicate field"},
      {"duplicate unknown key", R"({"main":["a"],"zz":1,"zz":2})", "struct Listing: duplicate key"},
      {"missing required", R"({"main":{"size":1}})", "struct Entry: missing field `name`"},
      {"fraction", R"({"main":["a",1.0]})", "element 1 (`size`): expected an unsigned 64-bit integer, found a number with a fraction"},
      {"exponent", R"({"main":["a"],"level":1e2})", "field `level`: expected a signed 32-bit integer"},
      {"beyond 32 bits", R"({"main":["a"],"level":2147483648})", "found an integer out of its range"},
      {"below 32 bits", R"({"main":["a"],"level":-2147483649})", "found an integer out of its range"},
      {"negative unsigned", R"({"main":["a",-1]})", "found an integer out of its range"},
      {"beyond 64 bits", R"({"main":["a",18446744073709551616]})", "expected an unsigned 64-bit integer"},
      {"text for number", R"({"main":["a","1"]})", "found a string"},
      {"number for text", R"({"main":[1]})", "element 0 (`name`): expected a string, found an integer"},
      {"null for text", R"({"main":[null]})", "expected a string, found null"},
      {"null for list", R"({"main":["a"],"tags":null})", "field `tags`: expected a list of a string, found null"},
      {"null in text list", R"({"main":["a"],"tags":[null]})", "list element 0: expected a string, found null"},
      {"boolean as number", R"({"main":["a",0,1]})", "expected a boolean, found an integer"},
      {"short array without required", R"({"main":[]})", "struct Entry with 4 elements: the array ends after 0 element(s)"},
      {"long array", R"({"main":["a",1,true,2,3]})", "struct Entry with 4 elements: the array has more elements"},
      {"object for list", R"({"main":["a"],"files":{}})", "expected a list of struct Entry, found an object"},
      {"trailing data", R"({"main":["a"]} x)", "trailing characters after the value at byte"},
      {"second value", R"({"main":["a"]}{})", "trailing characters"},
      {"NUL after the value", std::string(R"({"main":["a"]})") + '\0' + "garbage", "trailing characters after the value at byte 14"},
      {"NUL in the white space after", std::string(R"({"main":["a"]} )") + '\0', "trailing characters after the value at byte 15"},
      {"NUL inside the value", std::string(R"({"main":["a")") + '\0' + "]}", "malformed JSON at byte"},
      {"byte-order mark", "\xEF\xBB\xBF{\"main\":[\"a\"]}", "byte-order mark"},
      {"empty", "", "unexpected end of the text"},
      {"cut short", R"({"main":["a")", "unexpected end of the text"},
      {"not JSON", R"({main:1})", "malformed JSON at byte"},
      {"number overflow", R"({"main":["a"],"w":1e400})", "malformed JSON"},
      {"not UTF-8", "{\"main\":[\"\xff\"]}", "malformed JSON"},
      {"top-level text", R"("a")", "expected struct Listing, found a string"},
  };
  for (const auto& c : cases) {
    auto r = read<Listing>(c.text);
    ASSERT_FALSE(r) << c.label;
    // Only a part of the text is compared, so a case can name the detail it is about and leave out
    // the path around it.
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.label << ": " << r.error();
  }
}

TEST(JsonReader, SkipsUnknownKeysWithAnyValue) {
  // Repeated keys are accepted inside a skipped value, like the two "a" here, though the record
  // itself refuses any key of its own that comes twice.
  auto r = read<Entry>(R"({"x":{"deep":[1,{"a":null,"a":2.5}],"s":"t"},"name":"n","y":[[[]]],"z":null,"w":-1.5e-3})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "n");
}

// Values from outside: any JSON, but nested no deeper than the limit; brackets
// inside strings (escaped quotes included) do not count.
TEST(JsonValue, RefusesNestingBeyondTheLimit) {
  // nested(2, '[', ']') gives "[[]]".
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // What counts is how many brackets are open at once, not how many there are: the third text goes
  // down to 512, comes back to 1 and then opens an object at level 2. Arrays and objects share the
  // count, so 300 of each make 600. Texts with a NUL are given their length, or they would end at
  // it.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(512, '[', ']'), true},
      {nested(513, '[', ']'), false},
      {"[" + std::string(511, '[') + std::string(511, ']') + ",{\"a\":1}]", true},
      {std::string(300, '[') + std::string(300, '{') , false},   // too deep before it ends
      {R"({"a":"[[[[\"[[[[","b":[1,2.5,"x"]})", true},
      {"{\"cmd\":\"x\",\"args\":" + nested(100000, '[', ']') + "}", false},
      {"[1,]", false},
      {std::string("9\0garbage", 9), false},
      {std::string("{\"a\":1}\0", 8), false},
      {std::string("\"a\0b\"", 5), false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Some of the texts have 200000 brackets, so only their start goes into the trace.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto value = launcher::json::parse_value(c.text, 512);
    EXPECT_EQ(value.has_value(), c.accepted);
  }
  // The escaped backslash does not escape the quote after it, so the first string ends there and
  // the brackets in the second are text.
  EXPECT_TRUE(launcher::json::nesting_within(R"(["\\", "]]]]"])", 1));
  // The second bracket already passes the limit, whether or not it is ever closed.
  EXPECT_FALSE(launcher::json::nesting_within("[[", 1));
}

TEST(JsonDocument, KeepsRepeatedKeysAndRefusesWhatIsNoJson) {
  using launcher::json::parse_node;
  auto node = parse_node(R"({"z": 0, "a": 1, "a": [true, null], "b": {"y": "d", "c": 2}})");
  ASSERT_TRUE(node.has_value()) << node.error();
  // Four members for three different keys: both "a" entries are kept, next to each other as in the
  // text.
  ASSERT_EQ(node->members.size(), 4u);
  EXPECT_EQ(node->members[1].first, "a");
  EXPECT_EQ(node->members[2].first, "a");
  // As JSON the keys stay in document order; a repeated key keeps its first place and its last value.
  EXPECT_EQ(node->to_json().dump(), R"({"z":0,"a":[true,null],"b":{"y":"d","c":2}})");

  // The last two texts are built with a length so that the NUL is part of them; without it they
  // would be the valid "{}" and "9".
  for (const std::string& text : std::vector<std::string>{"", "{", "not json", "{} {}", "[1,]", "\"\xff\"",
                                                          std::string("{}\0garbage", 9), std::string("9\0", 2)}) {
    EXPECT_FALSE(parse_node(text).has_value()) << text;
  }
  // Unlike a record, a document may begin with a byte-order mark.
  EXPECT_TRUE(parse_node("\xEF\xBB\xBF{\"a\": 1}").has_value());
  // Nesting beyond the limit is refused before anything deep is built.
  EXPECT_FALSE(parse_node(std::string(100000, '[') + std::string(100000, ']')).has_value());
  // A depth of 100 is still accepted, so the limit must not be set below that.
  EXPECT_TRUE(parse_node(std::string(100, '[') + std::string(100, ']')).has_value());
}
