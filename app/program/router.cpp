// The page's own commands: the table, the look-up by name, the reading of the
// arguments and the answers; and the rows of the window's commands.
#include "app/program/router.hpp"

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/launcher/commands.hpp"
#include "app/login/commands.hpp"
#include "app/program/window_events.hpp"
#include "app/report.hpp"
#include "app/updater/commands.hpp"
#include "app/window.hpp"

namespace launcher {
namespace {

using shell::Json;

// ---- the window's rows -------------------------------------------------------------

Outcome<shell::Json> set_launcher_title(const CommandArgs& args) {
  auto app = get_app_handle();
  // A missing handle or window resolves with null like a success, and a failed set_title is only
  // logged, so this handler never rejects the page's call.
  if (!app) return Json(nullptr);
  auto window = get_main_window(*app);
  if (!window) return Json(nullptr);
  auto done = window->set_title(args.text(0));
  if (!done) log_and_report("launcher_lib::window", "fail to set launcher title " + done.error().text + " ");
  return Json(nullptr);
}

rt::Task<Outcome<shell::Json>> confirm_close(CommandArgs) { co_return co_await close_after_confirmation(); }

std::vector<CommandRow> window_command_rows() {
  return {
      at_once("set_launcher_title", {{"title"}}, set_launcher_title),
      // Stops the games and ends the launcher.
      task("confirm_close_window", {}, confirm_close),
  };
}

// ---- the table -----------------------------------------------------------------------

std::vector<CommandRow> build_table() {
  std::vector<CommandRow> table;
  // The elements of a braced list are const, so `rows` is a copy by value; that copy is what lets
  // the inner loop move its rows out. The order of the parts here is the order in which find_row
  // tests the names.
  for (auto rows : {file_command_rows(), game_launch_command_rows(), sign_in_command_rows(), settings_command_rows(),
                    updater_command_rows(), window_command_rows()}) {
    for (auto& row : rows) table.push_back(std::move(row));
  }
  return table;
}

// The first match wins, so of two rows with the same name the later one would never be reached.
// The pointer stays valid for the life of the process because the table is neither changed after
// it is built nor destroyed.
const CommandRow* find_row(std::string_view name) {
  for (const auto& row : command_table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Reads the row's arguments in order; the first one missing or ill-typed is the error.
Outcome<CommandArgs> read_args(const CommandRow& row, const shell::Invoke& call) {
  // Values are stored by position, not by key: the handler's index is the argument's place in the
  // row. For set_launcher_title, "title" is the first entry and is read as args.text(0).
  // Reordering a row's arguments means changing its handler too.
  std::vector<CommandArgs::Value> values;
  for (const auto& arg : row.args) {
    switch (arg.kind) {
      case ArgKind::Text: {
        auto v = shell::arg_text(call, arg.key);
        if (!v) return std::unexpected(v.error());
        values.emplace_back(std::move(*v));
        break;
      }
      case ArgKind::Int: {
        auto v = shell::arg_int(call, arg.key);
        if (!v) return std::unexpected(v.error());
        values.emplace_back(*v);
        break;
      }
      case ArgKind::Bytes: {
        auto v = shell::arg_bytes(call, arg.key);
        if (!v) return std::unexpected(v.error());
        values.emplace_back(std::move(*v));
        break;
      }
    }
  }
  return CommandArgs(row.name, call.window, std::move(values));
}

void answer(const shell::Invoke& call, Outcome<shell::Json> a) {
  if (a) {
    call.responder.resolve(std::move(*a));
  } else {
    call.responder.reject(a.error().text);
  }
}

Outcome<shell::Json> run_at_once(const CommandRow& row, const shell::Invoke& call) {
  auto args = read_args(row, call);
  if (!args) return std::unexpected(args.error());
  return std::get<AtOnceHandler>(row.handler)(*args);
}

// `call` is taken by value so that it lives in the coroutine's frame until the answer is sent,
// after invoke_handler has returned. `row` may be a reference only because it points into the
// table that is never destroyed.
rt::Task<void> command_task(const CommandRow& row, shell::Invoke call) {
  auto args = read_args(row, call);
  if (!args) {
    answer(call, std::unexpected(args.error()));
    co_return;
  }
  auto run = std::get<TaskHandler>(row.handler)(std::move(*args));
  // The answer waits for the handler's task to end; the responder is still at hand because only
  // the arguments were moved into the handler, not the call.
  auto a = co_await std::move(run);
  answer(call, std::move(a));
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  // Never destroyed: tasks may still run while the process exits.
  static const auto* table = new std::vector<CommandRow>(build_table());
  return *table;
}

const std::vector<std::string_view>& page_command_names() {
  // Built once on first use and, like the table, never destroyed. It goes through command_table(),
  // so the table is complete before the names are collected.
  static const auto* names = [] {
    auto* out = new std::vector<std::string_view>();
    for (const auto& row : command_table()) out->push_back(row.name);
    return out;
  }();
  return *names;
}

bool invoke_handler(shell::Invoke& call) {
  const CommandRow* row = find_row(call.command);
  if (!row) return false;
  if (row->kind == CommandKind::Task) {
    // The call is moved away here, so nothing after this line may use it. The look-up by
    // call.command has already been done, and `row` does not point into the call.
    rt::spawn(command_task(*row, std::move(call)));
    return true;
  }
  // This kind of handler gets the responder and answers through it itself, so answer() is called
  // here only when reading the arguments fails.
  if (const auto* answering = std::get_if<AnsweringHandler>(&row->handler)) {
    auto args = read_args(*row, call);
    if (!args) {
      answer(call, std::unexpected(args.error()));
    } else {
      (*answering)(*args, call.responder);
    }
    return true;
  }
  // What remains must hold an AtOnceHandler: std::get in run_at_once throws on any other
  // alternative, just as command_task needs a TaskHandler in a row of kind Task.
  answer(call, run_at_once(*row, call));
  return true;
}

}  // namespace launcher
