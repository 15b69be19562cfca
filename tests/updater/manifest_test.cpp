// latest.json: the object and array forms and what makes one unreadable.
#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace lumivista::updater {
namespace {

// The object form is read by key, in any order: unknown members, nested or null, are skipped, and
// a missing sha256 or notes becomes an empty string. The array form goes by position, and its last
// two places may be left off.
TEST(Manifest, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    const char* json;
    Manifest want;
  } cases[] = {
      {R"({"version":"0.3.0","zip_url":"https://h/u.zip","sha256":"ab","notes":"n"})",
       {"0.3.0", "https://h/u.zip", "ab", "n"}},
      {R"( {"zip_url":"z","version":"1","extra":{"a":[1,null]},"n":null} )", {"1", "z", "", ""}},
      {R"(["1.0","z"])", {"1.0", "z", "", ""}},
      {R"(["1.0","z","ab"])", {"1.0", "z", "ab", ""}},
      {R"(["1.0","z","ab","notes"])", {"1.0", "z", "ab", "notes"}},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(c.json);
    // Ends the test on an unreadable row, since the next line dereferences the result.
    ASSERT_TRUE(m.has_value()) << c.json << ": " << m.error().full();
    EXPECT_EQ(*m, c.want) << c.json;
  }
}

// An optional member may be absent but not null or a number. A repeated key, text after the value,
// and arrays of one or five items are refused too.
TEST(Manifest, RefusesWhatIsNotAManifest) {
  for (const char* json : {
           R"({"version":null,"zip_url":"z"})",
           R"({"version":1,"zip_url":"z"})",
           R"({"zip_url":"z"})",
           R"({"version":"1"})",
           R"({"version":"1","zip_url":"z","sha256":null})",
           R"({"version":"1","zip_url":"z","notes":5})",
           R"({"version":"1","zip_url":"z","version":"2"})",
           R"({"version":"1","zip_url":"z"} x)",
           R"(["1"])",
           R"(["1","z","s","n","more"])",
           R"(["1",2])",
           R"("1.0")",
           "",
       }) {
    EXPECT_FALSE(read_manifest(json).has_value()) << json;
  }
}

}  // namespace
}  // namespace lumivista::updater
