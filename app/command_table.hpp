// The rows of the page's command table. A row names a command, says whether
// the router answers it at once or starts it as a task on the run time, lists
// the arguments the router reads for it (in order; the first one missing or
// ill-typed is the answer) and holds its handler. Each part of the launcher
// gives the rows of its own commands from its folder (app/commands.hpp,
// app/login/commands.hpp, app/launcher/commands.hpp, app/updater/commands.hpp);
// the router (app/program/router.hpp) keeps them in one table in the page's order.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace launcher {

enum class ArgKind { Text, Int, Bytes };

struct CommandArg {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
};

// The arguments of one call as the router read them, by their place in the
// row's list, with the command's name and the calling window.
class CommandArgs {
 public:
  using Value = std::variant<std::string, std::int32_t, std::vector<std::uint8_t>>;

  CommandArgs(std::string_view command, shell::Window window, std::vector<Value> values)
      : command_(command), window_(std::move(window)), values_(std::move(values)) {}

  std::string_view command() const { return command_; }
  const shell::Window& window() const { return window_; }
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  std::int32_t integer(std::size_t i) const { return std::get<std::int32_t>(values_.at(i)); }
  const std::vector<std::uint8_t>& bytes(std::size_t i) const {
    return std::get<std::vector<std::uint8_t>>(values_.at(i));
  }

 private:
  std::string_view command_;
  shell::Window window_;
  std::vector<Value> values_;
};

enum class CommandKind {
  AtOnce,   // answered before the router returns
  Task,     // the whole call moves into a task, which reads the arguments and answers
};

// A handler answers the value the page's promise resolves with, or the
// rejection's text.
using AtOnceHandler = Outcome<shell::Json> (*)(const CommandArgs& args);
using TaskHandler = rt::Task<Outcome<shell::Json>> (*)(CommandArgs args);
// A handler of a command answered at once that sends the answer itself before
// it returns: its answer can then take its place among the events that are sent
// under a lock it holds while it answers.
using AnsweringHandler = void (*)(const CommandArgs& args, const shell::Responder& responder);

struct CommandRow {
  std::string_view name;
  CommandKind kind = CommandKind::AtOnce;
  std::vector<CommandArg> args;
  std::variant<AtOnceHandler, TaskHandler, AnsweringHandler> handler;
};

inline CommandRow at_once(std::string_view name, std::vector<CommandArg> args, AtOnceHandler handler) {
  return {name, CommandKind::AtOnce, std::move(args), handler};
}
inline CommandRow at_once_answering(std::string_view name, std::vector<CommandArg> args, AnsweringHandler handler) {
  return {name, CommandKind::AtOnce, std::move(args), handler};
}
inline CommandRow task(std::string_view name, std::vector<CommandArg> args, TaskHandler handler) {
  return {name, CommandKind::Task, std::move(args), handler};
}

}  // namespace launcher
