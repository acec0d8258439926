#include "app/launcher/pipes.hpp"

#include "app/app_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace launcher {

std::expected<std::filesystem::path, std::string> game_pipe_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = runtime && runtime[0] == '/'
                                     ? std::filesystem::path(runtime) / std::string(kIdentifier)
                                     : std::filesystem::path("/tmp") / (std::string(kIdentifier) + "-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + folder.string() + ": " + std::strerror(errno));
  return folder;
}

}  // namespace launcher
