/*
 * Turns parsed JSON nodes into typed values, or into an error text that names the value met.
 * read_fields walks an object or an array and hands each value to its field's reader, which stores
 * it in the caller's variable. It reports only which fields were met, so the caller decides which
 * of them are required. The first error ends the reading, and targets filled before it keep their
 * new values.
 */
#include "updater_plugin/reader.hpp"

#include "platform/url.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace updater_plugin {
namespace {

// Tests for array and object come first, since `scalar` is consulted only for the other nodes.
// Strings go through dump, which quotes and escapes them.
std::string kind_met(const Node& v) {
  if (v.is_array) return "sequence";
  if (v.is_object) return "map";
  const Json& s = v.scalar;
  switch (s.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", s.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", s.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", s.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", s.dump());
    case Json::value_t::string: return fmt::format("string {}", s.dump());
    default: return "value";
  }
}

}  // namespace

std::string invalid_type(const Node& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_met(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

Outcome<bool> read_bool(const Node& v) {
  if (v.is_array || v.is_object || !v.scalar.is_boolean()) return fail(ErrorKind::Other, invalid_type(v, "a boolean"));
  return v.scalar.get<bool>();
}

Outcome<std::string> read_string(const Node& v) {
  if (!v.is_string()) return fail(ErrorKind::Other, invalid_type(v, "a string"));
  return v.text();
}

Outcome<std::optional<std::string>> read_optional_string(const Node& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Outcome<std::vector<std::string>> read_strings(const Node& v) { return read_list(v, read_string); }

// Parsing serves only as a check: the text is returned as written, not in a normalised form.
Outcome<std::string> read_url(const Node& v) {
  if (!v.is_string()) return fail(ErrorKind::Other, invalid_type(v, "a string representing an URL"));
  if (auto url = platform::url::read(v.text()); !url)
    return fail(ErrorKind::Other, fmt::format("invalid value: string {}, expected {}", v.scalar.dump(), url.error().text));
  return v.text();
}

Outcome<std::vector<bool>> read_fields(const Node& value, const std::vector<Field>& fields,
                                          std::string_view expected, std::optional<std::size_t> min_items) {
  std::vector<bool> seen(fields.size(), false);
  if (value.is_object) {
    for (const auto& [key, member] : value.members) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        const auto& keys = fields[f].keys;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        // The keys of one field share one flag, so "version" and "name" in the same object count
        // as a duplicate.
        if (seen[f]) return fail(ErrorKind::Other, fmt::format("duplicate field `{}`", fields[f].name));
        // Being met is what counts: a null taken by an optional reader still marks its field as
        // read.
        seen[f] = true;
        if (auto error = fields[f].read(member)) return fail(ErrorKind::Other, std::move(*error));
        break;
      }
    }
    return seen;
  }
  if (value.is_array) {
    const std::size_t n = value.items.size();
    // Without `min_items` both bounds are the field count, so the length must match exactly. With
    // four fields and a minimum of two, arrays of two to four values pass.
    if (n > fields.size() || n < min_items.value_or(fields.size()))
      return fail(ErrorKind::Other, invalid_length(n, fmt::format("{} with {} elements", expected, fields.size())));
    for (std::size_t f = 0; f < n; ++f) {
      seen[f] = true;
      if (auto error = fields[f].read(value.items[f])) return fail(ErrorKind::Other, std::move(*error));
    }
    return seen;
  }
  return fail(ErrorKind::Other, invalid_type(value, expected));
}

}  // namespace updater_plugin
