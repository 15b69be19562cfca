// Program locks between processes: the holder is named and a second copy
// turned away, starters at once start one copy, a holder's end asks it
// first and kills it only after the grace, and a holder whose lock file is
// removed or replaced takes it again or gives way.
#include <gtest/gtest.h>
#include <signal.h>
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

std::string image_name(const char* what) { return fmt::format("lv-{}-{}.exe", what, ::getpid()); }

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
  const pid_t copy = ::fork();
  if (copy == 0) {
    ::close_range(3, ~0U, 0);
    auto held = hold_program_lock(image);
    if (!held || *held) ::_exit(3);
    keep_program_lock(image, "test", [] { ::_exit(7); }, 50ms);
    for (;;) ::pause();
  }
  wait_until_program_lock_held(image, copy);
  const std::filesystem::path path = program_lock_folder() / (image + ".lock");
  std::filesystem::remove(path);
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(path) && program_lock_holder(image) == copy; }, 5s));

  const std::string elsewhere = image_name("elsewhere");
  const pid_t other = start_copy(elsewhere);
  wait_until_program_lock_held(elsewhere, other);
  std::filesystem::rename(program_lock_folder() / (elsewhere + ".lock"), path);
  int status = 0;
  if (!test::eventually([&] { return ::waitpid(copy, &status, WNOHANG) == copy; }, 5s)) {
    ADD_FAILURE() << "the holder did not give way";
    ::kill(copy, SIGKILL);
    ::waitpid(copy, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_EQ(program_lock_holder(image), other);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace lumivista::platform
