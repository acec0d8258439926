/*
 * Reads where the running executable lies from the kernel's link, and spawns an installer directly
 * or through a runner taken from the environment; system failures come back as error values.
 */
#include "platform/self_update.hpp"

#include "platform/process.hpp"

#include <cstdlib>
#include <system_error>

namespace platform {

launcher::Outcome<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return launcher::fail(launcher::ErrorKind::Other, ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return path;
}

launcher::Outcome<void> start_installer(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions options;
  // This applies to the runner as well, so a runner given by its bare name is also found through
  // PATH.
  options.search_path = true;
  const char* runner = std::getenv(kInstallerRunnerVariable);
  launcher::Outcome<Process> started;
  if (runner && *runner) {
    std::vector<std::string> runner_args{program};
    runner_args.insert(runner_args.end(), args.begin(), args.end());
    started = spawn(runner, runner_args, options);
  } else {
    started = spawn(program, args, options);
  }
  if (!started) return std::unexpected(started.error());
  // The handle goes without a wait: the installer runs on by itself.
  return {};
}

}  // namespace platform
