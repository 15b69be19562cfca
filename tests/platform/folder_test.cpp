// Files below an open folder: never outside it, never through a link.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/folder.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::platform {
namespace {

namespace fs = std::filesystem;

TEST(OpenFolder, OpensBelowItOnlyAndKnowsWhenItWasReplaced) {
  lumivista::test::TempDir root;
  lumivista::test::write_file(root / "f" / "a" / "b.txt", "b");
  lumivista::test::write_file(root / "secret.txt", "s");
  fs::create_symlink(root / "secret.txt", root / "f" / "link.txt");
  fs::create_directory_symlink(root.path(), root / "f" / "up");
  auto folder = OpenFolder::open(root / "f");
  ASSERT_TRUE(folder) << folder.error().full();

  auto b = folder->open_below("a/b.txt");
  ASSERT_TRUE(b);
  char c = 0;
  EXPECT_EQ(::read(b->get(), &c, 1), 1);
  EXPECT_EQ(c, 'b');
  struct Case {
    const char* relative;
    int err;
  };
  for (auto [relative, err] : {Case{"link.txt", ELOOP}, Case{"up/secret.txt", ELOOP}, Case{"../secret.txt", EXDEV},
                               Case{"a/none", ENOENT}}) {
    auto refused = folder->open_below(relative);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().sys_errno(), err) << relative;
  }

  EXPECT_TRUE(folder->still_at(root / "f"));
  fs::rename(root / "f", root / "g");
  fs::create_directory(root / "f");
  EXPECT_FALSE(folder->still_at(root / "f"));
  EXPECT_FALSE(OpenFolder::open(root / "none"));
}

}  // namespace
}  // namespace lumivista::platform
