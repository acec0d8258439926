/*
 * Answers a command that cannot run by rejecting its call with a text naming it.
 */
#include "app/command_table.hpp"

namespace launcher {

std::string not_available_text(std::string_view command) { return "命令 " + std::string(command) + " 暂不可用"; }

rt::Task<CommandAnswer> not_available(CommandArgs args) {
  co_return std::unexpected(not_available_text(args.command()));
}

}  // namespace launcher
