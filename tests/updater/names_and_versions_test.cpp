// The updater's pure rules: version triples, which archive entries become
// which program files, which backups the clean-up removes, and the digest
// comparison.
#include <gtest/gtest.h>

#include "updater/file_names.hpp"
#include "updater/update.hpp"
#include "updater/version.hpp"

namespace lumivista::updater {
namespace {

// The text is trimmed (U+3000 counts as a space), leading v's are dropped, and the rest is cut at
// dots, dashes and plus signs. The first three parts are read as numbers, and a part that is
// empty, not a number or too large becomes 0. So "1.2-rc1" gives 1, 2, 0, and
// 18446744073709551616, one more than 64 bits hold, gives 0.
TEST(VersionTriple, ParsesTheWaysVersionsAreWritten) {
  struct Case {
    const char* text;
    VersionTriple want;
  } cases[] = {
      {"v1.2.3-beta.4", {1, 2, 3}},
      {" \t0.3\u3000 ", {0, 3, 0}},
      {"1.2-rc1", {1, 2, 0}},
      {"0.2.10", {0, 2, 10}},
      {"V0.3.0", {0, 3, 0}},  // an upper-case V is no prefix: "V0" reads as 0
      {"1..3", {1, 0, 3}},
      {"", {0, 0, 0}},
      {"vv1.2", {1, 2, 0}},
      {"1+2+3+4", {1, 2, 3}},
      {"1.2.", {1, 2, 0}},
      {"18446744073709551615.18446744073709551616.1", {18446744073709551615ull, 0, 1}},
      {"1.x.3", {1, 0, 3}},
      {"1.2.3.4.5", {1, 2, 3}},
      {"+1.2", {0, 1, 2}},
      {"abc", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
}

// Relies on kBuiltInVersion reading as 0.2.1. A suffix falls outside the triple, so "0.2.1-rc2" is
// equal and not newer, and text without numbers reads as 0.0.0, which is lower.
TEST(VersionTriple, OnlyAHigherTripleIsNewer) {
  auto newer = [](const char* v) { return parse_version_triple(v) > parse_version_triple(kBuiltInVersion); };
  for (const char* same : {"0.2.1", "v0.2.1", "0.2.1-rc2", " 0.2.1 ", "v0.2.1-hotfix", "abc", ""}) {
    EXPECT_FALSE(newer(same)) << same;
  }
  for (const char* v : {"0.2.2", "0.3", "1", "V0.3.0"}) EXPECT_TRUE(newer(v)) << v;
  // Parts compare as numbers; as text, "10" would sort before "9".
  EXPECT_GT(parse_version_triple("0.2.10"), parse_version_triple("0.2.9"));
}

// Both slashes separate folders, and only the last part is kept. A ".." may step back inside the
// archive, as in "a/../app.exe", but one step above its top refuses the entry, as do a leading
// slash, a colon and control characters. Extensions match in lower case only.
TEST(EntryFileName, ReducesEntryNamesToOneProgramFileOrNothing) {
  struct Case {
    // A view with its own length keeps all 8 bytes of the row with a NUL inside; a plain C string
    // would end after "ap".
    std::string_view entry;
    const char* want;  // nullptr: skipped
  } cases[] = {
      {"app.exe", "app.exe"},
      {"bin/app.exe", "app.exe"},
      {"bin\\app.exe", "app.exe"},
      {"bin/tools\\x.dll", "x.dll"},
      {"a/../app.exe", "app.exe"},
      {"./run.bat", "run.bat"},
      {"a//b.exe", "b.exe"},
      {"../app.exe", nullptr},
      {"a/../../app.exe", nullptr},
      {"..\\app.exe", nullptr},
      {"/app.exe", nullptr},
      {"\\app.exe", nullptr},
      {"\\\\server\\share\\app.exe", nullptr},
      {"//server/share/app.exe", nullptr},
      {"C:app.exe", nullptr},
      {"c:/app.exe", nullptr},
      {"bin/C:app.exe", nullptr},
      {"APP.EXE", nullptr},
      {"SETUP.EXE", nullptr},
      {"readme.txt", nullptr},
      {"config.toml", nullptr},
      {"sub/", nullptr},
      {"sub\\", nullptr},
      {"a/..", nullptr},
      {"a/.", nullptr},
      {"", nullptr},
      {std::string_view("ap\0p.exe", 8), nullptr},
      {"tab\t.exe", nullptr},
      {"app.exe.old", nullptr},
  };
  for (const auto& c : cases) {
    auto got = entry_file_name(c.entry);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.entry;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.entry;
    }
  }
}

// What is left after taking off ".old" must itself be a program file name. "x.exe.old.old" leaves
// "x.exe.old", which is none, and ".old" leaves nothing.
TEST(BackedUpProgram, OnlyBackupsOfProgramFilesAreCleanedUp) {
  struct Case {
    const char* name;
    const char* original;
  } cases[] = {
      {"x.exe.old", "x.exe"},
      {"lumivista-updater.exe.old", "lumivista-updater.exe"},
      {"a.dll.old", "a.dll"},
      {"run.bat.old", "run.bat"},
      {"x.OLD", nullptr},
      {".old", nullptr},
      {"..old", nullptr},
      {"notes.txt.old", nullptr},
      {"x.exe.old.old", nullptr},
      {"x.exe", nullptr},
      {"X.EXE.old", nullptr},
  };
  for (const auto& c : cases) {
    auto got = backed_up_program(c.name);
    if (c.original) {
      EXPECT_EQ(got, std::optional<std::string_view>(c.original)) << c.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
    }
  }
}

// The first argument is the digest as published, the second the computed one. A blank published
// digest fails even against an empty one, so a manifest without a digest cannot pass the check.
TEST(Sha256Rule, TrimsAndIgnoresCaseButNeverMatchesNothing) {
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  std::string upper = digest;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(sha256_matches(digest, digest));
  EXPECT_TRUE(sha256_matches(upper, digest));
  EXPECT_TRUE(sha256_matches("  " + digest + "\n", digest));
  EXPECT_FALSE(sha256_matches(digest.substr(1), digest));
  EXPECT_FALSE(sha256_matches(digest + "0", digest));
  EXPECT_FALSE(sha256_matches("", digest));
  EXPECT_FALSE(sha256_matches("   ", digest));
  EXPECT_FALSE(sha256_matches("", ""));
}

}  // namespace
}  // namespace lumivista::updater
