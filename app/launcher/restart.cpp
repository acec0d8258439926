/*
 * Serves the restart pipe and carries out restarts. The server loop accepts a connection and
 * awaits its handler, which reads one message, decodes and parses it, and awaits the matching
 * restart; the next client is accepted only after that. The restarts share the running-games table
 * with the game watchers: they take entries out and signal them, and the watchers end the
 * processes. The restarts refuse to act before sign-in, and they check this before they stop
 * anything.
 */
#include "app/launcher/restart.hpp"

#include "app/context.hpp"
#include "app/launcher/launch.hpp"
#include "app/launcher/pipes.hpp"
#include "app/launcher/running.hpp"
#include "app/launcher/uri.hpp"
#include "app/window.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <chrono>

namespace launcher {
namespace {

constexpr std::string_view kTarget = "launcher_lib::launcher";
constexpr std::string_view kPrefix = "restart:";
constexpr std::size_t kMaxMessage = 1024;
// Gives a signalled watcher time to end its game before the next start; it is a fixed pause, not a
// wait for the process to end.
constexpr std::chrono::milliseconds kStopPause{500};
constexpr std::chrono::seconds kRetryPause{1};
// How long a connected client has to send its message; the server serves one
// client at a time, so a silent one must not hold the next ones back.
constexpr std::chrono::seconds kReadLimit{3};
constexpr char kNotSignedIn[] = "未登录或注册,无法重启应用";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Trimming matters because the number parser accepts no white space: a message sent with a closing
// line break, such as "restart:42\n", would otherwise be malformed.
std::string decode_restart_message(std::string_view bytes) {
  const std::string text = text::lossy_utf8(bytes);
  std::string_view view(text);
  while (!view.empty() && is_space(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_space(view.back())) view.remove_suffix(1);
  return std::string(view);
}

// Tells the two forms apart by a colon after the prefix. "restart:42" has none and gives AfterExit
// with game 42; "restart:1234:7:x" gives WithPid with pid 1234 and game 7. A text without the
// prefix yields the default request, which is Ignored.
RestartRequest read_restart_message(std::string_view message) {
  using Kind = RestartRequest::Kind;
  auto malformed = [](std::string_view what, std::string_view piece) {
    return RestartRequest{Kind::Malformed, 0, 0, std::string(what) + std::string(piece)};
  };
  if (!message.starts_with(kPrefix)) return {};
  const std::string_view rest = message.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) {
    // "restart:" alone is reported with the whole message, since there is no piece to quote.
    if (rest.empty()) return malformed("无效的重启消息格式: ", message);
    auto game = parse_game_id(rest);
    if (!game) return malformed("无效的游戏ID格式: ", rest);
    return {Kind::AfterExit, 0, *game, {}};
  }
  const std::string_view pid_piece = rest.substr(0, colon);
  std::string_view game_piece = rest.substr(colon + 1);
  game_piece = game_piece.substr(0, game_piece.find(':'));   // pieces after a second colon are ignored
  // The process id goes through the game id parser, as both are unsigned 32-bit decimals. An empty
  // piece fails there, so "restart::7" and "restart:12:" are both malformed.
  auto pid = parse_game_id(pid_piece);
  if (!pid) return malformed("无效的进程ID格式: ", pid_piece);
  auto game = parse_game_id(game_piece);
  if (!game) return malformed("无效的游戏ID格式: ", game_piece);
  return {Kind::WithPid, *pid, *game, {}};
}

rt::Task<void> run_restart_pipe_server(shell::AppHandle app) {
  for (;;) {
    auto folder = game_pipe_folder();
    // A missing folder is turned into a failed server, so both failures share the log and the
    // retry below. The folder is asked for again on each round.
    Outcome<platform::pipe::Server> server =
        folder ? platform::pipe::Server::create(*folder, kRestartPipeName)
               : Outcome<platform::pipe::Server>(std::unexpected(folder.error()));
    if (!server) {
      log::error(kTarget, "创建命名管道失败: {}", server.error().text);
      // Without this pause a lasting failure would make the loop spin and flood the log.
      co_await rt::sleep_for(kRetryPause);
      continue;
    }
    // One client at a time: the next one is taken once this one's message
    // has been acted on.
    for (;;) {
      log::info(kTarget, "命名管道服务器已创建，等待连接...");
      auto accepting = server->accept();
      auto connection = co_await std::move(accepting);
      if (!connection) {
        log::error(kTarget, "命名管道连接失败: {}", connection.error().text);
        break;   // a new server at once
      }
      log::info(kTarget, "收到命名管道连接");
      // Checked before anything is read, so another user's message never reaches the handler. The
      // server itself is kept for the next client.
      if (!connection->peer_is_same_user()) {
        const auto uid = connection->peer_user_id();
        log::warn(kTarget, "拒绝了其他用户的命名管道连接 (uid {})", uid ? std::to_string(*uid) : std::string("?"));
        continue;
      }
      auto handling = handle_restart_connection(std::move(*connection), app);
      co_await std::move(handling);
    }
  }
}

rt::Task<void> handle_restart_connection(platform::pipe::Connection connection, shell::AppHandle app) {
  auto reading = connection.read_once(kMaxMessage);
  auto limited = rt::with_deadline(kReadLimit, std::move(reading));
  // The result has three layers: no value means the time ran out, an error inside means the read
  // failed, and empty bytes mean that the client closed without sending. They must be told apart
  // in this order.
  auto read = co_await std::move(limited);
  if (!read) {
    log::warn(kTarget, "命名管道客户端{}秒内未发送消息，已断开连接", kReadLimit.count());
    connection.close();
    co_return;
  }
  auto& bytes = *read;
  if (!bytes) {
    log::error(kTarget, "读取IPC消息失败: {}", bytes.error().text);
    co_return;
  }
  if (bytes->empty()) {
    log::info(kTarget, "命名管道连接已关闭");
    co_return;
  }
  const std::string message = decode_restart_message(*bytes);
  // The text comes from another process, so it goes through escape_controls before it is logged;
  // parsing uses the unescaped message.
  log::info(kTarget, "收到IPC消息: {}", text::escape_controls(message));

  const RestartRequest request = read_restart_message(message);
  switch (request.kind) {
    case RestartRequest::Kind::Ignored:
      co_return;
    case RestartRequest::Kind::Malformed:
      log::warn(kTarget, "{}", text::escape_controls(request.warning));
      co_return;
    case RestartRequest::Kind::WithPid:
      log::info(kTarget, "收到重启请求，进程ID: {}, 游戏ID: {}", request.pid, request.game_id);
      break;
    case RestartRequest::Kind::AfterExit:
      log::info(kTarget, "收到重启请求（游戏已退出），游戏ID: {}", request.game_id);
      break;
  }
  auto window = get_main_window(app);
  if (!window) co_return;
  Outcome<void> restarted;
  if (request.kind == RestartRequest::Kind::WithPid) {
    // Awaited rather than spawned, so two restart requests never overlap on this server.
    restarted = co_await restart_game_with_pid(*window, request.pid, request.game_id);
  } else {
    restarted = co_await restart_game_after_exit(*window, request.game_id);
  }
  if (!restarted) log::error(kTarget, "重启游戏失败: {}", restarted.error().text);
  connection.close();
}

rt::Task<Outcome<void>> restart_game_with_pid(shell::Window window, std::uint32_t pid,
                                              std::uint32_t game_id) {
  log::info(kTarget, "收到游戏重启请求，进程ID: {}, 游戏ID: {}", pid, game_id);
  // Checked before the table is touched, so a refused restart leaves the running game alone.
  if (!get_logged_in_user()) {
    log::error(kTarget, "{}", kNotSignedIn);
    co_return fail(ErrorKind::Other, std::string(kNotSignedIn));
  }
  bool found = false;
  {
    // The inner block lets go of the table's write access before the pause below. Held across it,
    // the access would block the watcher, which needs the table when its game has ended.
    const LaunchState state = get_launch_state();
    auto table = state.games->write();
    // Extracting the entry both hands over its stop sender and makes the game stop counting as
    // running before the new launch. A pid that is not in the table is no error: the game is
    // started all the same.
    if (auto entry = table->extract(pid)) {
      (void)entry.mapped().stop.send(true);   // its watcher ends the game
      found = true;
    }
  }
  if (found) {
    log::info(kTarget, "关闭了进程ID为 {} 的游戏进程", pid);
    co_await rt::sleep_for(kStopPause);
  } else {
    log::info(kTarget, "未找到进程ID为 {} 的游戏进程，可能已退出", pid);
  }
  auto relaunched = co_await relaunch_game(std::move(window), game_id);
  if (!relaunched) {
    log::error(kTarget, "游戏重启失败: {}", relaunched.error().text);
    co_return std::unexpected(relaunched.error());
  }
  log::info(kTarget, "游戏重启成功");
  co_return Outcome<void>{};
}

// Needs neither a stop nor a pause, because the sender states that the game has already ended.
rt::Task<Outcome<void>> restart_game_after_exit(shell::Window window, std::uint32_t game_id) {
  log::info(kTarget, "收到游戏重启请求（游戏已退出），游戏ID: {}", game_id);
  if (!get_logged_in_user()) {
    log::error(kTarget, "{}", kNotSignedIn);
    co_return fail(ErrorKind::Other, std::string(kNotSignedIn));
  }
  auto relaunched = co_await relaunch_game(std::move(window), game_id);
  if (!relaunched) {
    log::error(kTarget, "游戏启动失败: {}", relaunched.error().text);
    co_return std::unexpected(relaunched.error());
  }
  log::info(kTarget, "游戏启动成功");
  co_return Outcome<void>{};
}

rt::Task<Outcome<std::string>> relaunch_game(shell::Window window, std::uint32_t game_id) {
  auto name = game_name_for_id(game_id);
  co_return co_await launch_game(std::move(window), std::move(name), {});
}

rt::Task<Outcome<std::string>> restart_default_game(shell::Window window) {
  log::info(kTarget, "收到游戏重启请求（默认模式）");
  if (!get_logged_in_user()) {
    log::error(kTarget, "{}", kNotSignedIn);
    co_return fail(ErrorKind::Other, std::string(kNotSignedIn));
  }
  // Empties the table as it signals the games, so they no longer count as running when the default
  // game is launched. With nothing stopped, the launch follows without a pause.
  const std::size_t stopped = stop_running_games(get_launch_state());
  if (stopped > 0) {
    log::info(kTarget, "关闭了 {} 个游戏进程", stopped);
    co_await rt::sleep_for(kStopPause);
  }
  auto launched = co_await launch_app_body(std::move(window));
  if (!launched) {
    log::error(kTarget, "游戏重启失败: {}", launched.error().text);
    co_return std::unexpected(launched.error());
  }
  log::info(kTarget, "游戏重启成功");
  co_return launched;
}

}  // namespace launcher
