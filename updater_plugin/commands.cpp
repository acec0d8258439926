/*
 * Connects the page's commands to the check, the download and the installation. The handler looks
 * the name up in a table and spawns the matching coroutine, which owns the call and answers
 * through its responder. State passes between commands as resource ids in the window: a check
 * stores an Update, a download takes that id and stores a VerifiedPackage, and an install needs
 * both. Downloading and installing in one command skips the second id and hands the package
 * straight over.
 */
#include "updater_plugin/commands.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/self_update.hpp"
#include "updater_plugin/check.hpp"
#include "updater_plugin/download.hpp"
#include "updater_plugin/install.hpp"
#include "updater_plugin/lib.hpp"

#include <array>
#include <limits>

namespace updater_plugin {
namespace {

namespace rt = launcher::rt;
using shell::Json;

// The shell's form of an argument error.
std::string arg_error(const shell::Invoke& call, std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(reason);
}

// The outer result carries an argument error, the inner optional a missing argument. A
// non-negative integer stored as signed is accepted as well; -1 and 1.5 are refused.
Outcome<std::optional<std::uint64_t>> optional_u64(const shell::Invoke& call, std::string_view key) {
  auto v = shell::arg_optional(call, key);
  if (!v) return std::optional<std::uint64_t>();
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  return fail(ErrorKind::Other, arg_error(call, key, "expected an unsigned 64-bit integer"));
}

Outcome<std::optional<std::string>> optional_text(const shell::Invoke& call, std::string_view key) {
  auto v = shell::arg_optional(call, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return fail(ErrorKind::Other, arg_error(call, key, "expected a text"));
  return std::optional<std::string>(v->get<std::string>());
}

// A missing list stays apart from an empty one. What header_pairs objects to becomes the reason
// inside the argument error.
Outcome<std::optional<std::vector<std::pair<std::string, std::string>>>> optional_headers(const shell::Invoke& call) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto v = shell::arg_optional(call, "headers");
  if (!v) return std::optional<Pairs>();
  auto pairs = header_pairs(*v);
  if (!pairs) return fail(ErrorKind::Other, arg_error(call, "headers", pairs.error().text));
  return std::optional<Pairs>(std::move(*pairs));
}

Outcome<std::uint32_t> resource_id(const shell::Invoke& call, std::string_view key) {
  auto v = shell::arg_json(call, key);
  if (!v) return std::unexpected(v.error());
  // The range is tested before the cast, which would otherwise wrap: 4294967295 is accepted, while
  // 4294967296 is refused instead of becoming id 0.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
      v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return fail(ErrorKind::Other, arg_error(call, key, "expected a resource id (an unsigned 32-bit integer)"));
}

Outcome<CheckArgs> check_args(const shell::Invoke& call) {
  CheckArgs args;
  auto headers = optional_headers(call);
  if (!headers) return std::unexpected(headers.error());
  // The first star reaches the inner optional, the second the list; a missing argument leaves the
  // default empty list.
  if (*headers) args.headers = std::move(**headers);
  auto timeout = optional_u64(call, "timeout");
  if (!timeout) return std::unexpected(timeout.error());
  args.timeout_ms = *timeout;
  auto proxy = optional_text(call, "proxy");
  if (!proxy) return std::unexpected(proxy.error());
  args.proxy = *proxy;
  auto target = optional_text(call, "target");
  if (!target) return std::unexpected(target.error());
  args.target = *target;
  if (auto v = shell::arg_optional(call, "allowDowngrades")) {
    if (!v->is_boolean()) return fail(ErrorKind::Other, arg_error(call, "allowDowngrades", "expected a boolean"));
    args.allow_downgrades = v->get<bool>();
  }
  return args;
}

// What download and download_and_install read: the update, its channel and
// the download's own arguments.
struct DownloadCall {
  // Shared ownership keeps the update alive for the whole download, even if the window lets go of
  // its resource meanwhile.
  std::shared_ptr<Update> update;
  shell::Channel channel;
  DownloadArgs args;
};

// The arguments are read first and the id is looked up last, so a mistyped argument is reported
// before an unknown resource.
Outcome<DownloadCall> download_call(const shell::Invoke& call) {
  DownloadCall out;
  auto rid = resource_id(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto channel = shell::arg_channel(call, "onEvent");
  if (!channel) return std::unexpected(channel.error());
  out.channel = *channel;
  auto headers = optional_headers(call);
  if (!headers) return std::unexpected(headers.error());
  out.args.headers = std::move(*headers);
  auto timeout = optional_u64(call, "timeout");
  if (!timeout) return std::unexpected(timeout.error());
  out.args.timeout_ms = *timeout;
  // The window is asked for its resources only while it is valid; an invalid window and an unknown
  // id end in the same message.
  out.update = call.window.valid() ? call.window.resources().get<Update>(*rid) : nullptr;
  if (!out.update) return fail(ErrorKind::Other, invalid_resource_text(*rid));
  return out;
}

void reject(const shell::Invoke& call, const Error& error) { call.responder.reject(error.text); }

// An empty result means that the call has already been rejected, so the caller must return without
// answering again.
std::optional<UpdaterState> state_or_reject(const shell::Invoke& call) {
  auto state = updater_state();
  if (!state) call.responder.reject("the updater plug-in has not been initialised");
  return state;
}

// g++ 12 mistakes the run time's frame allocator for a mismatched delete in
// these coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Task<void> check_command(shell::Invoke call) {
  auto args = check_args(call);
  if (!args) co_return call.responder.reject(args.error().text);
  auto state = state_or_reject(call);
  if (!state) co_return;
  const auto& app = call.app().config();
  // A failure to find the executable is not handled here; it travels inside the struct and
  // prepare_check returns it as its error.
  RunningLauncher running{app.product_name, app.version, shell::process_args(), platform::current_executable()};
  auto settings = prepare_check(*state, *args, running);
  if (!settings) co_return reject(call, settings.error());

  auto job = check_for_launcher_update(std::move(*settings));
  auto found = co_await std::move(job);
  if (!found) co_return reject(call, found.error());
  // Null tells the page that there is no update, as opposed to a rejected call.
  if (!*found) co_return call.responder.resolve(nullptr);
  auto update = std::make_shared<Update>(std::move(**found));
  std::optional<std::string> date;
  if (update->date) {
    auto text = format_rfc3339(*update->date);
    // The date is formatted before the update is stored, so a date that cannot be written rejects
    // the call without leaving a resource behind.
    if (!text) co_return reject(call, Error{ErrorKind::Other, std::string(kDateFormat)});
    date = std::move(*text);
  }
  // The id must exist before the answer is built, since the page passes it back to download and
  // install.
  const std::uint32_t rid = call.window.resources().add(update);
  call.responder.resolve_ordered(update_metadata(*update, rid, date));
}

// Downloads and checks the package of a download call.
rt::Task<Outcome<std::shared_ptr<VerifiedPackage>>> fetch(const DownloadCall& d) {
  // The call's own headers and timeout are applied to the update used for this download. The
  // parameter is a reference, which holds because both callers keep the DownloadCall in their own
  // frame until this task is done.
  auto update = with_download_args(*d.update, d.args);
  if (!update) co_return std::unexpected(update.error());
  shell::Channel channel = d.channel;
  // The callback keeps its own copy of the channel. The result of a send is dropped, so an
  // undelivered progress message does not stop the download.
  auto job = download_package(std::move(*update), [channel](const Json& message) { (void)channel.send(message); });
  co_return co_await std::move(job);
}

// Hands the package over; comes back only when the hand-off failed, which
// rejects the call.
rt::Task<void> hand_off(const shell::Invoke& call, std::shared_ptr<Update> update,
                        std::shared_ptr<VerifiedPackage> package) {
  // The installation runs as a blocking job, so it does not hold up the coroutines. The lambda
  // copies both shared pointers, which keeps the update and the package alive until it is done.
  auto job = rt::run_blocking([update, package] { return install_update_package(*update, *package); });
  auto handed = co_await std::move(job);
  if (!handed) reject(call, handed.error());
}

rt::Task<void> download_command(shell::Invoke call) {
  auto d = download_call(call);
  if (!d) co_return call.responder.reject(d.error().text);
  auto job = fetch(*d);
  auto package = co_await std::move(job);
  if (!package) co_return reject(call, package.error());
  // The page gets only the resource id; the package itself stays with the window until install
  // asks for it.
  call.responder.resolve(call.window.resources().add(std::move(*package)));
}

rt::Task<void> install_command(shell::Invoke call) {
  auto update_rid = resource_id(call, "updateRid");
  if (!update_rid) co_return call.responder.reject(update_rid.error().text);
  auto bytes_rid = resource_id(call, "bytesRid");
  if (!bytes_rid) co_return call.responder.reject(bytes_rid.error().text);
  auto update = call.window.valid() ? call.window.resources().get<Update>(*update_rid) : nullptr;
  if (!update) co_return call.responder.reject(invalid_resource_text(*update_rid));
  // The window needs no second test, because an invalid one gave a null update and has already
  // been answered above.
  auto package = call.window.resources().get<VerifiedPackage>(*bytes_rid);
  if (!package) co_return call.responder.reject(invalid_resource_text(*bytes_rid));
  auto job = hand_off(call, update, package);
  co_await std::move(job);
}

rt::Task<void> download_and_install_command(shell::Invoke call) {
  auto d = download_call(call);
  if (!d) co_return call.responder.reject(d.error().text);
  auto fetched = fetch(*d);
  auto package = co_await std::move(fetched);
  if (!package) co_return reject(call, package.error());
  // The installation gets the stored update, not the one fetch made with the download's arguments.
  // The package never becomes a resource.
  auto job = hand_off(call, d->update, *package);
  co_await std::move(job);
}

#pragma GCC diagnostic pop

using Body = rt::Task<void> (*)(shell::Invoke);
constexpr std::array<std::pair<std::string_view, Body>, 4> kCommands{{
    {"check", check_command},
    {"download", download_command},
    {"install", install_command},
    {"download_and_install", download_and_install_command},
}};

}  // namespace

bool updater_invoke_handler(shell::Invoke& call) {
  for (const auto& [name, body] : kCommands) {
    if (call.command != name) continue;
    // The call is moved only after a name has matched, so on false the caller still has it whole.
    // The spawned task runs on by itself, and true says only that it was started, not that it
    // succeeded.
    rt::spawn(body(std::move(call)));
    return true;
  }
  return false;
}

}  // namespace updater_plugin
