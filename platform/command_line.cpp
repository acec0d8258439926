/*
 * Builds one command-line text that Windows argument splitting turns back into the original
 * vector. The program goes first in quotes, then a blank and the encoded form of one argument
 * after another, in the vector's order.
 */
#include "platform/command_line.hpp"

namespace platform {
namespace {

void append_argument(std::string& out, std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The run itself is already in the output, so a\" gains two more backslashes and leaves as
      // a\\\".
      out.append(backslashes + 1, '\\');   // the run of backslashes doubled, then one for the quote
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    out.append(backslashes, '\\');           // before the closing quote
    out.push_back('"');
  }
}

}  // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string out = "\"";
  out += program;
  out += '"';
  for (const auto& arg : args) {
    out.push_back(' ');
    append_argument(out, arg);
  }
  return out;
}

}  // namespace platform
