// The settings the launcher's log starts with.
#include "app/program/lib.hpp"

namespace launcher {

log::Settings log_settings(const std::filesystem::path& folder) {
  log::Settings settings;
  settings.folder = folder;
  settings.file_name = "console";
  settings.max_file_size = 40000;
  settings.level = log::Level::Info;
  settings.to_stdout = true;
  return settings;
}

}  // namespace launcher
