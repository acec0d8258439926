// The game start is not part of the launcher yet: every launch answers an error.
#include "app/launcher/launch.hpp"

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

}  // namespace launcher
