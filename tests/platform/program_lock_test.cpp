// Program locks between processes: the holder is named and a second copy
// turned away, starters at once start one copy, a holder's end asks it
// first and kills it only after the grace, a holder whose lock file is
// removed or replaced takes it again or gives way, and a second name of a
// lock file is no lock at another path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/program_lock.hpp"
#include "support/child_process.hpp"

namespace lumivista::platform {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A copy in a child process: it takes the lock of `image`, then behaves as
// `on_term` says when asked to end, and otherwise waits to be killed.
enum class OnTerm { End, EndAfter200ms, Ignore };
pid_t start_copy(const std::string& image, OnTerm on_term = OnTerm::End) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // What the parent holds (a starter's start lock among them) stays its own,
  // as an exec would leave it.
  ::close_range(3, ~0U, 0);
  if (on_term == OnTerm::Ignore) ::signal(SIGTERM, SIG_IGN);
  if (on_term == OnTerm::EndAfter200ms) {
    ::signal(SIGTERM, [](int) {
      ::usleep(200'000);
      ::_exit(0);
    });
  }
  auto held = hold_program_lock(image);
  if (!held || *held) ::_exit(3);
  for (;;) ::pause();
}

// A copy that looks after its lock as the programs do (every 50 ms where
// it cannot watch): it ends with 7 when it gives way.
pid_t start_kept_copy(const std::string& image) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close_range(3, ~0U, 0);
  auto held = hold_program_lock(image);
  if (!held || *held) ::_exit(3);
  keep_program_lock(image, "test", [] { ::_exit(7); }, 50ms);
  for (;;) ::pause();
}

// Ends a copy and gives how it ended: its exit code, or -1 when it had to
// be killed after `deadline`.
int end_copy(pid_t copy, std::chrono::milliseconds deadline = 0ms) {
  int status = 0;
  if (test::eventually([&] { return ::waitpid(copy, &status, WNOHANG) == copy; }, deadline)) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::kill(copy, SIGKILL);
  ::waitpid(copy, &status, 0);
  return -1;
}

std::string image_name(const char* what) { return fmt::format("lv-{}-{}.exe", what, ::getpid()); }

struct stat lstat_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) st.st_nlink = 0;
  return st;
}
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

TEST(ProgramLock, TheHolderIsNamedASecondCopyTurnedAwayAndAnEndFreesIt) {
  const std::string image = image_name("holder");
  EXPECT_FALSE(program_lock_holder(image));
  const pid_t copy = start_copy(image);
  wait_until_program_lock_held(image, copy);
  EXPECT_EQ(program_lock_holder(image), copy);
  auto second = hold_program_lock(image);
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(*second, copy);

  auto start = ProgramStart::take(image);
  auto ended = start.end_holder(5s, 5s);
  EXPECT_EQ(ended.kind, ProgramStart::Ended::Kind::Ended);
  EXPECT_EQ(ended.pid, copy);
  EXPECT_FALSE(program_lock_holder(image));
  ::waitpid(copy, nullptr, 0);
  EXPECT_EQ(start.end_holder(5s, 5s).kind, ProgramStart::Ended::Kind::NoneRunning);
}

// Starters at once, each in a thread of its own under the start lock: one
// copy is started, the others find it.
TEST(ProgramLock, StartersAtOnceStartOneCopy) {
  const std::string image = image_name("starters");
  std::atomic<int> started{0};
  std::vector<pid_t> pids(8);
  std::vector<std::thread> starters;
  for (auto& pid : pids) {
    starters.emplace_back([&] {
      auto start = ProgramStart::take(image);
      auto outcome = start.start_unless_running([&]() -> Result<pid_t> {
        ++started;
        return start_copy(image);
      });
      pid = outcome.pid;
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(started.load(), 1);
  for (pid_t pid : pids) EXPECT_EQ(pid, pids.front());
  ::kill(pids.front(), SIGKILL);
  ::waitpid(pids.front(), nullptr, 0);
}

// The holder is asked first and given its grace; only one that does not end
// within it is killed.
TEST(ProgramLock, AnEndAsksFirstAndKillsOnlyAfterTheGrace) {
  struct Case {
    OnTerm on_term;
    ProgramStart::Ended::Kind kind;
    std::chrono::milliseconds at_least;
  };
  for (const auto& c : {Case{OnTerm::EndAfter200ms, ProgramStart::Ended::Kind::Ended, 200ms},
                        Case{OnTerm::Ignore, ProgramStart::Ended::Kind::Killed, 300ms}}) {
    const std::string image = image_name("ending");
    const pid_t copy = start_copy(image, c.on_term);
    wait_until_program_lock_held(image, copy);
    ASSERT_EQ(program_lock_holder(image), copy);
    auto t0 = Steady::now();
    auto ended = ProgramStart::take(image).end_holder(300ms, 5s);
    EXPECT_EQ(ended.kind, c.kind);
    EXPECT_GE(Steady::now() - t0, c.at_least);
    EXPECT_FALSE(program_lock_holder(image));
    ::waitpid(copy, nullptr, 0);
  }
}

// The lock file removed while its holder runs: the holder makes it again and
// is named by it. Replaced by a file another copy holds: the holder gives way.
TEST(ProgramLock, AHolderTakesARemovedLockFileAgainAndGivesWayToACopyHoldingANewOne) {
  const std::string image = image_name("kept");
  const pid_t copy = start_kept_copy(image);
  wait_until_program_lock_held(image, copy);
  const std::filesystem::path path = program_lock_folder() / (image + ".lock");
  std::filesystem::remove(path);
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(path) && program_lock_holder(image) == copy; }, 5s));

  const std::string elsewhere = image_name("elsewhere");
  const pid_t other = start_copy(elsewhere);
  wait_until_program_lock_held(elsewhere, other);
  std::filesystem::rename(program_lock_folder() / (elsewhere + ".lock"), path);
  EXPECT_EQ(end_copy(copy, 5s), 7) << "the holder did not give way";
  EXPECT_EQ(program_lock_holder(image), other);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A second name of another copy's lock file at a lock path (linked to a
// temporary name, then renamed over the path, as tools that link files
// alike do) is no lock there. A look finds nobody and a start takes a lock
// file of its own: neither can tell which name is the holder's own, so
// none is left to either file, and the holder takes a file of its own
// again. Made while both copies run, the copy of that path takes a file of
// its own and stays, and the copy whose file gained the name keeps the
// file and its name, and stays too.
TEST(ProgramLock, ASecondNameOfAnotherCopysLockFileIsNoLock) {
  namespace fs = std::filesystem;
  const std::string mine = image_name("linked-over"), theirs = image_name("linked-from");
  const fs::path my_path = program_lock_folder() / (mine + ".lock");
  const fs::path their_path = program_lock_folder() / (theirs + ".lock");
  const pid_t them = start_kept_copy(theirs);
  wait_until_program_lock_held(theirs, them);
  auto link_over = [&] {
    fs::create_hard_link(their_path, program_lock_folder() / "linked.tmp");
    fs::rename(program_lock_folder() / "linked.tmp", my_path);
  };
  // Each path a file of its own with no other name (looked at without a
  // look of ours, which would mend).
  auto apart = [&] {
    const struct stat my_file = lstat_of(my_path), their_file = lstat_of(their_path);
    return my_file.st_nlink == 1 && their_file.st_nlink == 1 && !same_file(my_file, their_file);
  };
  auto they_hold_theirs = [&] { return program_lock_holder(theirs) == them; };

  link_over();
  EXPECT_FALSE(program_lock_holder(mine));
  EXPECT_TRUE(test::eventually([&] { return apart() && they_hold_theirs(); }, 5s));
  link_over();
  const pid_t me = start_kept_copy(mine);
  wait_until_program_lock_held(mine, me);
  EXPECT_TRUE(test::eventually([&] { return apart() && they_hold_theirs(); }, 5s));
  EXPECT_EQ(program_lock_holder(mine), me);

  const struct stat their_file = lstat_of(their_path);
  link_over();
  EXPECT_TRUE(test::eventually([&] { return apart() && same_file(lstat_of(their_path), their_file); }, 5s));
  EXPECT_EQ(program_lock_holder(mine), me);
  EXPECT_TRUE(they_hold_theirs());
  for (pid_t copy : {me, them}) EXPECT_EQ(::waitpid(copy, nullptr, WNOHANG), 0) << copy << " gave way";
  EXPECT_EQ(end_copy(me), -1);
  EXPECT_EQ(end_copy(them), -1);
}

// A start lock whose file gains a second name, another program's start
// lock path, while a starter holds it: that starter takes the other
// program's start lock at once (it would wait on itself on the one file),
// while a second starter of the first program, in the same process, still
// finds it taken and leaves its name as it is. In a child, as a take that
// waits on itself never ends.
TEST(ProgramLock, AStartLockGivenASecondNameIsStillTheOneLockOfItsOwnPathOnly) {
  namespace fs = std::filesystem;
  const std::string first = image_name("start-first"), second = image_name("start-second");
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = ProgramStart::take(first);
    const fs::path first_path = program_lock_folder() / (first + ".start.lock");
    const struct stat held_file = lstat_of(first_path);
    std::error_code ec;
    fs::create_hard_link(first_path, program_lock_folder() / (second + ".start.lock"), ec);
    if (ec) ::_exit(3);
    if (ProgramStart::try_take(first)) ::_exit(4);
    if (!same_file(lstat_of(first_path), held_file)) ::_exit(5);
    auto other = ProgramStart::take(second);
    ::_exit(same_file(lstat_of(first_path), held_file) ? 0 : 6);
  }
  EXPECT_EQ(end_copy(child, 10s), 0);
}

// A thread asking about a lock that another thread of the same process is
// taking never drops it: a look at the lock file opens and closes it, and a
// close of any descriptor of that file lets the process's record lock go.
// In a copy of the test, one thread takes the locks of many images, one
// after the other, while another asks about each as it is taken, as the
// holder's look or as a starter's; each must then be held by that copy.
TEST(ProgramLock, AThreadAskingAboutALockAnotherThreadIsTakingNeverDropsIt) {
  struct Asker {
    const char* name;
    void (*ask)(const std::string& image);
  };
  const Asker askers[] = {
      {"holder", [](const std::string& image) { (void)program_lock_holder(image); }},
      {"ready", [](const std::string& image) { (void)ready_program_lock_path(image); }},
  };
  constexpr int kImages = 300;
  for (const auto& asker : askers) {
    SCOPED_TRACE(asker.name);
    std::vector<std::string> images;
    for (int i = 0; i < kImages; ++i) {
      images.push_back(image_name(fmt::format("asked-{}-{}", asker.name, i).c_str()));
      // The file there already, so every look opens it.
      ASSERT_TRUE(ready_program_lock_path(images.back()));
    }
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t copy = ::fork();
    if (copy == 0) {
      ::close(held[0]);
      std::atomic<int> taking{-1};
      std::atomic<bool> done{false};
      std::thread asking([&] {
        while (!done) {
          if (const int i = taking; i >= 0) asker.ask(images[static_cast<size_t>(i)]);
        }
      });
      for (int i = 0; i < kImages; ++i) {
        taking = i;
        auto taken = hold_program_lock(images[static_cast<size_t>(i)]);
        if (!taken || *taken) ::_exit(3);
      }
      done = true;
      asking.join();
      if (::write(held[1], "x", 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(held[1]);
    char said = 0;
    const bool all_taken = ::read(held[0], &said, 1) == 1;
    ::close(held[0]);
    int dropped = 0;
    if (all_taken) {
      for (const auto& image : images) dropped += program_lock_holder(image) == copy ? 0 : 1;
    }
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
    ASSERT_TRUE(all_taken);
    EXPECT_EQ(dropped, 0) << "of " << kImages << " locks taken";
  }
}

}  // namespace
}  // namespace lumivista::platform
