/*
 * Turns a launch address into one of three outcomes: data for a running game, a list that waits
 * for sign-in, or a game start. uri_launch_task finds the window and handle_uri_launch parses the
 * address, then tries these in that order. The waiting list is written by pending_entries in the
 * form that plan_pending_launch reads back.
 */
#include "app/launcher/uri.hpp"

#include "app/context.hpp"
#include "app/launcher/launch.hpp"
#include "app/launcher/pipes.hpp"
#include "app/window.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/pipe.hpp"

#include <nlohmann/json.hpp>

namespace launcher {
namespace {

constexpr std::string_view kTarget = "launcher_lib::launcher";

// The compact JSON array of the texts; "" when one of them cannot be written.
std::string json_array(const std::vector<std::string>& texts) {
  // Writing throws when a text is not valid UTF-8. Line breaks inside a text are escaped, so the
  // array stays on the single line that the data pipe message needs; no texts give "[]".
  try {
    return nlohmann::json(texts).dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace

std::optional<std::uint32_t> parse_game_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the value stays below 2^32 before the next multiplication and
    // cannot overflow 64 bits. 4294967295 passes and 4294967296 is refused, while leading zeros
    // are harmless: "007" gives 7.
    if (value > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Outcome<UriLaunchRequest> parse_launch_uri(std::string_view uri) {
  if (!uri.starts_with(kUriScheme)) return fail(ErrorKind::Other, "无效的 URI 格式");
  auto rest = uri.substr(kUriScheme.size());
  std::string_view path = rest;
  std::optional<std::string_view> query;
  // The query is split off first, so a slash in an argument cannot disturb the path.
  // "launchgame/7/x?a&&b=1" after the scheme gives id 7 and the arguments a and b=1.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  auto slash = path.find('/');
  if (slash == std::string_view::npos || path.substr(0, slash) != "launchgame")
    return fail(ErrorKind::Other, "URI 路径格式错误，应为: velkorgame://launchgame/<游戏ID>");
  auto id_part = path.substr(slash + 1);
  id_part = id_part.substr(0, id_part.find('/'));   // further pieces are ignored
  auto id = parse_game_id(id_part);
  if (!id) return fail(ErrorKind::Other, "无效的游戏ID格式: " + std::string(id_part));

  UriLaunchRequest request{*id, {}};
  log::info(kTarget, "从 URI 解析到游戏ID: {}", request.game_id);
  if (query) {
    std::size_t start = 0;
    for (;;) {
      auto amp = query->find('&', start);
      // Pieces are copied as they stand, with no percent-decoding. The last piece has no "&" after
      // it and runs to the end, which also ends the loop.
      auto piece = query->substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (!piece.empty()) {
        request.ext_args.emplace_back(piece);
        log::info(kTarget, "URI 参数: {}", text::escape_controls(piece));
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  return request;
}

std::vector<std::string> pending_entries(const UriLaunchRequest& request) {
  std::vector<std::string> entries;
  entries.reserve(request.ext_args.size() + 1);
  entries.push_back("game_id=" + std::to_string(request.game_id));
  entries.insert(entries.end(), request.ext_args.begin(), request.ext_args.end());
  return entries;
}

rt::Task<Outcome<void>> send_data_to_game(std::string data) {
  log::info(kTarget, "尝试通过命名管道发送数据到游戏: {}", text::escape_controls(data));
  auto folder = game_pipe_folder();
  if (!folder) co_return fail(ErrorKind::Other, "无法连接到游戏: " + folder.error().text);
  auto connecting = platform::pipe::connect(*folder, std::string(kDataPipeName));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return fail(ErrorKind::Other, "无法连接到游戏: " + connection.error().text);
  // Checked before the write, so launch data is not sent to a pipe served by another user.
  if (!connection->peer_is_same_user()) {
    const auto uid = connection->peer_user_id();
    co_return fail(ErrorKind::Other, "无法连接到游戏: the pipe is served by user id " +
                              (uid ? std::to_string(*uid) : std::string("?")));
  }
  log::info(kTarget, "已连接到游戏命名管道");
  const std::string message = "data:" + data + "\n";
  auto writing = connection->write_all(message);
  auto written = co_await std::move(writing);
  if (!written) {
    log::error(kTarget, "发送数据到游戏失败: {}", written.error().text);
    co_return fail(ErrorKind::Other, "发送数据失败: " + written.error().text);
  }
  log::info(kTarget, "数据已发送到游戏");
  connection->close();
  co_return Outcome<void>{};
}

rt::Task<Outcome<std::string>> handle_uri_launch(shell::Window window, std::string uri) {
  log::info(kTarget, "处理 URI 启动: {}", text::escape_controls(uri));
  auto request = parse_launch_uri(uri);
  if (!request) co_return std::unexpected(request.error());

  // Comes before the sign-in check, so a running game gets the arguments even when no player is
  // signed in.
  if (running_game_count(get_launch_state()) != 0) {
    log::info(kTarget, "游戏已启动，通过 IPC 发送数据");
    // The arguments are only read here and remain in the request, because a failed send falls
    // through to the launch below and needs them again.
    auto sending = send_data_to_game(json_array(request->ext_args));
    auto sent = co_await std::move(sending);
    if (sent) {
      log::info(kTarget, "数据已成功发送到游戏");
      co_return std::string("数据已发送到游戏");
    }
    log::warn(kTarget, "发送数据到游戏失败: {}，将尝试启动新游戏", sent.error().text);
  }
  if (!get_logged_in_user()) {
    (void)window.show();
    (void)window.set_focus();
    // start_pending_launch takes this list after sign-in; the window is brought up first so that
    // the player can sign in.
    set_pending_launch_uris(pending_entries(*request));
    co_return std::string("等待登录后启动");
  }
  co_return co_await launch_game_by_id(std::move(window), request->game_id, std::move(request->ext_args));
}

// Takes the address by value, as the task may outlive its caller. Without a main window the
// address is dropped without a log.
rt::Task<void> uri_launch_task(shell::AppHandle app, std::string uri) {
  auto window = get_main_window(app);
  if (!window) co_return;
  auto result = co_await handle_uri_launch(*window, std::move(uri));
  if (!result) log::error("launcher_lib", "处理 URI 启动失败: {}", text::escape_controls(result.error().text));
}

}  // namespace launcher
