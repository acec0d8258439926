// The plug-in's JSON reading: the field matching that the configuration and
// the release readers share, over the documents of base/json_reader.hpp
// (which keep every member of an object in order, a key written twice
// included). Its rules are the self-update's own, not the records' of
// json::read: a field may be written under more keys than one (an alias), a
// record given as an array may have fewer elements where the reader allows
// it, and the error texts, which name the value met, have the forms
//   missing field `x`   duplicate field `x`   unknown variant `x`, expected ...
//   invalid length N, expected ...   invalid type: <kind met>, expected ...
#pragma once

#include "base/error.hpp"
#include "base/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater_plugin {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;   // objects keep their keys in document order

using launcher::json::Node;
using launcher::json::parse_node;
using launcher::ErrorKind;
using launcher::fail;
using launcher::Outcome;   // a reader's answer, or its message

// "invalid type: string \"x\", expected <expected>".
std::string invalid_type(const Node& value, std::string_view expected);
// "invalid length N, expected <expected>".
std::string invalid_length(std::size_t length, std::string_view expected);

Outcome<bool> read_bool(const Node& value);
Outcome<std::string> read_string(const Node& value);
Outcome<std::optional<std::string>> read_optional_string(const Node& value);   // null: absent
// A JSON array, each element read by `item`.
template <class F>
Outcome<std::vector<std::string>> read_list(const Node& value, F item) {
  if (!value.is_array) return fail(ErrorKind::Other, invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& element : value.items) {
    auto read = item(element);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}
Outcome<std::vector<std::string>> read_strings(const Node& value);
// An absolute URL, kept as its text.
Outcome<std::string> read_url(const Node& value);

// One field of a record: its main name, the keys it is written under, and
// what reads its value.
struct Field {
  std::string_view name;
  std::vector<std::string_view> keys;
  std::function<std::optional<std::string>(const Node&)> read;   // an error text, or nothing
};

// A field reader that stores what `reader` reads into `target`.
template <class T, class F>
std::function<std::optional<std::string>(const Node&)> into(T& target, F reader) {
  return [&target, reader](const Node& v) -> std::optional<std::string> {
    auto r = reader(v);
    if (!r) return r.error().text;
    target = std::move(*r);
    return std::nullopt;
  };
}

// Reads an object's members in document order into the fields (a key of no
// field is passed over with its value; a field met twice is refused), or an
// array of exactly `fields.size()` values in field order (`min_items` allows
// fewer, the missing ones left unread). `expected` names the record in errors
// ("struct Config"). Answers which fields were read.
Outcome<std::vector<bool>> read_fields(const Node& value, const std::vector<Field>& fields,
                                          std::string_view expected, std::optional<std::size_t> min_items = std::nullopt);

}  // namespace updater_plugin
