// The fake game (tests/fakes/fake_game_main.cpp) for the tests that start it:
// installed as Games/brenthaven/brenthaven.exe below the working folder, told
// what to do by "fake_game.json" beside it, and read back from the lines it
// appends to "runs.jsonl".
#pragma once

#include "support/temp_folder.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

class FakeGame {
 public:
  using Json = nlohmann::json;

  // The game's folder below the working folder.
  static std::filesystem::path folder() { return std::filesystem::current_path() / "Games" / "brenthaven"; }
  static std::filesystem::path executable() { return folder() / "brenthaven.exe"; }

  // Copies the built fake game into place (once; a copy, so that the game
  // finds its folder from its own path) and sets its behaviour.
  static void install(const Json& config = Json::object()) {
    namespace fs = std::filesystem;
    if (!fs::exists(executable())) {
      fs::create_directories(folder());
      fs::copy_file(fs::path(LAUNCHER_BINARY_DIR) / "fake_game", executable());
    }
    ::chmod(executable().c_str(), 0755);
    configure(config);
  }
  static void configure(const Json& config) { write_file(folder() / "fake_game.json", config.dump()); }

  // The records of every run so far, of one event ("start", "data",
  // "restart_sent", ...) or of all of them.
  static std::vector<Json> records(const std::string& event = "") {
    std::vector<Json> out;
    std::istringstream in(read_file(folder() / "runs.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto record = Json::parse(line, nullptr, false);
      if (record.is_discarded()) continue;
      if (event.empty() || record.value("event", "") == event) out.push_back(std::move(record));
    }
    return out;
  }
  static std::vector<Json> starts() { return records("start"); }
  static void clear_records() {
    std::error_code ec;
    std::filesystem::remove(folder() / "runs.jsonl", ec);
  }
};

}  // namespace testing_support
