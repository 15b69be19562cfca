/*
 * Pins down how the JSON reader reports errors, classifies numbers and decodes strings. Input goes
 * through a small parse helper, which reads one value and then insists that nothing follows it, so
 * both steps are covered by the same tables. The exact wording and position of errors are part of
 * what is checked.
 */
#include <gtest/gtest.h>

#include "common/json_reader.hpp"

namespace lumivista {
namespace {

// A depth of 2 gives "[[]]".
std::string nested_arrays(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

// finish has to run after read_value: it is what rejects the "x" in "{}\n x", since the value
// before it is complete.
Result<JsonValue> parse(std::string_view text) {
  JsonReader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto s = r.finish(); !s) return fail(s.error());
  return v;
}

TEST(JsonReader, SyntaxFailuresAndTheirPlaces) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // 127 levels still pass while 128 fail above, which fixes the limit exactly.
  EXPECT_TRUE(parse(nested_arrays(127)));
}

// The largest unsigned 64-bit value stays an integer and the next one up turns into a float,
// losing digits. "-0" is a float because an integer cannot keep the sign of zero.
TEST(JsonReader, NumberKindsAndStrings) {
  struct Case {
    const char* text;
    JsonNumber::Kind kind;
    const char* described;
  } cases[] = {
      {"0", JsonNumber::Kind::Unsigned, "integer `0`"},
      {"18446744073709551615", JsonNumber::Kind::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", JsonNumber::Kind::Float, "floating point `18446744073709552000.0`"},
      {"-9223372036854775808", JsonNumber::Kind::Negative, "integer `-9223372036854775808`"},
      {"-0", JsonNumber::Kind::Float, "floating point `-0.0`"},
      {"1.0", JsonNumber::Kind::Float, "floating point `1.0`"},
      {"1e3", JsonNumber::Kind::Float, "floating point `1000.0`"},
      {"2.5e-7", JsonNumber::Kind::Float, "floating point `0.00000025`"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->number.kind, c.kind) << c.text;
    EXPECT_EQ(describe_json(*v), c.described) << c.text;
  }
  // The last two escapes are a surrogate pair and must merge into one character of four UTF-8
  // bytes.
  auto s = parse(R"("a\"\\\/\n\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->string, "a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(describe_json(*s), "string \"a\\\"\\\\/\\n\xC3\xA9\xF0\x9F\x98\x80\"");
  // Widening the float to double exposes its rounding, so the text is not "0.8".
  EXPECT_EQ(format_json_double(static_cast<double>(0.8f)), "0.800000011920929");
}

TEST(JsonReader, DuplicateKeysAreKeptForTheRecordReaders) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 2u);
}

}  // namespace
}  // namespace lumivista
