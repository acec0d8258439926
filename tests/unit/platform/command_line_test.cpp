// The Windows command line of a game start: the quoting by the rules that the
// C run time splits it with, checked against such a splitter.
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

namespace {

// How the Microsoft C run time splits the arguments after the program's name:
// blanks and tabs separate arguments outside quotes; 2n backslashes before a
// quote give n backslashes and the quote opens or closes; 2n+1 give n and a
// literal quote; other backslashes are literal.
std::vector<std::string> split_arguments(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto blank = [&](std::size_t k) { return k < line.size() && (line[k] == ' ' || line[k] == '\t'); };
  for (;;) {
    while (blank(i)) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || !blank(i))) arg.push_back(line[i++]);
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

TEST(WindowsCommandLine, QuotesOnlyWhereNeededAndSplitsBackToTheArgument) {
  const struct {
    std::string arg;
    const char* line;
  } cases[] = {
      {"plain", R"("C:\G\game.exe" plain)"},
      {"", R"("C:\G\game.exe" "")"},
      {"two words", R"("C:\G\game.exe" "two words")"},
      {"tab\there", "\"C:\\G\\game.exe\" \"tab\there\""},
      {R"({"os":"windows"})", R"("C:\G\game.exe" {\"os\":\"windows\"})"},
      {R"(a\"b)", R"("C:\G\game.exe" a\\\"b)"},
      {R"(C:\path\)", R"("C:\G\game.exe" C:\path\)"},
      {R"(C:\my path\)", R"("C:\G\game.exe" "C:\my path\\")"},
      {R"(x\\ "y")", R"("C:\G\game.exe" "x\\ \"y\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const std::string line = platform::windows_command_line(R"(C:\G\game.exe)", {c.arg});
    EXPECT_EQ(line, c.line);
    const std::string prefix = R"("C:\G\game.exe" )";
    ASSERT_TRUE(line.starts_with(prefix));
    EXPECT_EQ(split_arguments(std::string_view(line).substr(prefix.size())), std::vector<std::string>{c.arg});
  }
}

TEST(WindowsCommandLine, TheLaunchRecordWithBlanksAndEscapesArrivesWhole) {
  const std::string record =
      R"({"login_data":{"account":"a b","alias":"\"q\"","token":"t\\"},"ext_args":["x=1 2","C:\\d\\"],"os":"windows"})";
  const auto line = platform::windows_command_line(R"(W:\Games\\brenthaven\brenthaven.exe)", {record});
  EXPECT_TRUE(line.starts_with(R"("W:\Games\\brenthaven\brenthaven.exe" ")"));
  auto rest = std::string_view(line).substr(line.find("\" ") + 2);
  EXPECT_EQ(split_arguments(rest), std::vector<std::string>{record});
  EXPECT_EQ(platform::windows_command_line("p", {}), "\"p\"");
}
