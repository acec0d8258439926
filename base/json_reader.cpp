/*
 * Converts between JSON text and C++ values described by TypeDesc, and between JSON and Node trees
 * that can hold repeated keys. read_value drives Reader with parser events: begin finds the place
 * of a value, the event stores it there, and value_done moves the enclosing frame on. write_value
 * and to_json_value walk the same descriptions the other way. parse_node works with NodeBuilder,
 * whose stack holds the containers still open. Values are stored as they are read, so a failed
 * read_value can leave its target partly filled.
 */
#include "base/json_reader.hpp"

#include "base/text.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace launcher::json {
namespace {

// What the parser met, as opposed to Kind, which is what the target wants. An integer beyond 64
// bits arrives from the parser as a floating-point number and so counts as Fraction.
enum class Token { Null, Bool, Integer, Fraction, Text, Object, Array };

std::string_view token_name(Token t) {
  switch (t) {
    case Token::Null: return "null";
    case Token::Bool: return "a boolean";
    case Token::Integer: return "an integer";
    case Token::Fraction: return "a number with a fraction or exponent, or beyond 64 bits";
    case Token::Text: return "a string";
    case Token::Object: return "an object";
    case Token::Array: return "an array";
  }
  return "a value";
}

std::string describe(const TypeDesc& t) {
  switch (t.kind) {
    case Kind::Text: return "a string";
    case Kind::Int32: return "a signed 32-bit integer";
    case Kind::UInt32: return "an unsigned 32-bit integer";
    case Kind::UInt64: return "an unsigned 64-bit integer";
    case Kind::Bool: return "a boolean";
    case Kind::Null: return "null";
    case Kind::Record: return "struct " + std::string(t.record->name);
    case Kind::List: return "a list of " + describe(*t.inner);
    case Kind::Optional: return describe(*t.inner) + " or null";
  }
  return "a value";
}

// Checks only the outermost shape; elements and fields are checked when their own tokens arrive. A
// record may come as an object or as an array of its fields in order. No kind takes a Fraction.
bool accepts(const TypeDesc& t, Token token) {
  switch (t.kind) {
    case Kind::Text: return token == Token::Text;
    case Kind::Int32:
    case Kind::UInt32:
    case Kind::UInt64: return token == Token::Integer;
    case Kind::Bool: return token == Token::Bool;
    case Kind::Null: return token == Token::Null;
    case Kind::Record: return token == Token::Object || token == Token::Array;
    case Kind::List: return token == Token::Array;
    case Kind::Optional: return token == Token::Null || accepts(*t.inner, token);
  }
  return false;
}

// Both markers are negative, so that `pending >= 0` means a real field index.
constexpr int kNoField = -1;
constexpr int kSkipValue = -2;

class Reader {
 public:
  // The description, the target and the callback are kept by reference or pointer and must outlive
  // the reader.
  Reader(std::string_view text, const TypeDesc& root, void* target,
         const std::function<void(std::size_t)>* element_read = nullptr)
      : text_(text), root_(root), root_target_(target), element_read_(element_read) {}

  // ---- SAX interface ----
  bool null() {
    if (skipping_) return true;
    // A null for an optional place does not reach this store, since begin sets absent_; what
    // arrives here needs a kind of Null itself.
    return begin(Token::Null) && finish_scalar([&](const TypeDesc& t, void*) {
             return t.kind == Kind::Null ? ok() : mismatch(t, Token::Null);
           });
  }
  bool boolean(bool v) {
    if (skipping_) return true;
    return begin(Token::Bool) && finish_scalar([&](const TypeDesc&, void* p) {
             *static_cast<bool*>(p) = v;
             return ok();
           });
  }
  bool number_integer(std::int64_t v) {
    if (skipping_) return true;
    // The sign is taken from the value, so a non-negative number delivered by this event still
    // fits an unsigned field.
    return begin(Token::Integer) && finish_scalar([&](const TypeDesc& t, void* p) { return store_integer(t, p, v < 0, v); });
  }
  bool number_unsigned(std::uint64_t v) {
    if (skipping_) return true;
    return begin(Token::Integer) && finish_scalar([&](const TypeDesc& t, void* p) { return store_integer(t, p, false, v); });
  }
  bool number_float(double, const std::string&) {
    if (skipping_) return true;
    // Since no kind accepts a Fraction, begin lets one through only as the value of an unknown
    // key, and the store is not run.
    return begin(Token::Fraction) && finish_scalar([](const TypeDesc&, void*) { return true; });
  }
  bool string(std::string& v) {
    if (skipping_) return true;
    return begin(Token::Text) && finish_scalar([&](const TypeDesc&, void* p) {
             *static_cast<std::string*>(p) = std::move(v);
             return ok();
           });
  }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    // Inside a skipped value just the depth is counted, so that the matching end can be found.
    if (skipping_) return ++skip_depth_, true;
    if (!begin(Token::Object)) return false;
    if (skip_now_) return start_skip();
    Frame f;
    f.mode = Mode::Object;
    f.record = slot_type_->record;
    f.target = slot_;
    // One flag per field, used both to refuse a repeated field and to find missing ones at the
    // end.
    f.seen.assign(f.record->fields.size(), false);
    frames_.push_back(std::move(f));
    return true;
  }
  bool key(std::string& k) {
    if (skipping_) return true;
    Frame& f = frames_.back();
    const auto& fields = f.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == k) {
        // Set before the duplicate check, so that the error text names the field: a second `a`
        // gives "struct X, field `a`: duplicate field" for a record named X.
        f.pending = static_cast<int>(i);
        if (f.seen[i]) return fail("duplicate field");
        f.seen[i] = true;
        return true;
      }
    }
    f.pending = kNoField;
    // Unknown keys are remembered just to refuse a repeat. Their values are skipped, not stored.
    if (!f.other_keys.insert(std::move(k)).second) return fail("duplicate key");
    f.pending = kSkipValue;
    return true;
  }
  bool end_object() {
    if (skipping_) return end_skip();
    Frame& f = frames_.back();
    f.pending = kNoField;
    for (std::size_t i = 0; i < f.record->fields.size(); ++i) {
      // A field that is not required and did not appear leaves its part of the target as it was.
      if (f.record->fields[i].required && !f.seen[i]) {
        return fail("missing field `" + std::string(f.record->fields[i].key) + "`");
      }
    }
    // The frame goes first, because value_done must advance the container around this object.
    frames_.pop_back();
    return value_done();
  }
  bool start_array(std::size_t) {
    if (skipping_) return ++skip_depth_, true;
    if (!begin(Token::Array)) return false;
    if (skip_now_) return start_skip();
    Frame f;
    f.target = slot_;
    // begin has let the array through, so the place is either a record given by position or a
    // list.
    if (slot_type_->kind == Kind::Record) {
      f.mode = Mode::Array;
      f.record = slot_type_->record;
    } else {
      f.mode = Mode::List;
      f.list = slot_type_;
      // The frame about to be pushed will have this index. Lists nested inside it find outer_list_
      // set and are not reported; a later list, after this one has closed, is reported again from
      // 0.
      if (outer_list_ == kNoList) outer_list_ = frames_.size();
    }
    frames_.push_back(std::move(f));
    return true;
  }
  bool end_array() {
    if (skipping_) return end_skip();
    Frame& f = frames_.back();
    if (f.mode == Mode::Array) {
      const auto& fields = f.record->fields;
      // Elements may be left off the end as long as none of their fields is required. For three
      // required fields, `[1]` stops with index 1 and is refused as ending after 1 element(s).
      for (std::size_t i = f.index; i < fields.size(); ++i) {
        if (fields[i].required) {
          std::string what = "struct " + std::string(f.record->name) + " with " + std::to_string(fields.size()) +
                             " elements: the array ends after " + std::to_string(f.index) + " element(s)";
          // `what` is built first because `f` dies with the pop; popping before fail keeps context
          // from naming this struct twice.
          frames_.pop_back();
          return fail(what);
        }
      }
    }
    // Without this reset, a record given as an array later at the same depth would have its
    // elements reported as list elements.
    if (outer_list_ == frames_.size() - 1) outer_list_ = kNoList;
    frames_.pop_back();
    return value_done();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // A syntax error is told by its byte position, so the frames are dropped to keep context
    // empty.
    frames_.clear();
    if (done_) return fail("trailing characters after the value at byte " + std::to_string(position));
    if (position >= text_.size()) return fail("unexpected end of the text");
    return fail("malformed JSON at byte " + std::to_string(position));
  }

  bool done() const { return done_; }
  std::string& error() { return error_; }

 private:
  enum class Mode { Object, Array, List };
  struct Frame {
    Mode mode = Mode::Object;
    const RecordDesc* record = nullptr;   // Object, Array
    const TypeDesc* list = nullptr;       // List
    void* target = nullptr;
    std::vector<bool> seen;               // Object: fields read so far
    std::unordered_set<std::string> other_keys;  // Object: keys of no field read so far
    int pending = kNoField;               // Object: field of the value that comes next
    std::size_t index = 0;                // Array, List: position of the value that comes next
  };

  static bool ok() { return true; }

  // Finds where the value that starts with `token` goes: sets slot_type_ and
  // slot_ (after unwrapping an optional), or skip_now_ for an unknown key, or
  // absent_ for a null in an optional place.
  bool begin(Token token) {
    skip_now_ = false;
    absent_ = false;
    const TypeDesc* type = nullptr;
    void* target = nullptr;
    if (frames_.empty()) {
      if (done_) return fail("a second value");
      type = &root_;
      target = root_target_;
    } else {
      Frame& f = frames_.back();
      switch (f.mode) {
        case Mode::Object:
          // The place of an unknown key's value has no type, so nothing is checked against one.
          if (f.pending == kSkipValue) {
            skip_now_ = true;
            return true;
          }
          type = f.record->fields[f.pending].type;
          target = f.record->fields[f.pending].at(f.target);
          break;
        case Mode::Array:
          // Every field already has its value; a further element is refused, not ignored.
          if (f.index >= f.record->fields.size()) return fail("the array has more elements");
          type = f.record->fields[f.index].type;
          target = f.record->fields[f.index].at(f.target);
          break;
        case Mode::List:
          type = f.list->inner;
          // The new element is added before its token is checked, so a mismatch leaves it in the
          // list.
          target = f.list->append(f.target);
          break;
      }
    }
    // Checked before emplace, so a value of the wrong type does not fill the optional.
    if (!accepts(*type, token)) return mismatch(*type, token);
    if (type->kind == Kind::Optional) {
      if (token == Token::Null) {
        // Nothing is written: the optional keeps the state it had before.
        absent_ = true;
        slot_type_ = type;
        slot_ = target;
        return true;
      }
      // From here on the value is handled as the inner type, stored in the place that emplace
      // gives back.
      target = type->emplace(target);
      type = type->inner;
    }
    slot_type_ = type;
    slot_ = target;
    return true;
  }

  template <class F>
  bool finish_scalar(F store) {
    // A skipped or absent value stores nothing, but the enclosing frame must still move on to its
    // next key or position.
    if (skip_now_ || absent_) return value_done();
    if (!store(*slot_type_, slot_)) return false;
    return value_done();
  }

  // Compares in 64 bits before narrowing, as a signed number when negative and as an unsigned one
  // otherwise. For Int32, 2147483648 exceeds 2147483647 and is refused, while -2147483648 equals
  // the minimum and is kept.
  bool store_integer(const TypeDesc& t, void* p, bool negative, auto v) {
    auto out_of_range = [&] { return fail("expected " + describe(t) + ", found an integer out of its range"); };
    switch (t.kind) {
      case Kind::Int32:
        if (negative ? static_cast<std::int64_t>(v) < std::numeric_limits<std::int32_t>::min()
                     : static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          return out_of_range();
        }
        *static_cast<std::int32_t*>(p) = static_cast<std::int32_t>(v);
        return true;
      case Kind::UInt32:
        if (negative || static_cast<std::uint64_t>(v) > std::numeric_limits<std::uint32_t>::max()) return out_of_range();
        *static_cast<std::uint32_t*>(p) = static_cast<std::uint32_t>(v);
        return true;
      case Kind::UInt64:
        if (negative) return out_of_range();
        *static_cast<std::uint64_t*>(p) = static_cast<std::uint64_t>(v);
        return true;
      default:
        return mismatch(t, Token::Integer);
    }
  }

  bool start_skip() {
    skipping_ = true;
    // Counts the container that has just opened. For `{"a":[1]}` under an unknown key the depth
    // goes 1, 2, 1, 0, and at 0 normal reading resumes.
    skip_depth_ = 1;
    return true;
  }
  bool end_skip() {
    if (--skip_depth_ > 0) return true;
    skipping_ = false;
    return value_done();
  }

  // Each finished value ends here, whether stored, skipped or absent. With no frame left it was
  // the root, and a further value is refused by begin.
  bool value_done() {
    if (frames_.empty()) {
      done_ = true;
      return true;
    }
    Frame& f = frames_.back();
    if (f.mode == Mode::Object) {
      f.pending = kNoField;
    } else {
      ++f.index;
      // The index has already moved on, hence the minus one. The callback runs once the element is
      // complete, nested parts included.
      if (element_read_ && *element_read_ && outer_list_ == frames_.size() - 1) (*element_read_)(f.index - 1);
    }
    return true;
  }

  bool mismatch(const TypeDesc& t, Token token) {
    return fail("expected " + describe(t) + ", found " + std::string(token_name(token)));
  }

  // Where the reader stands, for an error text: records, fields and positions.
  std::string context() const {
    std::string out;
    for (const auto& f : frames_) {
      switch (f.mode) {
        case Mode::Object:
          out += "struct " + std::string(f.record->name);
          if (f.pending >= 0) out += ", field `" + std::string(f.record->fields[f.pending].key) + "`";
          break;
        case Mode::Array:
          out += "struct " + std::string(f.record->name) + " with " + std::to_string(f.record->fields.size()) +
                 " elements";
          // With too many elements the index equals the field count, and there is no field to
          // name.
          if (f.index < f.record->fields.size()) {
            out += ", element " + std::to_string(f.index) + " (`" + std::string(f.record->fields[f.index].key) + "`)";
          }
          break;
        case Mode::List:
          out += "list element " + std::to_string(f.index);
          break;
      }
      out += ": ";
    }
    return out;
  }

  bool fail(const std::string& what) {
    // The first error wins, as it is the most precise. The text is made right here, while the
    // frames still show where the value stood. Returning false makes the parser stop.
    if (error_.empty()) error_ = context() + what;
    return false;
  }

  static constexpr std::size_t kNoList = static_cast<std::size_t>(-1);

  std::string_view text_;
  const TypeDesc& root_;
  void* root_target_;
  const std::function<void(std::size_t)>* element_read_;
  std::size_t outer_list_ = kNoList;   // the frame of the list whose elements are told of
  std::vector<Frame> frames_;
  bool done_ = false;
  bool skipping_ = false;
  std::size_t skip_depth_ = 0;
  // This flag and absent_ speak of the one value begin has just looked at, unlike skipping_, which
  // lasts until a whole container is passed.
  bool skip_now_ = false;
  bool absent_ = false;
  // slot_type_ and slot_ hold for the current value only; the next begin may replace them.
  const TypeDesc* slot_type_ = nullptr;
  void* slot_ = nullptr;
  std::string error_;
};

}  // namespace

bool read_value(std::string_view text, const TypeDesc& type, void* target, std::string* error) {
  // The empty function means that no element is reported; value_done tests for it before calling.
  return read_value(text, type, target, error, {});
}

bool read_value(std::string_view text, const TypeDesc& type, void* target, std::string* error,
                const std::function<void(std::size_t)>& element_read) {
  // The parser would skip this mark silently, so it is refused here first.
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (error) *error = "a byte-order mark before the value";
    return false;
  }
  Reader reader(text, type, target, &element_read);
  // The last two arguments ask that the whole text be consumed and that comments be errors.
  bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false);
  // The parser ends the text at a NUL byte; a NUL can stand nowhere in a JSON
  // text, so one after a complete value is trailing data.
  if (ok && reader.done()) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) return true;
    if (error) *error = "trailing characters after the value at byte " + std::to_string(nul);
    return false;
  }
  if (error) *error = reader.error().empty() ? std::string("no value") : std::move(reader.error());
  return false;
}

// Appends compact JSON to `out`. A false result means that a string was not valid UTF-8 or a kind
// was unknown, and what was appended before that stays in `out`.
bool write_value(const TypeDesc& type, const void* value, std::string& out) {
  switch (type.kind) {
    case Kind::Text: {
      const auto& s = *static_cast<const std::string*>(value);
      if (!text::valid_utf8(s)) return false;
      text::append_json_string(out, s);
      return true;
    }
    case Kind::Int32: out += std::to_string(*static_cast<const std::int32_t*>(value)); return true;
    case Kind::UInt32: out += std::to_string(*static_cast<const std::uint32_t*>(value)); return true;
    case Kind::UInt64: out += std::to_string(*static_cast<const std::uint64_t*>(value)); return true;
    case Kind::Bool: out += *static_cast<const bool*>(value) ? "true" : "false"; return true;
    case Kind::Null: out += "null"; return true;
    // Written as an object with its fields in the order of the description, even if it was read
    // from an array.
    case Kind::Record: {
      out.push_back('{');
      bool first = true;
      for (const auto& f : type.record->fields) {
        if (!first) out.push_back(',');
        first = false;
        text::append_json_string(out, f.key);
        out.push_back(':');
        // `at` takes a mutable pointer and serves reading as well; the value is not changed here.
        if (!write_value(*f.type, f.at(const_cast<void*>(value)), out)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Kind::List: {
      out.push_back('[');
      std::size_t n = type.size(value);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(',');
        if (!write_value(*type.inner, type.element(value, i), out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Kind::Optional: {
      const void* inner = type.value(value);
      if (!inner) {
        out += "null";
        return true;
      }
      return write_value(*type.inner, inner, out);
    }
  }
  return false;
}

// The counterpart of write_value that builds a document instead of text, with the same UTF-8 rule.
// nlohmann::json sorts object keys, so the order of the fields is not kept.
bool to_json_value(const TypeDesc& type, const void* value, nlohmann::json& out) {
  switch (type.kind) {
    case Kind::Text: {
      const auto& s = *static_cast<const std::string*>(value);
      if (!text::valid_utf8(s)) return false;
      out = s;
      return true;
    }
    case Kind::Int32: out = *static_cast<const std::int32_t*>(value); return true;
    case Kind::UInt32: out = *static_cast<const std::uint32_t*>(value); return true;
    case Kind::UInt64: out = *static_cast<const std::uint64_t*>(value); return true;
    case Kind::Bool: out = *static_cast<const bool*>(value); return true;
    case Kind::Null: out = nullptr; return true;
    case Kind::Record: {
      out = nlohmann::json::object();
      for (const auto& f : type.record->fields) {
        nlohmann::json member;
        if (!to_json_value(*f.type, f.at(const_cast<void*>(value)), member)) return false;
        out[std::string(f.key)] = std::move(member);
      }
      return true;
    }
    case Kind::List: {
      out = nlohmann::json::array();
      std::size_t n = type.size(value);
      for (std::size_t i = 0; i < n; ++i) {
        nlohmann::json element;
        if (!to_json_value(*type.inner, type.element(value, i), element)) return false;
        out.push_back(std::move(element));
      }
      return true;
    }
    case Kind::Optional: {
      const void* inner = type.value(value);
      if (!inner) {
        out = nullptr;
        return true;
      }
      return to_json_value(*type.inner, inner, out);
    }
  }
  return false;
}

// Counts open brackets without checking that they match or that the text is valid JSON. With a
// limit of 1, `[[1]]` fails at the second bracket, while `["[["]` passes because brackets inside
// strings do not count.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<nlohmann::json> parse_value(std::string_view text, std::size_t limit) {
  // The parser would end the text at a NUL byte and take what comes before it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Measured on the text, so too deep a document is refused before one is built.
  if (!nesting_within(text, limit)) return std::nullopt;
  // Without exceptions, a syntax error comes back as a discarded value.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// ---- documents that keep every member ----------------------------------------
#ifdef __cpp_lib_expected

nlohmann::ordered_json Node::to_json() const {
  if (is_array) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : items) out.push_back(item.to_json());
    return out;
  }
  if (is_object) {
    // Placed by hand: the object's own lookup by key is linear, so filling it
    // key by key would take quadratic time on a large object.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto& object = out.get_ref<nlohmann::ordered_json::object_t&>();
    // The views point at the keys in `members`, which stay unchanged during the loop.
    std::unordered_map<std::string_view, std::size_t> place;
    for (const auto& [key, value] : members) {
      // A repeated key keeps its first position and takes its last value: a=1, b=2, a=3 gives a=3,
      // b=2, because the third member finds `a` at place 0.
      auto [at, first] = place.try_emplace(key, object.size());
      if (first) {
        object.emplace_back(key, value.to_json());
      } else {
        (object.begin() + static_cast<std::ptrdiff_t>(at->second))->second = value.to_json();
      }
    }
    return out;
  }
  return nlohmann::ordered_json(scalar);
}

// The members come in the order of nlohmann::json, which is sorted and without repeats. To keep
// the order and the repeats of a text, use parse_node.
Node Node::from_json(const nlohmann::json& value) {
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
class NodeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit NodeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return value(nlohmann::json(nullptr)); }
  bool boolean(bool v) override { return value(nlohmann::json(v)); }
  bool number_integer(number_integer_t v) override { return value(nlohmann::json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(nlohmann::json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(nlohmann::json(v)); }
  bool string(string_t& v) override { return value(nlohmann::json(std::move(v))); }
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
    // The empty node holds the place until the member's value is finished; place then overwrites
    // it. A repeated key simply adds another member.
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

  // The value built, or nothing with the error text in `error`.
  std::optional<Node> take(std::string& error) {
    // Looked at before root_, because trailing text is found after a complete root has been built.
    if (!error_.empty()) {
      error = error_;
      return std::nullopt;
    }
    if (!root_) {
      error = "no JSON value";
      return std::nullopt;
    }
    // Moves the tree out, so this is meant to be called once.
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
      // The last member is the one whose key was just read.
      stack_.back().members.back().second = std::move(n);
    }
  }
  bool value(nlohmann::json v) {
    Node n;
    n.scalar = std::move(v);
    place(std::move(n));
    return true;
  }
  bool open(Node n) {
    // The stack size is the number of containers already open. With a limit of 2, `[[` is accepted
    // and a third bracket is refused; a limit of 0 leaves only scalars.
    if (stack_.size() >= max_depth_) {
      error_ = "the value is nested more than " + std::to_string(max_depth_) + " levels deep";
      return false;
    }
    stack_.push_back(std::move(n));
    return true;
  }
  bool close() {
    // Moved off the stack before the pop, so that place sees the parent on top.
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

}  // namespace

Outcome<Node> parse_node(std::string_view text, std::size_t max_depth) {
  NodeBuilder builder(max_depth);
  // The result can be ignored: each event that stops the parser has left its text in error_, which
  // take reports.
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  std::string error;
  auto node = builder.take(error);
  if (!node) return fail(ErrorKind::Other, std::move(error));
  // The parser ends the text at a NUL byte; a NUL can stand nowhere in a JSON
  // text, so one after a complete value is trailing data.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(ErrorKind::Other, "trailing characters at byte " + std::to_string(nul));
  return std::move(*node);
}
#endif

}  // namespace launcher::json
