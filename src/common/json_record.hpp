// Records read from JSON through one table: a field per member, with its key,
// how its value is read and what its absence means. Every record we store or
// receive is read here, on the strict pull reader, so they all keep the same
// rules and failure texts:
//  - an object is read by key in any order; a key given twice is refused
//    ("duplicate field `id`"); unknown keys are skipped or, where the record
//    says so, refused ("unknown field `x`, expected `a` or `b`");
//  - a required field left out is "missing field `id`" (first in table order);
//  - a record with a positional form is also read from an array, by position
//    in table order; fields after its end keep their defaults, and an array
//    that ends too early is "invalid length 2, expected struct X with 11
//    elements";
//  - a std::optional member takes null as none; any other member takes null
//    only when its field says so, and then keeps its default;
//  - a field may count a value of the wrong JSON kind as absent instead of
//    refusing it.
// A record can also be read from values already buffered (the fields of a
// record whose tag may come last); its failures then stand where the
// enclosing value ended.
//
// The same table writes the record: every field in table order, a std::optional
// member that holds none as null or, where its field says so, left out; laid
// out pretty or compact, with the table's key order or byte-sorted keys.
#pragma once

#include <cassert>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/json_reader.hpp"

namespace lumivista::json_record {

// A set of JSON kinds: the kinds a field takes.
using Kinds = unsigned;
constexpr Kinds kind_bit(JsonKind k) { return 1u << static_cast<unsigned>(k); }
inline constexpr Kinds kAnyKind = (1u << 6) - 1;

using Members = std::vector<std::pair<std::string, JsonValue>>;

// What a record is written into: objects keep their members in the order they
// were added, the table's.
using Json = nlohmann::ordered_json;

// How a value of type T is read: from the text, or from a buffered value; and
// how it is written. `read_value` is empty for types that are only ever read
// from the text, `write` for types that are only ever read. A read that fails
// leaves its target as it was.
template <class T>
struct Codec {
  Kinds kinds = kAnyKind;
  std::function<Status(JsonReader&, T&)> read;
  std::function<Status(const JsonValue&, const JsonValueReader&, T&)> read_value;
  std::function<void(const T&, Json&)> write;
};

Codec<std::string> text();
Codec<bool> boolean();
// Any JSON value, kept as it is; never written.
Codec<JsonValue> any_value();

// "u8", "u16", "u32" or "u64", as failures name the width.
template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(U) == 1) return "u8";
  if constexpr (sizeof(U) == 2) return "u16";
  if constexpr (sizeof(U) == 4) return "u32";
  return "u64";
}

template <class U>
Codec<U> unsigned_int() {
  static_assert(std::is_unsigned_v<U> && !std::is_same_v<U, bool>);
  constexpr uint64_t max = std::numeric_limits<U>::max();
  return {kind_bit(JsonKind::Number),
          [](JsonReader& reader, U& out) -> Status {
            auto u = reader.expect_unsigned(max, unsigned_name<U>());
            if (!u) return fail(u.error());
            out = static_cast<U>(*u);
            return ok();
          },
          [](const JsonValue& v, const JsonValueReader& r, U& out) -> Status {
            auto u = r.unsigned_int(v, max, unsigned_name<U>());
            if (!u) return fail(u.error());
            out = static_cast<U>(*u);
            return ok();
          },
          [](const U& u, Json& j) { j = u; }};
}

// An enumeration by name: the n-th name is the n-th enumerator, read and
// written. `names` must outlive the codec (a constant table).
template <class E>
Codec<E> enumeration(std::span<const std::string_view> names) {
  return {kind_bit(JsonKind::String) | kind_bit(JsonKind::Object),
          [names](JsonReader& reader, E& out) -> Status {
            auto i = reader.expect_variant(names);
            if (!i) return fail(i.error());
            out = static_cast<E>(*i);
            return ok();
          },
          [names](const JsonValue& v, const JsonValueReader& r, E& out) -> Status {
            auto i = r.variant(v, names);
            if (!i) return fail(i.error());
            out = static_cast<E>(*i);
            return ok();
          },
          [names](const E& e, Json& j) { j = std::string(names[static_cast<size_t>(e)]); }};
}

// null is none, read and written; anything else is read and written by `inner`.
template <class T>
Codec<std::optional<T>> optional_of(Codec<T> inner) {
  Codec<std::optional<T>> c;
  c.kinds = inner.kinds | kind_bit(JsonKind::Null);
  c.read = [read = inner.read](JsonReader& reader, std::optional<T>& out) -> Status {
    auto null = reader.take_null();
    if (!null) return fail(null.error());
    if (*null) {
      out.reset();
      return ok();
    }
    T value{};
    if (auto s = read(reader, value); !s) return s;
    out = std::move(value);
    return ok();
  };
  if (inner.read_value) {
    c.read_value = [read = inner.read_value](const JsonValue& v, const JsonValueReader& r,
                                             std::optional<T>& out) -> Status {
      if (v.kind == JsonKind::Null) {
        out.reset();
        return ok();
      }
      T value{};
      if (auto s = read(v, r, value); !s) return s;
      out = std::move(value);
      return ok();
    };
  }
  if (inner.write) {
    c.write = [write = inner.write](const std::optional<T>& value, Json& j) {
      if (value) {
        write(*value, j);
      } else {
        j = nullptr;
      }
    };
  }
  return c;
}

// A JSON array, each element read by `inner`; the first bad element fails it.
template <class T>
Codec<std::vector<T>> list_of(Codec<T> inner) {
  Codec<std::vector<T>> c;
  c.kinds = kind_bit(JsonKind::Array);
  c.read = [read = inner.read](JsonReader& reader, std::vector<T>& out) -> Status {
    if (auto s = reader.begin_array(); !s) return s;
    std::vector<T> list;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return fail(more.error());
      if (!*more) break;
      T item{};
      if (auto s = read(reader, item); !s) return s;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return ok();
  };
  if (inner.read_value) {
    c.read_value = [read = inner.read_value](const JsonValue& v, const JsonValueReader& r,
                                             std::vector<T>& out) -> Status {
      if (v.kind != JsonKind::Array) return fail(r.invalid_type(v, "a sequence"));
      std::vector<T> list;
      for (const auto& element : v.items) {
        T item{};
        if (auto s = read(element, r, item); !s) return s;
        list.push_back(std::move(item));
      }
      out = std::move(list);
      return ok();
    };
  }
  if (inner.write) {
    c.write = [write = inner.write](const std::vector<T>& list, Json& j) {
      j = Json::array();
      for (const auto& item : list) {
        Json element;
        write(item, element);
        j.push_back(std::move(element));
      }
    };
  }
  return c;
}

// A value read by a function of the caller's, from the text only, and
// written by one (none: it is only ever read).
template <class T>
Codec<T> reading(std::function<Result<T>(JsonReader&)> read, std::function<void(const T&, Json&)> write = {},
                 Kinds kinds = kAnyKind) {
  return {kinds,
          [read = std::move(read)](JsonReader& reader, T& out) -> Status {
            auto v = read(reader);
            if (!v) return fail(v.error());
            out = std::move(*v);
            return ok();
          },
          {},
          std::move(write)};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The codec a member of type T gets when its field names none.
template <class T>
Codec<T> default_codec() {
  if constexpr (std::is_same_v<T, std::string>) {
    return text();
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolean();
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return any_value();
  } else if constexpr (std::is_unsigned_v<T>) {
    return unsigned_int<T>();
  } else if constexpr (is_optional<T>::value) {
    return optional_of(default_codec<typename T::value_type>());
  } else {
    static_assert(is_vector<T>::value, "this member type needs a codec of its own");
    return list_of(default_codec<typename T::value_type>());
  }
}

// An enumeration, or an optional one, by name.
template <class T>
Codec<T> enumeration_or_optional(std::span<const std::string_view> names) {
  if constexpr (is_optional<T>::value) {
    return optional_of(enumeration<typename T::value_type>(names));
  } else {
    return enumeration<T>(names);
  }
}

// What a written record holds for a std::optional member that is none.
enum class WhenNone {
  Null,            // the key, with null
  LeftOut,         // no key
  NullWhenSorted,  // no key, but the key with null in the byte-sorted form
};

template <class R>
struct Field {
  std::string_view key;
  bool required = false;
  bool nullable = false;
  bool wrong_kind_absent = false;
  Kinds kinds = kAnyKind;
  std::function<Status(JsonReader&, R&)> read;
  std::function<Status(const JsonValue&, const JsonValueReader&, R&)> read_value;
  std::function<void(const R&, Json&)> write;
  // Set for a std::optional member: whether it holds none.
  std::function<bool(const R&)> holds_none;
  WhenNone none_written = WhenNone::Null;

  // null is taken, and the member keeps its default.
  Field or_null() && {
    nullable = true;
    kinds |= kind_bit(JsonKind::Null);
    return std::move(*this);
  }
  // A value of a kind the field does not take counts as absent.
  Field wrong_kind_as_absent() && {
    wrong_kind_absent = true;
    return std::move(*this);
  }
  // How a none is written (a std::optional member only).
  Field when_none(WhenNone how) && {
    none_written = how;
    return std::move(*this);
  }
};

template <class R, class M>
Field<R> make_field(std::string_view key, bool required, M R::*member, Codec<M> codec) {
  Field<R> f;
  f.key = key;
  f.required = required;
  f.kinds = codec.kinds;
  f.read = [member, read = std::move(codec.read)](JsonReader& reader, R& record) { return read(reader, record.*member); };
  if (codec.read_value) {
    f.read_value = [member, read = std::move(codec.read_value)](const JsonValue& v, const JsonValueReader& r, R& record) {
      return read(v, r, record.*member);
    };
  }
  if (codec.write) {
    f.write = [member, write = std::move(codec.write)](const R& record, Json& j) { write(record.*member, j); };
  }
  if constexpr (is_optional<M>::value) {
    f.holds_none = [member](const R& record) { return !(record.*member).has_value(); };
  }
  return f;
}

// Table entries: a required field must be given; an optional one left out
// keeps the member's default. The codec follows from the member's type, or is
// given, or is an enumeration's names.
template <class R, class M>
Field<R> required(std::string_view key, M R::*member, Codec<M> codec = default_codec<M>()) {
  return make_field(key, true, member, std::move(codec));
}
template <class R, class M>
Field<R> required(std::string_view key, M R::*member, std::span<const std::string_view> names) {
  return make_field(key, true, member, enumeration_or_optional<M>(names));
}
template <class R, class M>
Field<R> optional(std::string_view key, M R::*member, Codec<M> codec = default_codec<M>()) {
  return make_field(key, false, member, std::move(codec));
}
template <class R, class M>
Field<R> optional(std::string_view key, M R::*member, std::span<const std::string_view> names) {
  return make_field(key, false, member, enumeration_or_optional<M>(names));
}

// How a record is read as a whole.
struct Form {
  // `name` is how failures name the record: "struct QueueJob".
  explicit Form(std::string_view name) : name(name) {}
  // Also read from an array holding at least `minimum` elements.
  Form positional(size_t minimum) const {
    Form f = *this;
    f.min_elements = minimum;
    return f;
  }
  // An unknown key is refused instead of skipped.
  Form refusing_unknown() const {
    Form f = *this;
    f.unknown_refused = true;
    return f;
  }

  std::string_view name;
  std::optional<size_t> min_elements;
  bool unknown_refused = false;
};

// How a record's text is laid out.
struct Layout {
  // Two spaces of indentation per level and a member per line, no final line
  // break; else no white space at all.
  bool pretty = true;
  // The keys of every object in byte order; else the table's.
  bool sorted_keys = false;
};

// The failure texts the tables share.
std::string invalid_length(size_t got, std::string_view name, size_t fields);
std::string too_many_elements(size_t got, size_t fields);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
Error refuse_sequence(JsonReader& reader, std::string_view name);

template <class R>
class Record {
 public:
  Record(Form form, std::vector<Field<R>> fields) : form_(form), fields_(std::move(fields)) {
    for (const auto& f : fields_) keys_.push_back(f.key);
  }

  // One value from the text: an object, or an array where the record has a
  // positional form.
  Result<R> read(JsonReader& reader) const {
    auto k = reader.peek();
    if (!k) return fail(k.error());
    if (*k == JsonKind::Array) {
      if (!form_.min_elements) return fail(refuse_sequence(reader, form_.name));
      return read_array(reader);
    }
    if (*k != JsonKind::Object) return fail(reader.invalid_type(form_.name));
    if (auto s = reader.begin_object(); !s) return fail(s.error());
    R record{};
    std::vector<bool> seen(fields_.size()), given(fields_.size());
    for (;;) {
      auto key = reader.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      auto i = field_for_key(**key, seen);
      if (!i) return fail(reader.error_here(std::move(i.error())));
      if (!*i) {
        if (auto s = reader.skip_value(); !s) return fail(s.error());
        continue;
      }
      auto g = read_field(reader, fields_[**i], record);
      if (!g) return fail(g.error());
      given[**i] = *g;
    }
    if (auto missing = first_missing(given)) return fail(reader.error_here(*missing));
    return record;
  }

  // The whole text is one such value, with nothing but white space after it.
  Result<R> parse(std::string_view text) const {
    JsonReader reader(text);
    auto record = read(reader);
    if (!record) return record;
    if (auto s = reader.finish(); !s) return fail(s.error());
    return record;
  }

  // From buffered object members, in text order.
  Result<R> read_members(const Members& members, const JsonValueReader& r) const {
    R record{};
    std::vector<bool> seen(fields_.size()), given(fields_.size());
    for (const auto& [key, value] : members) {
      auto i = field_for_key(key, seen);
      if (!i) return fail(r.fail_here(std::move(i.error())));
      if (!*i) continue;
      auto g = read_field_value(value, fields_[**i], r, record);
      if (!g) return fail(g.error());
      given[**i] = *g;
    }
    if (auto missing = first_missing(given)) return fail(r.fail_here(*missing));
    return record;
  }

  // From buffered array elements; the length is checked before any value.
  Result<R> read_elements(std::span<const JsonValue> elements, const JsonValueReader& r) const {
    if (!form_.min_elements) return fail(r.fail_here(fmt::format("invalid type: sequence, expected {}", form_.name)));
    if (elements.size() > fields_.size()) return fail(r.fail_here(too_many_elements(elements.size(), fields_.size())));
    if (elements.size() < *form_.min_elements) {
      return fail(r.fail_here(invalid_length(elements.size(), form_.name, fields_.size())));
    }
    R record{};
    for (size_t i = 0; i < elements.size(); ++i) {
      auto g = read_field_value(elements[i], fields_[i], r, record);
      if (!g) return fail(g.error());
    }
    return record;
  }

  // The record as a JSON object, keys in table order. `sorted` is whether it
  // is meant for the byte-sorted form (which writes some nones as null).
  Json json(const R& record, bool sorted = false) const {
    Json object = Json::object();
    write_members(record, object, sorted);
    return object;
  }
  // Adds the record's members to `object`, after those it holds.
  void write_members(const R& record, Json& object, bool sorted = false) const {
    for (const auto& f : fields_) {
      if (f.holds_none && f.holds_none(record)) {
        if (f.none_written == WhenNone::LeftOut) continue;
        if (f.none_written == WhenNone::NullWhenSorted && !sorted) continue;
      }
      assert(f.write && "a field of a record that is written needs a writer");
      f.write(record, object[std::string(f.key)]);
    }
  }
  // As a generic JSON value, whose objects keep their keys in byte order.
  nlohmann::json sorted_json(const R& record) const { return nlohmann::json(json(record, true)); }

  // The record's text; a text member that is not UTF-8 has U+FFFD in place of
  // each byte that cannot be read.
  std::string text(const R& record, Layout layout = {}) const {
    return dump(record, layout, nlohmann::json::error_handler_t::replace);
  }
  // The same, but a text member that is not UTF-8 fails the write, for
  // records whose texts must not be changed (a path names another file).
  Result<std::string> strict_text(const R& record, Layout layout = {}) const {
    try {
      return dump(record, layout, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      return fail(e.what());
    }
  }

  // The field's place in the table.
  std::optional<size_t> find(std::string_view key) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return i;
    }
    return std::nullopt;
  }

  // For a member that holds this record; the record must outlive the codec.
  Codec<R> codec() const {
    Kinds kinds = kind_bit(JsonKind::Object) | (form_.min_elements ? kind_bit(JsonKind::Array) : 0);
    auto read_one = [this](JsonReader& reader, R& out) -> Status {
      auto v = read(reader);
      if (!v) return fail(v.error());
      out = std::move(*v);
      return ok();
    };
    auto read_buffered = [this](const JsonValue& v, const JsonValueReader& r, R& out) -> Status {
      if (v.kind != JsonKind::Object && v.kind != JsonKind::Array) return fail(r.invalid_type(v, form_.name));
      auto record = v.kind == JsonKind::Object ? read_members(v.members, r) : read_elements(v.items, r);
      if (!record) return fail(record.error());
      out = std::move(*record);
      return ok();
    };
    auto write_one = [this](const R& v, Json& j) { j = json(v); };
    return {kinds, read_one, read_buffered, write_one};
  }

  const Form& form() const { return form_; }

 private:
  std::string dump(const R& record, Layout layout, nlohmann::json::error_handler_t utf8) const {
    const int indent = layout.pretty ? 2 : -1;
    if (layout.sorted_keys) return sorted_json(record).dump(indent, ' ', false, utf8);
    return json(record).dump(indent, ' ', false, utf8);
  }

  Result<R> read_array(JsonReader& reader) const {
    if (auto s = reader.begin_array(); !s) return fail(s.error());
    R record{};
    size_t n = 0;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (n == fields_.size()) return fail(reader.error_at_peek("trailing characters"));
      auto g = read_field(reader, fields_[n++], record);
      if (!g) return fail(g.error());
    }
    if (n < *form_.min_elements) return fail(reader.error_here(invalid_length(n, form_.name, fields_.size())));
    return record;
  }

  // The field a key of an object names (none: an unknown key to skip), or
  // the failure text for a repeated or refused key.
  std::expected<std::optional<size_t>, std::string> field_for_key(std::string_view key, std::vector<bool>& seen) const {
    auto i = find(key);
    if (!i) {
      if (form_.unknown_refused) return std::unexpected(unknown_field(key, keys_));
      return std::nullopt;
    }
    if (seen[*i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
    seen[*i] = true;
    return i;
  }

  // Reads one field's value into the record: false when it counts as absent.
  static Result<bool> read_field(JsonReader& reader, const Field<R>& f, R& record) {
    if (f.nullable || f.wrong_kind_absent) {
      auto k = reader.peek();
      if (!k) return fail(k.error());
      if (f.nullable && *k == JsonKind::Null) {
        if (auto s = reader.read_null(); !s) return fail(s.error());
        return true;
      }
      if (f.wrong_kind_absent && !(f.kinds & kind_bit(*k))) {
        if (auto s = reader.skip_value(); !s) return fail(s.error());
        return false;
      }
    }
    if (auto s = f.read(reader, record); !s) return fail(s.error());
    return true;
  }

  static Result<bool> read_field_value(const JsonValue& v, const Field<R>& f, const JsonValueReader& r, R& record) {
    if (f.nullable && v.kind == JsonKind::Null) return true;
    if (f.wrong_kind_absent && !(f.kinds & kind_bit(v.kind))) return false;
    if (!f.read_value) return fail(r.fail_here(fmt::format("field `{}` is read only from text", f.key)));
    if (auto s = f.read_value(v, r, record); !s) return fail(s.error());
    return true;
  }

  std::optional<std::string> first_missing(const std::vector<bool>& given) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !given[i]) return fmt::format("missing field `{}`", fields_[i].key);
    }
    return std::nullopt;
  }

  Form form_;
  std::vector<Field<R>> fields_;
  std::vector<std::string_view> keys_;
};

}  // namespace lumivista::json_record
