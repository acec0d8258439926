// The game start is not part of the launcher yet: every launch answers an error.
#include "app/launcher/launch.hpp"

#include "app/context.hpp"

namespace launcher {
namespace {
constexpr const char kNotAvailable[] = "游戏启动功能尚未提供";
}  // namespace

rt::Task<std::expected<std::string, std::string>> launch_game(shell::Window, std::string, std::vector<std::string>) {
  co_return std::unexpected(std::string(kNotAvailable));
}

rt::Task<std::expected<std::string, std::string>> launch_game_by_id(shell::Window, std::uint32_t,
                                                                      std::vector<std::string>) {
  co_return std::unexpected(std::string(kNotAvailable));
}

rt::Task<std::expected<std::string, std::string>> launch_default_game(shell::Window window,
                                                                        std::vector<std::string> ext_args) {
  auto name = snapshot_app_context().default_game_name;
  co_return co_await launch_game(std::move(window), std::move(name), std::move(ext_args));
}

}  // namespace launcher
