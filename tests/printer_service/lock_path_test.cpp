// Whatever stands at the printer service's lock path, or is done to it while
// the service runs, at most one service prints from the queue: what can be
// mended is mended by the next start, what cannot keeps every start from
// running, and a holder whose lock file went takes the new one or gives way.
// Copies are counted by image name in the test's own PID namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "admin/program_copies.hpp"
#include "platform/program_lock.hpp"
#include "printer_service/service_fixture.hpp"
#include "support/own_pids.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::PrinterServiceTest;

const std::string kPrinterExe = "lumivista-printer.exe";
const std::string kStarted = "Printer 시작: ";
const std::string kNotStarted = "실행 잠금을 잡지 못함 (한 개만 실행되는지 확인할 수 없음) — 이 실행은 시작하지 않음";
const std::string kAnotherCopy = "lumivista-printer.exe 이미 실행 중 (pid=";

class PrinterLockPath : public PrinterServiceTest {
 protected:
  void SetUp() override {
    LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
    PrinterServiceTest::SetUp();
  }
  fs::path locks() const { return data / "locks"; }
  fs::path lock_path() const { return locks() / "lumivista-printer.exe.lock"; }
  std::vector<pid_t> running() const { return test::running_copies(kPrinterExe); }
  // A start that serves prints its start line; one that finds the lock
  // held, or cannot lock, ends.
  static bool settled(ChildProcess& p) {
    return p.wait_for_output(kStarted, 0ms) || p.wait_for_output(kAnotherCopy, 0ms) ||
           p.wait_for_output(kNotStarted, 0ms);
  }
};

void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// Two starts 1.5 s apart on each kind of thing at the lock path: one service
// where the path can be mended (and a regular lock file there afterwards),
// none where it cannot, each such start saying why once and ending with 1,
// the path left as it was.
TEST_F(PrinterLockPath, TwoStartsLeaveOneServiceWhereThePathCanBeMendedAndNoneWhereItCannot) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& locks, const fs::path& path)> make;
    size_t copies;
  } cases[] = {
      {"nothing yet", [](const fs::path&, const fs::path&) {}, 1},
      {"an empty folder", [](const fs::path&, const fs::path& path) { fs::create_directories(path); }, 1},
      {"a FIFO", [](const fs::path&, const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 1},
      {"a socket", [](const fs::path&, const fs::path& path) { make_socket(path); }, 1},
      {"a dangling link", [](const fs::path& locks, const fs::path& path) { fs::create_symlink(locks / "nowhere", path); }, 1},
      {"a folder with content",
       [](const fs::path&, const fs::path& path) {
         fs::create_directories(path);
         test::write_file(path / "kept", "kept");
       },
       0},
      {"locks a file",
       [](const fs::path& locks, const fs::path&) {
         fs::remove(locks);
         test::write_file(locks, "kept");
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(locks(), ec);
    fs::create_directories(locks());
    c.make(locks(), lock_path());

    auto first = start();
    std::this_thread::sleep_for(1500ms);
    auto second = start();
    // A second service that found the lock held has ended by now.
    if (!test::eventually([&] { return settled(*first) && settled(*second) && running().size() <= c.copies; }, 20s)) {
      ADD_FAILURE() << running().size() << " copies\n" << first->output() << second->output();
      continue;
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(running().size(), c.copies) << first->output() << second->output();
    if (c.copies == 1) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_path())));
      first->signal(SIGTERM);
      EXPECT_EQ(first->wait(10s), 0) << first->output();
      EXPECT_EQ(second->wait(10s), 0) << second->output();
    } else {
      for (auto* p : {first.get(), second.get()}) {
        EXPECT_EQ(p->wait(10s), 1) << p->output();
        EXPECT_EQ(test::times_in(p->output(), kNotStarted), 1u) << p->output();
        EXPECT_EQ(test::times_in(p->output(), kStarted), 0u) << p->output();
      }
      EXPECT_EQ(test::read_file(fs::is_directory(locks()) ? lock_path() / "kept" : locks()), "kept");
    }
  }
}

// A data folder where no lock file can be made (a read-only file system, a
// full one) keeps every start from running: it cannot tell it is the only
// copy. The lock folder is a tmpfs mounted in the test's own namespace.
TEST_F(PrinterLockPath, ALockFolderWhereNoFileCanBeMadeKeepsEveryStartFromRunning) {
  fs::create_directories(locks());
  for (const char* options : {"ro", "nr_inodes=1"}) {
    SCOPED_TRACE(options);
    const unsigned long flags = std::string(options) == "ro" ? MS_RDONLY : 0;
    if (::mount("tmpfs", locks().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | flags, options) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs in this namespace: " << std::strerror(errno);
    }
    auto first = start();
    std::this_thread::sleep_for(1500ms);
    auto second = start();
    for (auto* p : {first.get(), second.get()}) {
      EXPECT_EQ(p->wait(20s), 1) << p->output();
      EXPECT_EQ(test::times_in(p->output(), kNotStarted), 1u) << p->output();
    }
    EXPECT_TRUE(running().empty());
    ::umount2(locks().c_str(), MNT_DETACH);
  }
}

// The lock file, or the whole lock folder, removed while the service runs
// (an operator clearing "stale" files): a second start and the running
// service settle on exactly one within 5 s, the one the lock names.
TEST_F(PrinterLockPath, ALockFileOrFolderRemovedWhileTheServiceRunsLeavesOneWithinFiveSecondsOfASecondStart) {
  for (bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "locks removed" : "lock file removed");
    auto first = start();
    ASSERT_TRUE(first->wait_for_output(kStarted, 20s)) << first->output();
    // The service may make its file again before the folder is gone: an
    // operator's removal then fails half way, as it would here.
    std::error_code ec;
    if (whole_folder) {
      fs::remove_all(locks(), ec);
    } else {
      fs::remove(lock_path(), ec);
    }
    auto second = start();
    auto left = test::the_only_copy(kPrinterExe, 5s, 1500ms);
    ASSERT_TRUE(left) << first->output() << second->output();
    {
      test::ScopedEnv env("ProgramData", program_data.c_str());
      EXPECT_EQ(platform::program_lock_holder(kPrinterExe), *left);
    }
    // The copy that gave way ended in order.
    ChildProcess& other = *left == first->pid() ? *second : *first;
    EXPECT_EQ(other.wait(5s), 0) << other.output();
    for (auto* p : {first.get(), second.get()}) p->signal(SIGTERM);
    EXPECT_TRUE(test::eventually([&] { return running().empty(); }, 10s));
  }
}

}  // namespace
}  // namespace lumivista
