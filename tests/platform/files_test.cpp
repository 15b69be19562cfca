// Files by path: a link is told from what it leads to, new files are never
// made through a link or over an existing one, a marker refuses a link when
// asked to, and removals keep to their kind of entry.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::platform {
namespace {

namespace fs = std::filesystem;
using lumivista::test::read_file;
using lumivista::test::write_file;

TEST(Files, ALinkIsToldFromItsTargetAndNeverWrittenThrough) {
  lumivista::test::TempDir dir;
  write_file(dir / "target.txt", "target");
  fs::create_symlink(dir / "target.txt", dir / "link");

  auto entry = entry_facts(dir / "link");
  auto target = target_facts(dir / "link");
  ASSERT_TRUE(entry && target);
  EXPECT_EQ(entry->type, EntryType::Link);
  EXPECT_EQ(target->type, EntryType::File);
  EXPECT_EQ(target->size, 6u);
  EXPECT_EQ(target->owner, current_user_id());
  EXPECT_EQ(target_facts(dir / "target.txt")->inode, target->inode);
  EXPECT_EQ(entry_facts(dir / "missing").error().sys_errno(), ENOENT);

  EXPECT_EQ(write_new_file(dir / "link", "other", 0600).error().sys_errno(), EEXIST);
  EXPECT_EQ(write_new_file(dir / "target.txt", "other", 0600).error().sys_errno(), EEXIST);
  EXPECT_EQ(create_or_empty_file(dir / "link", 0644, LastLink::Refuse).error().sys_errno(), ELOOP);
  EXPECT_EQ(read_file(dir / "target.txt"), "target");
  ASSERT_TRUE(create_or_empty_file(dir / "link", 0644, LastLink::Follow));
  EXPECT_EQ(read_file(dir / "target.txt"), "");

  ASSERT_TRUE(write_new_file(dir / "new.jpg", "picture", 0600));
  EXPECT_EQ(read_file(dir / "new.jpg"), "picture");
  EXPECT_EQ(entry_facts(dir / "new.jpg")->permissions & 077, 0u);
  ASSERT_TRUE(append_to_file(dir / "new.jpg", " more", 0644));
  EXPECT_EQ(read_file(dir / "new.jpg"), "picture more");
  ASSERT_TRUE(append_to_file(dir / "new.jpg", "fresh", 0644, true));
  EXPECT_EQ(read_file(dir / "new.jpg"), "fresh");
}

TEST(Files, RemovalsKeepToTheirKindAndRenamesReportTheSystemsError) {
  lumivista::test::TempDir dir;
  fs::create_directory(dir / "folder");
  write_file(dir / "folder" / "inside.txt", "x");

  EXPECT_EQ(remove_file(dir / "folder").error().sys_errno(), EISDIR);
  EXPECT_EQ(remove_empty_folder(dir / "folder").error().sys_errno(), ENOTEMPTY);
  EXPECT_EQ(create_folder(dir / "folder", 0700).error().sys_errno(), EEXIST);
  EXPECT_EQ(entry_facts(dir / "folder")->type, EntryType::Folder);

  ASSERT_TRUE(rename_entry(dir / "folder" / "inside.txt", dir / "moved.txt"));
  EXPECT_EQ(rename_entry(dir / "folder" / "inside.txt", dir / "again.txt").error().sys_errno(), ENOENT);
  ASSERT_TRUE(remove_empty_folder(dir / "folder"));
  ASSERT_TRUE(remove_file(dir / "moved.txt"));
  EXPECT_FALSE(fs::exists(dir / "moved.txt"));
}

}  // namespace
}  // namespace lumivista::platform
