#include "common/safe_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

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

// The strict test for a file a record names: directly in the folder as the
// system will find it, never through a link, and never with a text the
// system would read differently from the one checked.
TEST(CheckPlainEntry, TakesOnlyAPlainEntryDirectlyInTheRealFolder) {
  test::TempDir root;
  const fs::path pending = root / "pending";
  fs::create_directories(pending / "sub");
  test::write_file(root / "secret.img", "x");
  test::write_file(pending / "ok.img", "x");
  fs::create_symlink(root / "secret.img", pending / "link.img");
  fs::create_directory_symlink(pending, root / "queue-link");
  // A NUL would end the path the system sees early, at a file outside the
  // folder that the text after it seemed to lead away from.
  const std::string nul = (root / "secret.img").string() + std::string(1, '\0') + "/../pending/ok.img";
  struct Case {
    fs::path path;
    EntryCheck check;
  };
  const Case cases[] = {
      {pending / "ok.img", EntryCheck::Plain},
      {pending / "missing.img", EntryCheck::Plain},  // reading it will say why
      {pending / "sub" / ".." / "ok.img", EntryCheck::Plain},
      {root / "queue-link" / "ok.img", EntryCheck::Plain},  // the same real folder
      {root / "secret.img", EntryCheck::Outside},
      {pending / ".." / "secret.img", EntryCheck::Outside},
      {pending / "sub" / "x.img", EntryCheck::Outside},
      {fs::path("/etc/passwd"), EntryCheck::Outside},
      {pending / ".", EntryCheck::Outside},
      {pending / "sub" / "..", EntryCheck::Outside},
      {pending, EntryCheck::Outside},
      {pending / "link.img", EntryCheck::Link},
      {nul, EntryCheck::ControlCharacter},
      {pending / "ok\n.img", EntryCheck::ControlCharacter},
      {pending / "ok\x7f.img", EntryCheck::ControlCharacter},
      {pending / "ok\xc2\x85.img", EntryCheck::ControlCharacter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(check_plain_entry(pending, c.path), c.check);
    EXPECT_EQ(lies_directly_in(pending, c.path), c.check == EntryCheck::Plain || c.check == EntryCheck::Link);
  }
  // The folder named through a link is the same folder.
  EXPECT_EQ(check_plain_entry(root / "queue-link", pending / "ok.img"), EntryCheck::Plain);
  EXPECT_EQ(check_plain_entry(root / "queue-link", root / "secret.img"), EntryCheck::Outside);
  // Relative paths are taken from the working folder, like the system does.
  EXPECT_TRUE(lies_directly_in(".", "a.img"));
  EXPECT_FALSE(lies_directly_in(".", "sub/a.img"));
}

// A ".." after a link steps back from where the link leads, not from the
// link's own name: the entry lies outside.
TEST(CheckPlainEntry, DotDotAfterALinkedFolderIsWhereTheLinkLeads) {
  test::TempDir root;
  const fs::path pending = root / "pending";
  fs::create_directories(pending);
  fs::create_directories(root / "elsewhere" / "deep");
  test::write_file(pending / "x.img", "queued");
  test::write_file(root / "elsewhere" / "x.img", "secret");
  fs::create_directory_symlink(root / "elsewhere" / "deep", pending / "dir-link");
  const fs::path through = pending / "dir-link" / ".." / "x.img";
  ASSERT_EQ(test::read_file(through), "secret");
  EXPECT_EQ(check_plain_entry(pending, through), EntryCheck::Outside);
  EXPECT_FALSE(lies_directly_in(pending, through));
  // Through a folder that is not there, the system finds nothing either.
  EXPECT_EQ(check_plain_entry(pending, pending / "no-such" / ".." / "x.img"), EntryCheck::Outside);
  EXPECT_EQ(check_plain_entry(pending, pending / "." / "x.img"), EntryCheck::Plain);
}

}  // namespace
}  // namespace lumivista
