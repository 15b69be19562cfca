// Locks between processes: a second holder waits, a killed holder frees the
// lock, and two descriptors of one process exclude each other.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/file_lock.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::platform {
namespace {

using namespace std::chrono_literals;

// Checks the exclusive file lock between threads and between processes. A try has two layers: the
// outer result says whether trying worked, the inner one whether the lock was won, so a busy lock
// is a success holding nothing. A lock ends by release() or with its holder's process.
TEST(FileLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
  lumivista::test::TempDir dir;
  auto path = lock_path_for(dir.path() / "settings.json");
  EXPECT_EQ(path.filename(), "settings.json.lock");

  auto first = lock_file_exclusive(path);
  ASSERT_TRUE(first.has_value()) << first.error().full();
  auto busy = try_lock_file_exclusive(path);
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = lock_file_exclusive(path);
    got = second.has_value();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  first->release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(FileLock, AnotherProcessIsExcludedAndAKilledHolderFreesTheLock) {
  lumivista::test::TempDir dir;
  auto path = dir.path() / "x.lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = lock_file_exclusive(path);
    // Sent only after the lock attempt, so the parent's read also makes sure that its own try
    // comes later.
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = try_lock_file_exclusive(path);
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());

  kill(child, SIGKILL);
  // Once this returns the child is gone and its descriptors are closed, so the next try cannot
  // come too early.
  waitpid(child, nullptr, 0);
  auto free_now = try_lock_file_exclusive(path);
  ASSERT_TRUE(free_now.has_value());
  EXPECT_TRUE(free_now->has_value());
  close(ready[0]);
  close(ready[1]);
}

TEST(FileLock, AMissingFolderIsAnError) {
  lumivista::test::TempDir dir;
  // The lock file may be created, but not the folder around it.
  EXPECT_FALSE(lock_file_exclusive(dir.path() / "absent" / "a.lock").has_value());
}

}  // namespace
}  // namespace lumivista::platform
