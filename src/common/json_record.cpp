/*
 * Supplies the codecs that default_codec picks for strings, booleans and buffered JSON values, and
 * the failure texts that Record raises while reading. Each codec reads either from the text or
 * from a buffered value, and assigns its target only once the value has been read without error.
 * The text functions only format, while refuse_sequence also moves the reader.
 */
#include "common/json_record.hpp"

namespace lumivista::json_record {

Codec<std::string> text() {
  return {kind_bit(JsonKind::String),
          [](JsonReader& reader, std::string& out) -> Status {
            auto s = reader.expect_string();
            if (!s) return fail(s.error());
            out = std::move(*s);
            return ok();
          },
          [](const JsonValue& v, const JsonValueReader& r, std::string& out) -> Status {
            auto s = r.string(v);
            if (!s) return fail(s.error());
            out = std::move(*s);
            return ok();
          },
          [](const std::string& s, Json& j) { j = s; }};
}

Codec<bool> boolean() {
  return {kind_bit(JsonKind::Bool),
          [](JsonReader& reader, bool& out) -> Status {
            auto b = reader.expect_bool();
            if (!b) return fail(b.error());
            out = *b;
            return ok();
          },
          [](const JsonValue& v, const JsonValueReader& r, bool& out) -> Status {
            auto b = r.boolean(v);
            if (!b) return fail(b.error());
            out = *b;
            return ok();
          },
          [](const bool& b, Json& j) { j = b; }};
}

// The empty writer marks this codec as read only: optional_of and list_of build no writer on top
// of it, and write_members asserts that a field has one.
Codec<JsonValue> any_value() {
  return {kAnyKind,
          [](JsonReader& reader, JsonValue& out) -> Status {
            auto v = reader.read_value();
            if (!v) return fail(v.error());
            out = std::move(*v);
            return ok();
          },
          [](const JsonValue& v, const JsonValueReader&, JsonValue& out) -> Status {
            out = v;
            return ok();
          },
          {}};
}

// `fields` is the size of the whole table, not the minimum that was missed: two elements against a
// minimum of 3 in a table of 11 still report 11.
std::string invalid_length(size_t got, std::string_view name, size_t fields) {
  return fmt::format("invalid length {}, expected {} with {} element{}", got, name, fields, fields == 1 ? "" : "s");
}

std::string too_many_elements(size_t got, size_t fields) {
  return fmt::format("invalid length {}, expected {} element{} in sequence", got, fields, fields == 1 ? "" : "s");
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(keys));
}

// Record::read has only peeked so far, so the bracket is still unread. If opening the array fails,
// that error is returned instead of the type mismatch.
Error refuse_sequence(JsonReader& reader, std::string_view name) {
  // Placed just past the opening bracket, where the array's start was taken.
  if (auto s = reader.begin_array(); !s) return s.error();
  return reader.error_here(fmt::format("invalid type: sequence, expected {}", name));
}

}  // namespace lumivista::json_record
