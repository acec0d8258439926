#include "updater_plugin/reader.hpp"

#include "platform/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace updater_plugin {

OrderedJson Node::to_json() const {
  if (is_array) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
  }
  if (is_object) {
    // Placed by hand: the object's own lookup by key is linear, so filling it
    // key by key would take quadratic time on a large object.
    OrderedJson out = OrderedJson::object();
    auto& object = out.get_ref<OrderedJson::object_t&>();
    std::unordered_map<std::string_view, std::size_t> place;
    for (const auto& [key, value] : members) {
      auto [at, first] = place.try_emplace(key, object.size());
      if (first) {
        object.emplace_back(key, value.to_json());
      } else {
        (object.begin() + static_cast<std::ptrdiff_t>(at->second))->second = value.to_json();
      }
    }
    return out;
  }
  return OrderedJson(scalar);
}

Node Node::from_json(const Json& value) {
  Node node;
  if (value.is_array()) {
    node.is_array = true;
    for (const auto& item : value) node.items.push_back(from_json(item));
  } else if (value.is_object()) {
    node.is_object = true;
    for (auto it = value.begin(); it != value.end(); ++it) node.members.emplace_back(it.key(), from_json(it.value()));
  } else {
    node.scalar = value;
  }
  return node;
}

namespace {

// Builds a Node from the parser's events; objects keep repeated keys.
class NodeBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit NodeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    Node n;
    n.is_object = true;
    return open(std::move(n));
  }
  bool key(string_t& k) override {
    stack_.back().members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Node n;
    n.is_array = true;
    return open(std::move(n));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": the message without its tag.
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos)
      what = what.substr(end + 2);
    error_ = what;
    return false;
  }

  std::expected<Node, std::string> result() {
    if (!error_.empty()) return std::unexpected(error_);
    if (!root_) return std::unexpected(std::string("no JSON value"));
    return std::move(*root_);
  }

 private:
  // Places a finished value into its container (or makes it the root).
  void place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
    } else if (stack_.back().is_array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().members.back().second = std::move(n);
    }
  }
  bool value(Json v) {
    Node n;
    n.scalar = std::move(v);
    place(std::move(n));
    return true;
  }
  bool open(Node n) {
    if (stack_.size() >= max_depth_) {
      error_ = fmt::format("the value is nested more than {} levels deep", max_depth_);
      return false;
    }
    stack_.push_back(std::move(n));
    return true;
  }
  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    place(std::move(n));
    return true;
  }

  std::size_t max_depth_;
  std::vector<Node> stack_;
  std::optional<Node> root_;
  std::string error_;
};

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

std::expected<Node, std::string> parse_node(std::string_view text, std::size_t max_depth) {
  NodeBuilder builder(max_depth);
  Json::sax_parse(text.begin(), text.end(), &builder);
  auto node = builder.result();
  // The parser ends the text at a NUL byte; a NUL can stand nowhere in a JSON
  // text, so one after a complete value is trailing data.
  if (const auto nul = text.find('\0'); node && nul != std::string_view::npos)
    return std::unexpected(fmt::format("trailing characters at byte {}", nul));
  return node;
}

std::string invalid_type(const Node& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_met(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

Read<bool> read_bool(const Node& v) {
  if (v.is_array || v.is_object || !v.scalar.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.scalar.get<bool>();
}

Read<std::string> read_string(const Node& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.text();
}

Read<std::optional<std::string>> read_optional_string(const Node& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Read<std::vector<std::string>> read_strings(const Node& v) { return read_list(v, read_string); }

Read<std::string> read_url(const Node& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string representing an URL"));
  if (auto url = platform::url::read(v.text()); !url)
    return std::unexpected(fmt::format("invalid value: string {}, expected {}", v.scalar.dump(), url.error()));
  return v.text();
}

Read<std::vector<bool>> read_fields(const Node& value, const std::vector<Field>& fields, std::string_view expected,
                                    std::optional<std::size_t> min_items) {
  std::vector<bool> seen(fields.size(), false);
  if (value.is_object) {
    for (const auto& [key, member] : value.members) {
      for (std::size_t f = 0; f < fields.size(); ++f) {
        const auto& keys = fields[f].keys;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        if (seen[f]) return std::unexpected(fmt::format("duplicate field `{}`", fields[f].name));
        seen[f] = true;
        if (auto error = fields[f].read(member)) return std::unexpected(std::move(*error));
        break;
      }
    }
    return seen;
  }
  if (value.is_array) {
    const std::size_t n = value.items.size();
    if (n > fields.size() || n < min_items.value_or(fields.size()))
      return std::unexpected(invalid_length(n, fmt::format("{} with {} elements", expected, fields.size())));
    for (std::size_t f = 0; f < n; ++f) {
      seen[f] = true;
      if (auto error = fields[f].read(value.items[f])) return std::unexpected(std::move(*error));
    }
    return seen;
  }
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace updater_plugin
