// A folder held open: whole files created once, second names, renames over a
// name, removals that never take a folder, and links never followed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/folder.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::platform {
namespace {

namespace fs = std::filesystem;
using lumivista::test::read_file;
using lumivista::test::write_file;

TEST(Folder, FilesAreWrittenWholeOnceAndRenamedOrLinkedByName) {
  lumivista::test::TempDir dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder.has_value()) << folder.error().full();

  ::mode_t old_mask = ::umask(077);
  auto created = folder->create_file("a.exe", "program", 0755);
  ::umask(old_mask);
  ASSERT_TRUE(created.has_value()) << created.error().full();
  struct stat st{};
  ASSERT_EQ(::stat((dir / "a.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the umask does not narrow it
  auto again = folder->create_file("a.exe", "other", 0755);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sys_errno(), EEXIST);
  EXPECT_EQ(read_file(dir / "a.exe"), "program");

  ASSERT_TRUE(folder->link("a.exe", "a.exe.old").has_value());
  EXPECT_EQ(folder->link("a.exe", "a.exe.old").error().sys_errno(), EEXIST);
  ASSERT_TRUE(folder->create_file("a.exe.new", "new program", 0755).has_value());
  ASSERT_TRUE(folder->rename("a.exe.new", "a.exe").has_value());
  EXPECT_EQ(read_file(dir / "a.exe"), "new program");
  EXPECT_EQ(read_file(dir / "a.exe.old"), "program");
  EXPECT_TRUE(folder->sync().has_value());

  auto names = folder->names().value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.exe", "a.exe.old"}));
  EXPECT_EQ(folder->read_file("a.exe", 100).value(), "new program");
  EXPECT_EQ(folder->read_file("a.exe", 5).error().sys_errno(), EFBIG);
  ASSERT_TRUE(folder->remove("a.exe.old").has_value());
  EXPECT_EQ(folder->remove("a.exe.old").error().sys_errno(), ENOENT);
}

TEST(Folder, LinksAndFoldersAreNeverTakenForFiles) {
  lumivista::test::TempDir dir;
  write_file(dir / "outside.txt", "outside");
  fs::create_symlink(dir / "outside.txt", dir / "link.exe");
  write_file(dir / "sub" / "inside", "x");
  auto folder = Folder::open(dir.path()).value();

  EXPECT_EQ(folder.kind("outside.txt"), EntryKind::File);
  EXPECT_EQ(folder.kind("link.exe"), EntryKind::Other);
  EXPECT_EQ(folder.kind("sub"), EntryKind::Other);
  EXPECT_EQ(folder.kind("missing"), EntryKind::Missing);
  EXPECT_FALSE(folder.read_file("link.exe", 100).has_value());
  // Writing through a link or removing a folder fails, and changes nothing.
  EXPECT_EQ(folder.create_file("link.exe", "x", 0644).error().sys_errno(), EEXIST);
  EXPECT_EQ(folder.remove("sub").error().sys_errno(), EISDIR);
  EXPECT_EQ(read_file(dir / "outside.txt"), "outside");
  EXPECT_TRUE(fs::exists(dir / "sub" / "inside"));
}

}  // namespace
}  // namespace lumivista::platform
