#include "common/safe_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumivista {
namespace {

namespace fs = std::filesystem;

TEST(ChildPath, TakesOnlyOnePlainNameAndStaysInTheFolder) {
  struct Case {
    std::string name;
    const char* child;  // null when refused
  };
  const Case cases[] = {
      {"a.img", "/q/pending/a.img"},
      {"앨범 2024 (1)", "/q/pending/앨범 2024 (1)"},
      {"..x", "/q/pending/..x"},  // a name that merely starts with dots
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"../done/a.json", nullptr},
      {"sub/a.img", nullptr},
      {"/etc/passwd", nullptr},
      {"..\\..\\x", nullptr},  // Windows reads these as separators
      {"a\\b", nullptr},
      {"C:", nullptr},
      {"C:x", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"a\nb", nullptr},
      {"\xff", nullptr},
      {std::string(256, 'a'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = child_path("/q/pending", c.name);
    if (c.child) {
      ASSERT_TRUE(child.has_value());
      EXPECT_EQ(*child, fs::path(c.child));
    } else {
      EXPECT_FALSE(child.has_value());
    }
  }
  EXPECT_EQ(child_path("rel", "a"), fs::path("rel/a"));
  EXPECT_EQ(child_path("", "a"), fs::path("a"));
}

TEST(LiesWithin, LooksAtNormalisedNamesWithoutClimbingOut) {
  struct Case {
    const char* folder;
    const char* path;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b/c", true},
      {"/a/b", "/a/b/c/d", true},
      {"/a/b/", "/a/b/c", true},
      {"/a/b", "/a/b/./c", true},
      {"/a/b", "/a/b/x/../c", true},
      {"/a/./b", "/a/b/c", true},
      {"/a/b", "/a/b/..c", true},
      {"/a/b", "/a/b/..\\x", true},  // one ordinary name on this system
      {"/a/b", "/a/b/C:", true},
      {"/a/b", "/a/b", false},  // the folder itself
      {"/a/b", "/a/b/", false},
      {"/a/b", "/a/b/.", false},
      {"/a/b", "/a/b/c/..", false},
      {"/a/b", "/a/bc", false},  // a sibling sharing the prefix
      {"/a/b", "/a/bc/d", false},
      {"/a/b", "/a/b/../bc/d", false},
      {"/a/b", "/a/b/../../etc/passwd", false},
      {"/a/b", "/a", false},
      {"/a/b", "/etc/passwd", false},
      {"/a/b", "", false},
      {"/a/b", "c", false},  // relative against absolute
      {"a/b", "/a/b/c", false},
      {"a/b", "a/b/c", true},
      {"a/b", "a/b/../c", false},
      {"", "c", true},
      {".", "c", true},
      {"", "..", false},
      {"", "../c", false},
      {"", ".", false},
      {"/", "/etc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.folder << " | " << c.path);
    EXPECT_EQ(lies_within(c.folder, c.path), c.within);
  }
}

}  // namespace
}  // namespace lumivista
