// Strict JSON pull reader. It refuses what a lenient parser lets through
// (duplicate keys, a byte-order mark, invalid UTF-8, nesting past 127 levels),
// keeps integers apart from floating-point numbers, and words its failures the
// way our stored records have always reported them: "missing field `id` at
// line 3 column 5".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace lumivista {

// A place in the text: the line (from 1) and the number of bytes of that line
// read so far, which is the column of the last byte read.
struct JsonPos {
  uint32_t line = 1;
  uint32_t column = 0;
  bool operator==(const JsonPos&) const = default;
};

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonNumber {
  // An integer without fraction or exponent that fits 64 bits is Unsigned or
  // Negative; everything else (-0 and too-large integers included) is Float.
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// A buffered JSON value with the place where it ended, for records whose
// fields can only be read once the whole value is known.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  JsonNumber number;
  std::string string;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in text order, repeats kept
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map": how a failure names the value it met.
std::string describe_json(const JsonValue& v);
// A double as failures and the TOML writer show it: shortest digits that read
// back the same, never an exponent, ".0" after a whole number.
std::string format_json_double(double d);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space and tells what the next value is. Fails at the end of
  // the text ("EOF while parsing a value") or on a byte no value starts with
  // ("expected value").
  Result<JsonKind> peek();

  // Position of the last byte read, and of the next byte.
  JsonPos position() const { return pos_of(index_); }
  JsonPos peek_position() const { return pos_of(index_ < text_.size() ? index_ + 1 : index_); }

  Error error_at(std::string message, JsonPos pos) const;
  Error error_here(std::string message) const { return error_at(std::move(message), position()); }
  Error error_at_peek(std::string message) const { return error_at(std::move(message), peek_position()); }

  // Scalars; the reader must stand at such a value (after peek()).
  Result<std::string> read_string();
  Result<bool> read_bool();
  Status read_null();
  Result<JsonNumber> read_number();

  // Objects: begin_object consumes "{"; next_key consumes the separators and
  // the key (but not the colon), and at the end the closing "}" and gives none.
  // The value is then read with any reader call, which consumes the colon.
  Status begin_object();
  Result<std::optional<std::string>> next_key();
  // Arrays: begin_array consumes "["; next_element tells whether an element
  // follows, consuming the comma, or consumes "]" and gives false.
  Status begin_array();
  Result<bool> next_element();

  Status skip_value();
  Result<JsonValue> read_value();
  // The next value checked whole and given as its text, exactly as written
  // (for a value handed on to be read later by a record of its own).
  Result<std::string> read_raw_value();
  // Only white space may follow the value ("trailing characters").
  Status finish();

  // The reader's failure for a value of the wrong kind, as the typed readers
  // report it: "invalid type: <what was met>, expected <expected>". Scalars are
  // consumed for the description; arrays and objects are not.
  Error invalid_type(std::string_view expected);

  // Typed reads with the standard failure texts.
  Result<std::string> expect_string(std::string_view expected = "a string");
  Result<std::optional<std::string>> expect_optional_string(std::string_view expected = "a string");
  Result<bool> expect_bool(std::string_view expected = "a boolean");
  // An unsigned integer up to `max`; type_name is "u8", "u16", "u32" or "u64".
  Result<uint64_t> expect_unsigned(uint64_t max, std::string_view type_name);
  // True (and the null consumed) when the next value is null.
  Result<bool> take_null();
  // An enumeration name: a string, or an object with one member named after
  // the variant whose value is null. Fails with "unknown variant" listing
  // `names`, or "expected value" for a value that is neither.
  Result<size_t> expect_variant(std::span<const std::string_view> names);

 private:
  JsonPos pos_of(size_t index) const;
  void skip_ws();
  Status consume_colon_if_pending();
  Result<std::string> parse_string_body();
  Status parse_literal(std::string_view rest);
  Status enter();
  void leave() { ++depth_left_; }

  std::string_view text_;
  size_t index_ = 0;
  int depth_left_ = 128;
  bool colon_pending_ = false;
  // One state per open container: whether its first element is still to come.
  std::vector<bool> first_;
};

// Reads a buffered value's field with the standard failure texts; failures are
// placed at `pos` (where the enclosing value ended).
class JsonValueReader {
 public:
  JsonValueReader(const JsonReader& reader, JsonPos pos) : reader_(reader), pos_(pos) {}
  Error fail_here(std::string message) const { return reader_.error_at(std::move(message), pos_); }
  Error invalid_type(const JsonValue& v, std::string_view expected) const;
  Result<std::string> string(const JsonValue& v, std::string_view expected = "a string") const;
  Result<bool> boolean(const JsonValue& v, std::string_view expected = "a boolean") const;
  Result<uint64_t> unsigned_int(const JsonValue& v, uint64_t max, std::string_view type_name) const;
  // Enumeration by name (string or one-member object); non-strings fail with
  // "invalid type: ..., expected string or map".
  Result<size_t> variant(const JsonValue& v, std::span<const std::string_view> names) const;

 private:
  const JsonReader& reader_;
  JsonPos pos_;
};

}  // namespace lumivista
