// Page calls: the one-answer responder and the argument readers.
#include "shell/common/internal.hpp"

#include <charconv>
#include <limits>

namespace shell {

// ---------------------------------------------------------------------------
// Responder
// ---------------------------------------------------------------------------
struct Responder::State {
  // Guards `reply`, which several copies of a responder may try to take at once. `dropped` needs
  // no lock, as it is set before the state is shared.
  std::mutex mutex;
  std::function<void(bool, OrderedJson)> reply;   // emptied by the one answer
  std::string dropped;

  // Runs when the last copy of the responder goes away. If nobody has answered by then, the call
  // is rejected with `dropped`, so the page is not left waiting. No lock is needed, because no
  // other owner is left.
  ~State() {
    if (!reply) return;
    // An exception that left a destructor would end the process.
    try {
      reply(false, OrderedJson(dropped));
    } catch (...) {
      // An answer that cannot be delivered any more has nobody to tell.
    }
  }

  // Empties `reply` under the lock and returns the old function, so of two racing answers one gets
  // the callback and the other an empty function. The callers run it after the lock is released; a
  // callback may thus call answered() without a deadlock.
  std::function<void(bool, OrderedJson)> take() {
    std::lock_guard lock(mutex);
    return std::exchange(reply, nullptr);
  }
};

Responder::Responder(std::function<void(bool ok, OrderedJson value)> reply)
    : Responder(std::move(reply), "the command was dropped without an answer") {}

Responder::Responder(std::function<void(bool ok, OrderedJson value)> reply, std::string dropped)
    : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
  state_->dropped = std::move(dropped);
}

// A later answer finds `reply` empty and is ignored without an error. The value has the key order
// that Json gave it; use resolve_ordered where the order of insertion matters.
void Responder::resolve(Json value) const {
  if (!state_) return;
  if (auto reply = state_->take()) reply(true, OrderedJson(std::move(value)));
}

void Responder::resolve_ordered(OrderedJson value) const {
  if (!state_) return;
  if (auto reply = state_->take()) reply(true, std::move(value));
}

void Responder::reject(const std::string& error) const {
  if (!state_) return;
  if (auto reply = state_->take()) reply(false, OrderedJson(error));
}

// A responder without state counts as answered, since nothing can be sent through it. The result
// turns true when the callback is taken, which may be before it has finished running.
bool Responder::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->reply;
}

AppHandle Invoke::app() const { return window.app_handle(); }

// ---------------------------------------------------------------------------
// Argument readers
// ---------------------------------------------------------------------------
namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number with a fraction or an exponent";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}

std::string arg_error(const Invoke& call, std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(reason);
}

// The pointer leads into call.args and is valid only while those arguments stay unchanged. A key
// whose value is null is found here; it is up to the reader to refuse it by type.
Outcome<const Json*> find_arg(const Invoke& call, std::string_view key) {
  if (!call.args.is_object())
    return fail(ErrorKind::Other, "invalid arguments for command `" + call.command + "`: expected an object, got " +
                           describe(call.args));
  auto it = call.args.find(key);
  if (it == call.args.end()) return fail(ErrorKind::Other, arg_error(call, key, "the key is missing"));
  return &*it;
}

// A JSON integer (never a float) within [lo, hi].
std::optional<std::int64_t> whole_number(const Json& v, std::int64_t lo, std::int64_t hi) {
  // The library's is_number_integer() is also true for unsigned values, so these come first: read
  // as signed, 2^63 would turn negative. This branch does not compare with `lo`, so `lo` must not
  // be above zero, nor `hi` below it.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

}  // namespace

Outcome<std::string> arg_text(const Invoke& call, std::string_view key) {
  auto v = find_arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return fail(ErrorKind::Other, arg_error(call, key, "expected a text, got " + describe(**v)));
  return (*v)->get<std::string>();
}

Outcome<std::int32_t> arg_int(const Invoke& call, std::string_view key) {
  auto v = find_arg(call, key);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  // The type is tested apart from the range to give a fitting message: 1.0 is stored as a float
  // and fails here, while 3000000000 is an integer and fails below, being above 2147483647.
  if (!j.is_number_integer())
    return fail(ErrorKind::Other, arg_error(call, key, "expected an integer, got " + describe(j)));
  auto n = whole_number(j, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!n) return fail(ErrorKind::Other, arg_error(call, key, "expected an integer within the signed 32-bit range"));
  return static_cast<std::int32_t>(*n);
}

Outcome<std::vector<std::uint8_t>> arg_bytes(const Invoke& call, std::string_view key) {
  auto v = find_arg(call, key);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  if (!j.is_array()) return fail(ErrorKind::Other, arg_error(call, key, "expected a list of bytes, got " + describe(j)));
  std::vector<std::uint8_t> out;
  out.reserve(j.size());
  // Stops at the first bad element and returns no partial list: [0, 255, 256] fails with element 2
  // "out of 0..255", and [0, "a"] with element 1 "a text".
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto n = whole_number(j[i], 0, 255);
    if (!n)
      return fail(ErrorKind::Other, arg_error(call, key, "expected a list of bytes, element " + std::to_string(i) + " is " +
                                                      (j[i].is_number_integer() ? "out of 0..255" : describe(j[i]))));
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

Outcome<bool> arg_bool(const Invoke& call, std::string_view key) {
  auto v = find_arg(call, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return fail(ErrorKind::Other, arg_error(call, key, "expected a boolean, got " + describe(**v)));
  return (*v)->get<bool>();
}

// Accepts a value of whatever type, null included, and returns a copy that does not depend on the
// call.
Outcome<Json> arg_json(const Invoke& call, std::string_view key) {
  auto v = find_arg(call, key);
  if (!v) return std::unexpected(v.error());
  return **v;
}

// A missing key, a null value and arguments that are not an object all give nothing, so a caller
// cannot tell them apart and gets no error text.
std::optional<Json> arg_optional(const Invoke& call, std::string_view key) {
  if (!call.args.is_object()) return std::nullopt;
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  return *it;
}

// Reads a text such as "__CHANNEL__:7" and returns channel 7 of the window that made the call.
Outcome<Channel> arg_channel(const Invoke& call, std::string_view key) {
  auto text = arg_text(call, key);
  if (!text) return std::unexpected(text.error());
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!text->starts_with(prefix)) return fail(ErrorKind::Other, arg_error(call, key, "invalid channel string"));
  std::string_view digits = std::string_view(*text).substr(prefix.size());
  std::uint32_t id = 0;
  // For an unsigned target, from_chars takes neither a sign nor leading blanks, and it reports
  // 4294967296 as out of range. It stops at the first other character, so the end must be compared
  // as well: "7a" would otherwise pass as 7.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return fail(ErrorKind::Other, arg_error(call, key, "invalid channel ID"));
  return Channel(call.window, id);
}

}  // namespace shell
