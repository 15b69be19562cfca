/*
 * Checks the stored printer list and its single profiles, from JSON text to records and back. Most
 * texts are built from one minimal profile, extended through with(), so a test shows only the
 * members it is about. A store is written as indented text in a fixed member order, while a
 * profile's JSON value comes out with sorted keys. The failure tables compare whole messages for
 * the store and only the beginnings for profiles.
 */
#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "printer/profile.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

// Holds just the members without a default; the tests below show what the others become. It must
// end in the object's closing brace, because with() inserts in front of the last character.
constexpr const char* kMinimal =
    R"({"id":"p","name":"n","model":"generic_escpos","connection":{"kind":"win_system","printer_name":"P"},"print_width":576})";

// The extra text must bring its own leading comma: `,"enabled":null` lands between `576` and the
// final brace.
std::string with(std::string_view extra) {
  std::string s = kMinimal;
  s.insert(s.size() - 1, extra);
  return s;
}

TEST(PrinterStore, GoldenFileLoadsAndSavesBackByteForByte) {
  std::string golden = test::read_file(std::filesystem::path(LUMIVISTA_TEST_DATA_DIR) / "printers.json");
  auto store = PrinterStoreData::from_json(golden);
  ASSERT_TRUE(store) << store.error().to_string();
  // Fatal, because the next lines index the second and third printers.
  ASSERT_EQ(store->printers.size(), 3u);
  EXPECT_EQ(store->printers[1].strip_layout, Orientation::Portrait);
  // An empty list is a set value here, distinct from a member that is absent or null.
  EXPECT_EQ(store->printers[2].accepted_paper_types, std::vector<std::string>{});
  EXPECT_EQ(PrinterStoreData::to_json_text(*store), golden);
}

TEST(PrinterStore, EmptyFormsAndDefaults) {
  EXPECT_EQ(PrinterStoreData::to_json_text(*PrinterStoreData::from_json(" {} ")), "{\n  \"printers\": []\n}");
  auto store = PrinterStoreData::from_json(std::string(R"({"other":[1],"printers":[)") + kMinimal + "," + kMinimal + "]}");
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_EQ(store->printers.size(), 2u);  // the same id twice is the store's business
  const auto& p = store->printers[0];
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.print_height, 0u);
  EXPECT_FALSE(p.builtin);
  // Tests whether the optionals are set, not what they hold; an auto_rotate set to false would
  // fail this too.
  EXPECT_FALSE(p.accepted_paper_types || p.strip_layout || p.auto_rotate);
  std::string text = PrinterStoreData::to_json_text(*store);
  // The expected piece runs up to the profile's closing brace, which proves that an unset
  // accepted_paper_types is written as null while unset strip_layout and auto_rotate are left out.
  EXPECT_NE(text.find("\"enabled\": true,\n      \"print_width\": 576,\n      \"print_height\": 0,\n      \"builtin\": false,\n"
                      "      \"accepted_paper_types\": null\n    }"),
            std::string::npos)
      << text;
  auto nulls = PrinterProfile::from_json(with(R"(,"strip_layout":null,"auto_rotate":null,"unknown":{"x":1})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->strip_layout || nulls->auto_rotate);
}

// Null is refused for members that have a default but are not optional, such as enabled and
// print_height. Values are judged as they are met: `{"print_width":-1}` reports the number, not
// the missing id. Only a text whose values are all good gets as far as a missing member, and then
// `name` is named before print_width.
TEST(PrinterStore, FailureTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"printers":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"printers":[],"printers":[]})", "duplicate field `printers` at line 1 column 25"},
      {"[5]", "invalid type: integer `5`, expected a sequence at line 1 column 2"},
      {R"({"printers":[5]})", "invalid type: integer `5`, expected struct PrinterProfile at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct PrinterStoreData at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = PrinterStoreData::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  struct ProfileCase {
    std::string text;
    std::string starts;
  } profile_cases[] = {
      {with(R"(,"enabled":null)"), "invalid type: null, expected a boolean"},
      {with(R"(,"print_height":null)"), "invalid type: null, expected u32"},
      {with(R"(,"print_width":1)"), "duplicate field `print_width`"},
      {R"({"id":"p","model":"x"})", "unknown variant `x`, expected one of `bixolon_spp_r200`, `bixolon_srp350iii`, "
                                    "`bixolon_slp_dx423`, `zebra_zd230`, `generic_escpos`, `windows_generic`, `dnp_ds620`"},
      {R"({"id":"p","model":"GENERIC_ESCPOS"})", "unknown variant `GENERIC_ESCPOS`"},
      {R"({"id":"p","model":3})", "expected value at line 1 column 19"},
      {R"({"id":"p","model":null})", "expected value"},
      {R"({"id":"p","strip_layout":4})", "expected value"},
      {R"({"id":"p","strip_layout":"up"})", "unknown variant `up`, expected `landscape` or `portrait`"},
      {R"({"print_width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"print_width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"print_width":576.0})", "invalid type: floating point `576.0`, expected u32"},
      {R"({"id":"p","model":"dnp_ds620","connection":{"kind":"win_system","printer_name":"x"}})", "missing field `name`"},
      {R"({"accepted_paper_types":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"accepted_paper_types":"a"})", "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : profile_cases) {
    auto r = PrinterProfile::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().to_string().starts_with(c.starts)) << r.error().to_string();
  }
}

TEST(PrinterProfile, JsonValueSortsKeysAndNamesFollowTheModels) {
  auto full = PrinterProfile::from_json(with(R"(,"accepted_paper_types":["a"],"strip_layout":"landscape","auto_rotate":true)"));
  ASSERT_TRUE(full);
  std::string text = json_write::compact(full->to_json_value());
  EXPECT_TRUE(text.starts_with(R"({"accepted_paper_types":["a"],"auto_rotate":true,"builtin":false,"connection":{"kind":"win_system")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("print_width":576,"strip_layout":"landscape"})")) << text;
  auto minimal = PrinterProfile::from_json(kMinimal);
  // With strip_layout unset there is no key after print_width, so the text ends there.
  EXPECT_TRUE(json_write::compact(minimal->to_json_value()).ends_with(R"("print_height":0,"print_width":576})"));
  EXPECT_EQ(model_type_name(PrinterModel::BixolonSrp350III), "BixolonSrp350III");
  EXPECT_EQ(model_name(PrinterModel::DnpDs620), "dnp_ds620");
  // Positions count from one: auto_rotate is the last of the 11 members. Zero means no match,
  // since `Id` differs from `id` in case.
  EXPECT_EQ(PrinterProfile::match_field_name("auto_rotate"), 11);
  EXPECT_EQ(PrinterProfile::match_field_name("Id"), 0);
  // The positional form: at least six values, the rest defaulted.
  auto arr = PrinterProfile::from_json(R"(["p","n","zebra_zd230",{"kind":"win_spooler","printer_name":"Z"},false,812])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  // The fifth value is enabled and the sixth print_width, the last one that must be given.
  EXPECT_FALSE(arr->enabled);
  EXPECT_EQ(arr->print_width, 812u);
  // The message counts all 11 members, although six values are enough.
  EXPECT_EQ(PrinterProfile::from_json(R"(["p","n"])").error().to_string(),
            "invalid length 2, expected struct PrinterProfile with 11 elements at line 1 column 9");
}

}  // namespace
}  // namespace lumivista
