// A capture of the launcher's log for a test: the log started into a
// temporary folder, its lines read back.
#pragma once

#include "base/log.hpp"
#include "support/eventually.hpp"
#include "support/temp_folder.hpp"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Starts the launcher's log into a temporary folder for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    launcher::log::Settings s;
    s.folder = folder_.path();
    s.to_stdout = false;
    s.level = launcher::log::Level::Info;
    if (!launcher::log::start(s)) throw std::runtime_error("log start failed");
  }
  ~LogCapture() { launcher::log::stop(); }

  // The log file ("console.log" in the capture's folder).
  std::filesystem::path log_file() const { return folder_.path() / "console.log"; }

  // Every line written so far.
  std::vector<std::string> lines() const {
    launcher::log::flush();
    std::vector<std::string> out;
    std::istringstream in(read_file(folder_.path() / "console.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The lines that contain `needle`.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits until a line that contains `needle` is written.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    return eventually([&] { return !matching(needle).empty(); }, timeout, std::chrono::milliseconds(10));
  }
  std::string all() const {
    std::string out;
    for (auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  TempFolder folder_;
};

}  // namespace testing_support
