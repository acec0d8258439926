// Test helpers: a fresh folder below the system's temporary folder (removed at
// the end), whole-file reads and writes, and a capture of the launcher's log.
#pragma once

#include "app/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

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
  std::string all() const {
    std::string out;
    for (auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  TempFolder folder_;
};

}  // namespace testing_support
