// Files by path: a link is told from what it leads to, new files are never
// made through a link or over an existing one, a marker refuses a link when
// asked to, and removals keep to their kind of entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "fakes/pty_pair.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "support/open_watch.hpp"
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

// A FIFO, a terminal (standing for a serial port) reached through a link,
// or a folder where a file is made, emptied, appended to or locked: each is
// refused at once without being opened, links refused where they are.
TEST(Files, TheWritersAndTheLockRefuseWhatIsNoRegularFileWithoutOpeningIt) {
  using namespace std::chrono_literals;
  lumivista::test::TempDir dir;
  lumivista::test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  fs::create_symlink(pty.slave_path(), dir / "port");
  fs::create_directory(dir / "folder");
  lumivista::test::OpenWatch opens;
  ASSERT_TRUE(opens.watch(dir / "fifo"));
  ASSERT_TRUE(opens.watch(pty.slave_path()));

  struct Writer {
    const char* name;
    bool follows;  // a link at the path is followed
    std::function<Status(const fs::path&)> write;
  };
  const Writer writers[] = {
      {"create_or_empty_file (links followed)", true,
       [](const fs::path& p) { return create_or_empty_file(p, 0644, LastLink::Follow); }},
      {"create_or_empty_file (links refused)", false,
       [](const fs::path& p) { return create_or_empty_file(p, 0644, LastLink::Refuse); }},
      {"append_to_file", true, [](const fs::path& p) { return append_to_file(p, "line\n", 0644); }},
      {"append_to_file (emptied first)", true, [](const fs::path& p) { return append_to_file(p, "line\n", 0644, true); }},
      {"try_lock_file_exclusive", false,
       [](const fs::path& p) -> Status {
         auto lock = try_lock_file_exclusive(p);
         if (!lock) return fail(lock.error());
         return ok();
       }},
  };
  for (const auto& w : writers) {
    for (const char* entry : {"fifo", "fifo-link", "port", "folder"}) {
      SCOPED_TRACE(fmt::format("{} at {}", w.name, entry));
      const std::string here = entry;
      const int expected = here == "folder" ? EISDIR : here == "fifo" || w.follows ? EINVAL : ELOOP;
      auto writing = std::async(std::launch::async, [&] { return w.write(dir / entry); });
      if (writing.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after 5 s";
        // A reader lets the writer's open go on; kept open until it is done.
        const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writing.wait();
        if (reader >= 0) ::close(reader);
      }
      auto written = writing.get();
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().sys_errno(), expected) << written.error().full();
    }
  }
  EXPECT_EQ(opens.opens(dir / "fifo"), 0u);
  EXPECT_EQ(opens.opens(pty.slave_path()), 0u);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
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
