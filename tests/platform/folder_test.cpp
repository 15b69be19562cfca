// Folders held open: whole files created once, second names, renames over a
// name, removals that never take a folder, links never followed; files below
// an open folder never outside it and never through a link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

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
  // With a umask of 077 a plain open would turn 0755 into 0700, so the 0755 expected below shows
  // that the mode asked for is the mode set. The umask belongs to the whole process, so it is put
  // back right after this one call.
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

  // The second name stands for the same file as the first. The rename below then puts a new file
  // under a.exe only, so a.exe.old must still read "program". Linking after the rename would keep
  // the new contents instead.
  ASSERT_TRUE(folder->link("a.exe", "a.exe.old").has_value());
  EXPECT_EQ(folder->link("a.exe", "a.exe.old").error().sys_errno(), EEXIST);
  ASSERT_TRUE(folder->create_file("a.exe.new", "new program", 0755).has_value());
  ASSERT_TRUE(folder->rename("a.exe.new", "a.exe").has_value());
  EXPECT_EQ(read_file(dir / "a.exe"), "new program");
  EXPECT_EQ(read_file(dir / "a.exe.old"), "program");
  EXPECT_TRUE(folder->sync().has_value());

  // A folder lists its names in no fixed order, hence the sort. a.exe.new must be absent because
  // the rename moved it rather than copying it.
  auto names = folder->names().value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.exe", "a.exe.old"}));
  EXPECT_EQ(folder->read_file("a.exe", 100).value(), "new program");
  // "new program" is 11 bytes: a limit of 100 lets it through, while a limit of 5 has to give an
  // error and not the first 5 bytes.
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
  // The link leads to a regular file and is still Other, so the kind is that of the entry itself
  // and not of its target.
  EXPECT_EQ(folder.kind("link.exe"), EntryKind::Other);
  EXPECT_EQ(folder.kind("sub"), EntryKind::Other);
  EXPECT_EQ(folder.kind("missing"), EntryKind::Missing);
  EXPECT_FALSE(folder.read_file("link.exe", 100).has_value());
  // Writing through a link or removing a folder fails, and changes nothing.
  EXPECT_EQ(folder.create_file("link.exe", "x", 0644).error().sys_errno(), EEXIST);
  // The folder is not empty, yet the error must be EISDIR and not ENOTEMPTY: the name is refused
  // for being a folder, whatever it holds.
  EXPECT_EQ(folder.remove("sub").error().sys_errno(), EISDIR);
  EXPECT_EQ(read_file(dir / "outside.txt"), "outside");
  EXPECT_TRUE(fs::exists(dir / "sub" / "inside"));
}


TEST(OpenFolder, OpensBelowItOnlyAndKnowsWhenItWasReplaced) {
  lumivista::test::TempDir root;
  lumivista::test::write_file(root / "f" / "a" / "b.txt", "b");
  lumivista::test::write_file(root / "secret.txt", "s");
  fs::create_symlink(root / "secret.txt", root / "f" / "link.txt");
  fs::create_directory_symlink(root.path(), root / "f" / "up");
  // Told by a look, never opened: a folder, and a FIFO as the name or on the way.
  ASSERT_EQ(::mkfifo((root / "f" / "a" / "pipe").c_str(), 0600), 0);
  auto folder = OpenFolder::open(root / "f");
  ASSERT_TRUE(folder) << folder.error().full();

  // The descriptor that comes back is read directly, which proves that it is open on the file's
  // contents and not merely that the name was found.
  auto b = folder->open_below("a/b.txt");
  ASSERT_TRUE(b);
  char c = 0;
  EXPECT_EQ(::read(b->file.get(), &c, 1), 1);
  EXPECT_EQ(c, 'b');
  struct Case {
    const char* relative;
    int err;
  };
  // Both up/secret.txt and ../secret.txt would reach a file that exists, so only the rule against
  // links (ELOOP) and the rule against leaving the folder (EXDEV) can stop them. Opening a/pipe
  // for reading could block for want of a writer, so a hang here means that the FIFO was opened.
  for (auto [relative, err] : {Case{"link.txt", ELOOP}, Case{"up/secret.txt", ELOOP}, Case{"../secret.txt", EXDEV},
                               Case{"a/none", ENOENT}, Case{"a", EISDIR}, Case{"a/pipe", EINVAL},
                               Case{"a/pipe/b.txt", ENOTDIR}}) {
    auto refused = folder->open_below(relative);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().sys_errno(), err) << relative;
  }

  EXPECT_TRUE(folder->still_at(root / "f"));
  // The open folder goes along with the rename to g, and the f made next is a different folder.
  // still_at has to tell the two apart by identity, since a folder does exist at the old path
  // again.
  fs::rename(root / "f", root / "g");
  fs::create_directory(root / "f");
  EXPECT_FALSE(folder->still_at(root / "f"));
  EXPECT_FALSE(OpenFolder::open(root / "none"));
}

}  // namespace
}  // namespace lumivista::platform
