// The game files updater's plain records: a game version, one entry of a file
// list, a whole list, and the update record that the page sees. They hold no
// process-wide state (that is state.hpp), so that the plain decisions and the
// list's reading can use them alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

struct Version {
  std::int32_t main = 0;
  std::int32_t sub = 0;
  std::int32_t res_version = 0;
  bool operator==(const Version&) const = default;
};

struct FileInfo {
  std::string file_name;
  std::string origin_name;
  std::string md5;
  std::uint64_t file_size = 0;
  std::uint64_t origin_size = 0;
  std::int32_t flag = 0;
  bool operator==(const FileInfo&) const = default;
};

struct ListFile {
  std::vector<FileInfo> files;
};

struct AppUpdateInfo {
  std::uint64_t total_size = 0;
  std::int32_t update_state = 0;
  std::string game;
  Version version;
  // not serialised
  std::string games_dir;
  std::string base_url;
  bool update_requested = false;
};

}  // namespace launcher
