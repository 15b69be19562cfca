// The record table itself: what the stored records' tests do not reach
// (positional defaults, null kept as the default, wrong kinds counted as
// absent, nested records and lists, refused unknown keys, buffered values).
#include <gtest/gtest.h>

#include "common/json_record.hpp"

namespace lumivista {
namespace {

using json_record::Form;
using json_record::optional;
using json_record::required;
using namespace std::string_view_literals;

enum class Colour { Red, Green };
// The names stand in enumerator order because the table carries no values of its own: index 0 is
// Colour::Red, index 1 is Colour::Green. A new enumerator needs its name at the same index.
constexpr std::array kColours = {"red"sv, "green"sv};

struct Part {
  std::string name;
  uint16_t size = 0;
};

// The members differ in the reading rule that parcel_record() gives them, and an initialiser is
// what remains when the key is left out. level starts at 12 rather than 0, which tells a kept
// default from a zeroed value.
struct Parcel {
  std::string id;
  uint8_t level = 12;
  std::string label;
  std::optional<Colour> colour;
  bool fragile = false;
  std::vector<Part> parts;
  std::optional<Part> spare;
  JsonValue note;
};

const json_record::Record<Part>& part_record() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid. The array form needs both fields: ["p"] stops at one and fails with length 1.
  // refusing_unknown() is what turns the misspelt key `sise` into an error.
  static const json_record::Record<Part> record(Form("struct Part").positional(2).refusing_unknown(),
                                                {required("name", &Part::name), required("size", &Part::size)});
  return record;
}

const json_record::Record<Parcel>& parcel_record() {
  // The list order is also the slot order of the array form, so a field inserted in the middle
  // shifts the later ones. positional(2) lets an array stop after id and level, yet a shorter one
  // is told of 8 elements, the full field count.
  static const json_record::Record<Parcel> record(
      Form("struct Parcel").positional(2),
      {
          required("id", &Parcel::id),
          optional("level", &Parcel::level),
          optional("label", &Parcel::label).or_null(),
          optional("colour", &Parcel::colour, kColours),
          optional("fragile", &Parcel::fragile).wrong_kind_as_absent(),
          optional("parts", &Parcel::parts, json_record::list_of(part_record().codec())),
          optional("spare", &Parcel::spare, json_record::optional_of(part_record().codec())),
          optional("note", &Parcel::note),
      });
  return record;
}

// Success becomes the text "read", so a case that parses against expectation shows up as a plain
// mismatch with the error it should have given.
std::string failure(const json_record::Record<Parcel>& record, std::string_view text) {
  auto r = record.parse(text);
  return r ? "read" : r.error().to_string();
}

TEST(JsonRecord, ObjectsTakeDefaultsNullsAndNestedRecords) {
  auto p = parcel_record().parse(R"({"id":"a"})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->level, 12);
  EXPECT_TRUE(p->parts.empty());
  EXPECT_FALSE(p->spare);
  EXPECT_EQ(p->note.kind, JsonKind::Null);

  // The required id comes last, and both record forms are mixed: spare and the second part are
  // arrays, while the first part is an object with its keys swapped. 65535 is the largest value
  // the uint16_t size can hold.
  p = parcel_record().parse(R"({"note":{"any":[1,"x"]},"spare":["s",2],"parts":[{"size":1,"name":"p"},["q",65535]],)"
                            R"("label":null,"colour":"green","fragile":true,"id":"b"})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->label, "");
  EXPECT_EQ(p->colour, Colour::Green);
  EXPECT_TRUE(p->fragile);
  ASSERT_EQ(p->parts.size(), 2u);
  EXPECT_EQ(p->parts[1].name, "q");
  EXPECT_EQ(p->parts[1].size, 65535);
  EXPECT_EQ(p->spare->size, 2);
  ASSERT_EQ(p->note.members.size(), 1u);
  EXPECT_EQ(p->note.members[0].second.items[1].string, "x");

  p = parcel_record().parse(R"({"id":"c","colour":null,"spare":null,"label":"l"})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->colour || p->spare);
  EXPECT_EQ(p->label, "l");
}

TEST(JsonRecord, FailuresNameTheFaultAndItsPlace) {
  struct Case {
    const char* text;
    // Columns count from 1 and mark the last character looked at when the fault was seen. In
    // {"id":"a","level":null} the word null fills columns 19 to 22, which gives 22; a missing
    // field is noticed only at the closing brace of its object.
    const char* error;
  } cases[] = {
      // null only where the field takes it
      {R"({"id":"a","level":null})", "invalid type: null, expected u8 at line 1 column 22"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","parts":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      // a wrong kind is absent only where the field says so; a repeat is still refused
      {R"({"id":"a","label":5})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"id":"a","fragile":1,"fragile":true})", "duplicate field `fragile` at line 1 column 31"},
      // nested records fail where the fault is
      {R"({"id":"a","parts":[{"name":"p","size":70000}]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 43"},
      {R"({"id":"a","parts":[{"size":1}]})", "missing field `name` at line 1 column 29"},
      {R"({"id":"a","parts":[{"name":"p","size":1,"sise":2}]})",
       "unknown field `sise`, expected `name` or `size` at line 1 column 46"},
      {R"({"id":"a","parts":[["p"]]})", "invalid length 1, expected struct Part with 2 elements at line 1 column 24"},
      {R"({"id":"a","spare":5})", "invalid type: integer `5`, expected struct Part at line 1 column 19"},
      {R"({"id":"a","colour":"blue"})", "unknown variant `blue`, expected `red` or `green` at line 1 column 25"},
      // the positional form
      {R"(["a"])", "invalid length 1, expected struct Parcel with 8 elements at line 1 column 5"},
      {R"(["a",1,"l",null,false,[],null,{},0])", "trailing characters at line 1 column 34"},
      {R"([5,1])", "invalid type: integer `5`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(parcel_record(), c.text), c.error) << c.text;
}

TEST(JsonRecord, PositionalFormKeepsTheDefaultsOfWhatItLeavesOut) {
  // Four of the eight slots are given. The null is label, which or_null() turns into its default;
  // fragile, the fifth slot, is not reached and keeps false.
  auto p = parcel_record().parse(R"(["a",3,null,"red"])");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->id, "a");
  EXPECT_EQ(p->level, 3);
  EXPECT_EQ(p->label, "");
  EXPECT_EQ(p->colour, Colour::Red);
  EXPECT_FALSE(p->fragile);
  // A record without a positional form refuses an array just past its bracket.
  static const json_record::Record<Part> keyed(Form("struct Keyed"), {required("name", &Part::name)});
  auto k = keyed.parse(R"(["n"])");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().to_string(), "invalid type: sequence, expected struct Keyed at line 1 column 1");
}

TEST(JsonRecord, WrongKindCountsAsAbsentWhereTheFieldSaysSo) {
  // The last text puts an object in the slot of fragile. The whole value has to be skipped, or the
  // array's closing bracket would not be found after it.
  for (const char* text : {R"({"id":"a","fragile":"yes"})", R"({"id":"a","fragile":[true]})",
                           R"({"id":"a","fragile":null})", R"(["a",0,"",null,{"x":1}])"}) {
    auto p = parcel_record().parse(text);
    ASSERT_TRUE(p) << text << ": " << p.error().to_string();
    EXPECT_FALSE(p->fragile) << text;
  }
  // A required field of the wrong kind is then missing; the right kind out of
  // range is still refused.
  struct Counted {
    std::string name;
    uint8_t count = 0;
  };
  static const json_record::Record<Counted> lenient(
      Form("struct Counted"), {required("name", &Counted::name).wrong_kind_as_absent(),
                               optional("count", &Counted::count).wrong_kind_as_absent()});
  // Both values are of the wrong kind, but only name is required. The fault shows at the closing
  // brace, column 22, once no usable name has turned up.
  auto absent = lenient.parse(R"({"name":1,"count":"2"})");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "missing field `name` at line 1 column 22");
  auto c = lenient.parse(R"({"name":"n","count":"2"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 0);
  auto wide = lenient.parse(R"({"name":"n","count":300})");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().to_string(), "invalid value: integer `300`, expected u8 at line 1 column 23");
}

TEST(JsonRecord, BufferedValuesFailWhereTheirRecordEnded) {
  JsonReader reader(R"({"a":[{"name":"p","size":1,"name":"q"},["p",1,2],["p"],{"name":"p","size":"1"},[["p",1]]]})");
  auto v = reader.read_value();
  ASSERT_TRUE(v);
  // The position is taken after read_value() has consumed the text, so it is that of the final
  // brace, column 90. The failures below come from the buffered tree and report that one place.
  const JsonValueReader r(reader, reader.position());
  const auto& items = v->members[0].second.items;
  // The tree keeps both name members, so the repeat is still there to be found when the record
  // reads them.
  EXPECT_EQ(part_record().read_members(items[0].members, r).error().to_string(),
            "duplicate field `name` at line 1 column 90");
  EXPECT_EQ(part_record().read_elements(items[1].items, r).error().to_string(),
            "invalid length 3, expected 2 elements in sequence at line 1 column 90");
  EXPECT_EQ(part_record().read_elements(items[2].items, r).error().to_string(),
            "invalid length 1, expected struct Part with 2 elements at line 1 column 90");
  EXPECT_EQ(part_record().read_members(items[3].members, r).error().to_string(),
            "invalid type: string \"1\", expected u16 at line 1 column 90");
  std::vector<Part> parts;
  ASSERT_TRUE(json_record::list_of(part_record().codec()).read_value(items[4], r, parts));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "p");
}

}  // namespace
}  // namespace lumivista
