// What the updater's net tests share: the fake game file server and report
// service as the launcher's services for the whole program, the game folder
// below the program's working folder, and the server's list entries as the
// launcher's records.
#pragma once

#include "app/context.hpp"
#include "app/program/start_options.hpp"
#include "app/report.hpp"
#include "app/updater/state.hpp"

#include "game_file_server.hpp"
#include "report_service.hpp"
#include "support/start_options.hpp"
#include "support/temp_folder.hpp"

#include <filesystem>
#include <vector>

namespace testing_support {

struct GameServices {
  fakes::FakeGameFileServer files;
  fakes::FakeReportService reports;
  GameServices() {
    launcher::apply_start_options(options());
    launcher::start_report_task();
  }
  // The program's start options: reports to the fake report service, the
  // patch query to a closed local port, the game files from the fake server,
  // with these download settings. A test that gives others gives these again
  // at its end.
  launcher::StartOptions options(launcher::DownloadSettings download = {}) {
    auto options = start_options();
    options.report_url = [this] { return reports.url(); };
    options.services.patch = "http://127.0.0.1:9/pc_launcher/index.php";
    options.services.game = files.base_url();
    options.download = std::move(download);
    return options;
  }
};

// The services of the program, made (in its working folder) on the first call.
// The folder holds the translations file an installer puts beside the
// launcher: the updater's failures reach the page in its words.
inline GameServices& game_services() {
  static auto* s = [] {
    const auto translations = working_folder().path() / "zh_CN.json";
    if (!std::filesystem::exists(translations)) {
      std::filesystem::copy_file(LAUNCHER_SOURCE_DIR "/install/zh_CN.json", translations);
    }
    return new GameServices();
  }();
  return *s;
}

// The default game's folder below the games folder.
inline std::filesystem::path game_dir() {
  auto context = launcher::snapshot_app_context();
  return std::filesystem::path(context.games_dir) / context.default_game_name;
}

inline launcher::FileInfo file_info_of(const fakes::ListEntry& e) {
  return {e.file_name, e.origin_name, e.md5, e.file_size, e.origin_size, e.flag};
}

inline std::vector<launcher::FileInfo> file_infos_of(const std::vector<fakes::ListEntry>& entries) {
  std::vector<launcher::FileInfo> out;
  for (const auto& e : entries) out.push_back(file_info_of(e));
  return out;
}

}  // namespace testing_support
