// The launcher's strict JSON records. A record type describes itself once with
// a schema (its name and its fields in order); the one reader and the one writer
// below serve every record type.
//
//   template <> struct launcher::json::Schema<QrData> {
//     static constexpr std::string_view name = "QrData";
//     static auto fields() {
//       return std::tuple{json::required("base64_qr", &QrData::base64_qr), json::required("code", &QrData::code)};
//     }
//   };
//
// Field types: std::string, std::int32_t, std::uint32_t, std::uint64_t, bool,
// std::nullptr_t (list elements only), a record with a schema, std::optional<X>
// and std::vector<X> of these. A field made with `field` takes the member's
// initial value when its key is missing (an optional one stays absent); one
// made with `required` must be there.
//
// Reading rules: a record is a JSON object with exact keys (keys of no field are
// skipped with their values), no key twice, or a JSON array of its values in
// field order (missing trailing values take their defaults; a missing required
// value or an extra element is refused). Texts are JSON strings; integers are
// JSON integers in the field's range, never with a fraction or an exponent;
// `null` only where the type is optional (absent) or std::nullptr_t; nothing but
// white space after the value (a NUL byte is trailing data), no byte-order mark. Error texts name the records,
// fields and positions, never a value of the input. Below them: values from
// outside of any form (parse_value), and documents that keep every member for
// readers with rules of their own (Node).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>
#include <version>
#ifdef __cpp_lib_expected
#include "base/error.hpp"
#endif

namespace launcher::json {

template <class T>
struct Schema;  // specialised per record type

enum class Kind { Text, Int32, UInt32, UInt64, Bool, Null, Record, List, Optional };

struct RecordDesc;

// A value type as the reader and the writer see it. Values are reached through
// untyped pointers; the functions know the real type.
struct TypeDesc {
  Kind kind = Kind::Text;
  const TypeDesc* inner = nullptr;      // List, Optional: the element or value type
  const RecordDesc* record = nullptr;   // Record
  void* (*append)(void* list) = nullptr;                          // List: adds a default element
  std::size_t (*size)(const void* list) = nullptr;                // List
  const void* (*element)(const void* list, std::size_t i) = nullptr;  // List
  void* (*emplace)(void* optional) = nullptr;                     // Optional: makes it present
  const void* (*value)(const void* optional) = nullptr;           // Optional: nullptr when absent
};

struct FieldDesc {
  std::string_view key;
  bool required = false;
  const TypeDesc* type = nullptr;
  std::function<void*(void*)> at;  // the field inside a record
};

struct RecordDesc {
  std::string_view name;
  std::vector<FieldDesc> fields;
};

template <class R, class M>
struct FieldDecl {
  std::string_view key;
  M R::*member;
  bool required;
};

template <class R, class M>
constexpr FieldDecl<R, M> field(std::string_view key, M R::*member) {
  return {key, member, false};
}
template <class R, class M>
constexpr FieldDecl<R, M> required(std::string_view key, M R::*member) {
  return {key, member, true};
}

template <class T>
const TypeDesc& type_of();

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class E, class A>
struct is_vector<std::vector<E, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class E>
struct is_optional<std::optional<E>> : std::true_type {};
template <class T>
concept HasSchema = requires { Schema<T>::name; Schema<T>::fields(); };
template <class>
inline constexpr bool kUnsupported = false;

template <class T>
TypeDesc make_type() {
  TypeDesc d;
  if constexpr (std::is_same_v<T, std::string>) {
    d.kind = Kind::Text;
  } else if constexpr (std::is_same_v<T, bool>) {
    d.kind = Kind::Bool;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    d.kind = Kind::Int32;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    d.kind = Kind::UInt32;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    d.kind = Kind::UInt64;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    d.kind = Kind::Null;
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    static_assert(!std::is_same_v<E, bool>, "lists of booleans are not supported");
    d.kind = Kind::List;
    d.inner = &type_of<E>();
    d.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    d.size = [](const void* p) -> std::size_t { return static_cast<const T*>(p)->size(); };
    d.element = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; };
  } else if constexpr (is_optional<T>::value) {
    using E = typename T::value_type;
    d.kind = Kind::Optional;
    d.inner = &type_of<E>();
    d.emplace = [](void* p) -> void* { return &static_cast<T*>(p)->emplace(); };
    d.value = [](const void* p) -> const void* {
      auto* o = static_cast<const T*>(p);
      return o->has_value() ? &**o : nullptr;
    };
  } else if constexpr (HasSchema<T>) {
    d.kind = Kind::Record;
  } else {
    static_assert(kUnsupported<T>, "no JSON form for this field type");
  }
  return d;
}

template <class R, class M>
FieldDesc make_field(const FieldDecl<R, M>& decl) {
  auto member = decl.member;
  return FieldDesc{decl.key, decl.required, &type_of<M>(),
                   [member](void* r) -> void* { return &(static_cast<R*>(r)->*member); }};
}

template <class R>
RecordDesc make_record() {
  RecordDesc d;
  d.name = Schema<R>::name;
  std::apply([&](const auto&... decl) { (d.fields.push_back(make_field(decl)), ...); }, Schema<R>::fields());
  return d;
}

}  // namespace detail

template <class R>
const RecordDesc& record_of() {
  static const RecordDesc desc = detail::make_record<R>();
  return desc;
}

template <class T>
const TypeDesc& type_of() {
  static const TypeDesc desc = [] {
    TypeDesc d = detail::make_type<T>();
    if constexpr (detail::HasSchema<T>) d.record = &record_of<T>();
    return d;
  }();
  return desc;
}

// ---- the engine (untyped) ---------------------------------------------------

// Reads `text` into `*target`, a default value of `type`. On failure answers
// false with the error text; `*target` is then partly filled and must be dropped.
bool read_value(std::string_view text, const TypeDesc& type, void* target, std::string* error);

// The same, calling `element_read(i)` as soon as element i of a list that is
// not inside another list has been read whole, before the next one is begun
// (a reader can start on the elements read so far while the rest is parsed).
// A call says nothing of the text after it, which may still be refused.
bool read_value(std::string_view text, const TypeDesc& type, void* target, std::string* error,
                const std::function<void(std::size_t)>& element_read);

// Appends the compact JSON text of the value (record keys in field order).
// Answers false when a text in it is not valid UTF-8.
bool write_value(const TypeDesc& type, const void* value, std::string& out);

// The value as a JSON value (object keys then sort in byte order). Answers
// false when a text in it is not valid UTF-8.
bool to_json_value(const TypeDesc& type, const void* value, nlohmann::json& out);

// ---- typed front ------------------------------------------------------------

#ifdef __cpp_lib_expected
template <class T>
Outcome<T> read(std::string_view text) {
  T out{};
  std::string error;
  if (!read_value(text, type_of<T>(), &out, &error)) return fail(ErrorKind::Other, std::move(error));
  return out;
}
#endif

// The compact JSON text, or nothing when the value holds a text that is not UTF-8.
template <class T>
std::optional<std::string> write(const T& value) {
  std::string out;
  if (!write_value(type_of<T>(), &value, out)) return std::nullopt;
  return out;
}

// The JSON value, or JSON null when the value cannot be represented.
template <class T>
nlohmann::json to_value(const T& value) {
  nlohmann::json out;
  if (!to_json_value(type_of<T>(), &value, out)) return nullptr;
  return out;
}

// ---- values from outside ----------------------------------------------------

// How deep arrays and objects may nest in a value that comes from outside (a
// page call, a handed-over start): copying or writing a value recurses once per
// level, so a deeper one is refused before it is built.
inline constexpr std::size_t kMaxNesting = 512;

// True when no array or object in the JSON text nests deeper than `limit`
// (brackets inside strings do not count). Looks at the text only; it does not
// say that the text is valid JSON.
bool nesting_within(std::string_view text, std::size_t limit = kMaxNesting);

// Any JSON value (duplicates and floats allowed), or nothing when the text is
// not JSON (a NUL byte anywhere included) or nests deeper than `limit`.
std::optional<nlohmann::json> parse_value(std::string_view text, std::size_t limit = kMaxNesting);

// ---- documents that keep every member ----------------------------------------
// For readers with field rules of their own (the self-update's settings and
// release descriptions, updater_plugin/reader.hpp). The text is held to the
// records' rules: one JSON value and nothing but white space after it, a NUL
// byte being trailing data. What differs is what those readers need: a key
// written twice stays twice, in place (the reader refuses it or takes the
// later one); nesting is limited by a depth, not by a schema; a byte-order
// mark before the value is passed over; and the error texts are the parser's
// own messages, which may quote the input. (Not for the fuzz targets' compiler,
// whose library takes no pair of a type not yet complete.)
#ifdef __cpp_lib_expected
struct Node {
  nlohmann::json scalar;                              // null, boolean, number or string; unused for containers
  bool is_array = false;
  bool is_object = false;
  std::vector<Node> items;                            // arrays
  std::vector<std::pair<std::string, Node>> members;  // objects, in document order

  bool is_null() const { return !is_array && !is_object && scalar.is_null(); }
  bool is_string() const { return !is_array && !is_object && scalar.is_string(); }
  const std::string& text() const { return scalar.get_ref<const std::string&>(); }

  // The same value as JSON, every object's keys in document order (a key
  // written twice keeps its first place and its last value).
  nlohmann::ordered_json to_json() const;
  static Node from_json(const nlohmann::json& value);
};

// Parses a whole JSON text (objects and arrays nested at most `max_depth`
// deep). The error is the parser's message.
Outcome<Node> parse_node(std::string_view text, std::size_t max_depth = 128);
#endif

}  // namespace launcher::json
