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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "admin/program_copies.hpp"
#include "fakes/pty_pair.hpp"
#include "platform/net.hpp"
#include "platform/program_lock.hpp"
#include "printer_service/service_fixture.hpp"
#include "support/own_pids.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::PrinterServiceTest;
using test::printed_copies;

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

// A second name of another program's lock file at the service's lock path
// (the fetcher's, held here by the test; linked to a temporary name, then
// renamed over the path, as tools that link files alike do), made before
// the service starts or while it runs: the service runs on, holding a lock
// file of its own. Made while it runs, the fetcher's file keeps its name.
TEST_F(PrinterLockPath, ASecondNameOfAnotherProgramsLockFileIsNotTheServicesLock) {
  const fs::path fetcher_lock = locks() / "lumivista-fetcher.exe.lock";
  for (bool before_the_start : {true, false}) {
    SCOPED_TRACE(before_the_start ? "before the service starts" : "while it runs");
    std::error_code ec;
    fs::remove_all(locks(), ec);
    fs::create_directories(locks());
    platform::Descriptor fetcher = locked_file(fetcher_lock);
    ASSERT_TRUE(fetcher.valid());
    auto link_over = [&] {
      fs::create_hard_link(fetcher_lock, locks() / "linked.tmp");
      fs::rename(locks() / "linked.tmp", lock_path());
    };

    if (before_the_start) link_over();
    auto service = start();
    if (!service->wait_for_output(kStarted, 20s)) {
      ADD_FAILURE() << "no start\n" << service->output();
      continue;
    }
    if (!before_the_start) link_over();
    EXPECT_TRUE(test::eventually([&] { return test::lock_holder_as_it_stands(lock_path()) == service->pid(); }, 5s))
        << service->output();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(service->wait(0ms).has_value()) << service->output();
    EXPECT_EQ(test::lock_holder_as_it_stands(lock_path()), service->pid());
    EXPECT_EQ(test::times_in(service->output(), "실행 잠금 파일이 바뀌어 다른 실행이 잡음"), 0u) << service->output();
    if (!before_the_start) {
      // The service took away only the name at its own path.
      struct stat held{}, named{};
      ASSERT_EQ(::fstat(fetcher.get(), &held), 0);
      ASSERT_EQ(::lstat(fetcher_lock.c_str(), &named), 0);
      EXPECT_TRUE(held.st_ino == named.st_ino && named.st_nlink == 1);
    }
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(10s), 0) << service->output();
  }
}

// The lock file replaced, while a picture is being sent, by one that another
// process holds: the service gives way as on SIGTERM, so the picture goes
// out whole first (the same bytes as a print left alone) and the job is
// filed once, under done. The test process holds the new lock.
TEST_F(PrinterLockPath, AServiceWhoseLockFileIsTakenOverMidPictureFinishesThePictureBeforeItGivesWay) {
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  ASSERT_TRUE(pty.link_as(serial_dir, "COM3"));
  // Some 140 KB per picture: far more than the line holds, and half a
  // minute of sending on the slow line below.
  auto profile = test::serial_profile("receipt-1", "COM3");
  profile.print_width = 576;
  write_profiles({profile});

  queue_job("alone", 200);
  auto alone = start();
  ASSERT_TRUE(alone->wait_for_output("[receipt-1] 완료 [alone]", 30s)) << alone->output();
  ASSERT_TRUE(pty.wait_until([](const std::string& b) { return printed_copies(b).size() == 1; }, 10s));
  alone->signal(SIGTERM);
  ASSERT_EQ(alone->wait(10s), 0) << alone->output();
  const std::string whole = pty.received();

  queue_job("taken-over", 200);
  pty.set_read_rate(4000);
  auto child = start();
  ASSERT_TRUE(pty.wait_for_bytes(whole.size() + 1000, 30s)) << child->output();

  platform::Descriptor held = take_over_lock();
  ASSERT_TRUE(held.valid());

  const std::string gave_way = fmt::format("실행 잠금 파일이 바뀌어 다른 실행이 잡음 (pid={})", ::getpid());
  const std::string asked = "종료 요청: 진행 중인 인쇄를 마치고 종료";
  ASSERT_TRUE(child->wait_for_output(gave_way, 10s)) << child->output();
  // The line holds a few KiB of the picture: the service was still writing
  // it when it gave way.
  EXPECT_LT(pty.received().size() - whole.size(), whole.size() / 2);

  pty.set_read_rate(0);
  EXPECT_EQ(child->wait(20s), 0) << child->output();
  (void)pty.wait_for_bytes(2 * whole.size(), 5s);
  const std::string sent = pty.received().substr(whole.size());
  EXPECT_EQ(printed_copies(sent), printed_copies(whole));
  EXPECT_EQ(sent.size(), whole.size());
  EXPECT_TRUE(sent == whole) << "the picture's bytes differ from a print left alone";

  EXPECT_EQ(jobs_in("done"), (std::set<std::string>{"alone", "taken-over"}));
  EXPECT_TRUE(fs::is_empty(pending)) << "a claim or a picture left in pending";
  const std::string log = child->output();
  EXPECT_EQ(test::times_in(log, gave_way), 1u) << log;
  EXPECT_EQ(test::times_in(log, "[receipt-1] 인쇄 시작 [taken-over]"), 1u) << log;
  EXPECT_EQ(test::times_in(log, "claim 되돌림"), 0u) << log;
  // Gave way and was asked to end before the picture was through, filed
  // the job, then ended.
  const std::string in_order[] = {gave_way, asked, "[ESC/POS] 인쇄 완료", "[receipt-1] 완료 [taken-over]",
                                  "Printer 종료"};
  std::vector<size_t> at;
  for (const auto& line : in_order) {
    at.push_back(log.find(line));
    EXPECT_NE(at.back(), std::string::npos) << line;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << log;
}

}  // namespace
}  // namespace lumivista
