// A fake installer runner: started as the launcher starts an installer
// through a runner (the installer's path first, then its arguments), it
// records what it got into the file that FAKE_RUNNER_RECORD names, as JSON
// {"args": [...], "installer": {"exists", "size", "md5"}}, written whole
// (a temporary file renamed into place), and ends with exit code 0. With
// FAKE_RUNNER_EXIT it ends with that code instead.
#include "codec.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  nlohmann::json record{{"args", nlohmann::json::array()}};
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    record["installer"] = {{"exists", static_cast<bool>(in)}, {"size", bytes.str().size()}, {"md5", fakes::md5_hex_of(bytes.str())}};
  }
  if (const char* path = std::getenv("FAKE_RUNNER_RECORD")) {
    std::string tmp = std::string(path) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << record.dump();
    }
    std::rename(tmp.c_str(), path);
  }
  if (const char* code = std::getenv("FAKE_RUNNER_EXIT")) return std::atoi(code);
  return 0;
}
