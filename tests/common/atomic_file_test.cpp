#include "common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/pty_pair.hpp"
#include "platform/process.hpp"
#include "support/open_watch.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

using namespace std::chrono_literals;

// Room enough for any table of the system's that a test reads.
constexpr uint64_t kSystemTableCap = uint64_t{1} << 20;

TEST(AtomicFile, ReadGivesEveryByteWhateverTheFileTellsOfItsSize) {
  test::TempDir dir;
  std::string big(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  for (const std::string& bytes : {std::string(), std::string("x"), big}) {
    SCOPED_TRACE(bytes.size());
    ASSERT_TRUE(atomic_file::write(dir / "f.bin", bytes));
    auto got = atomic_file::read(dir / "f.bin", big.size());
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, bytes);
  }
  // A file whose size reads as 0 although it has content.
  auto status = atomic_file::read("/proc/self/status", kSystemTableCap);
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_FALSE(atomic_file::read(dir / "absent", kSystemTableCap));
  EXPECT_FALSE(atomic_file::read(dir.path(), kSystemTableCap));  // a folder
  EXPECT_TRUE(atomic_file::sync_folder(dir.path()));
  EXPECT_FALSE(atomic_file::sync_folder(dir / "absent"));
}

// What the reader takes in each of its modes, and how it refuses the rest:
// never waiting on a FIFO or a device, never reading past its cap.
TEST(AtomicFile, TheReaderTakesOnlyARegularFileWithinItsCapWithoutWaiting) {
  using atomic_file::Links;
  test::TempDir dir;
  constexpr uint64_t kCap = 100;
  test::write_file(dir / "full", std::string(kCap, 'f'));
  test::write_file(dir / "over", std::string(kCap + 1, 'o'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "full", dir / "link");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
  const std::string status_text = atomic_file::read("/proc/self/status", kSystemTableCap).value();
  ASSERT_GT(status_text.size(), kCap);
  struct Case {
    std::filesystem::path path;
    Links links;
    int sys_errno;            // 0: read whole
    std::string text;         // the content, or the refusal's text
  };
  const Case cases[] = {
      {dir / "full", Links::Refuse, 0, std::string(kCap, 'f')},
      {dir / "link", Links::Follow, 0, std::string(kCap, 'f')},
      {dir / "link", Links::Refuse, ELOOP, "Too many levels of symbolic links"},
      {dir / "over", Links::Follow, EFBIG, fmt::format("파일이 너무 큼: {} bytes (한도 {} bytes)", kCap + 1, kCap)},
      {dir / "fifo", Links::Follow, EINVAL, "일반 파일이 아님"},
      {dir / "fifo-link", Links::Follow, EINVAL, "일반 파일이 아님"},
      {"/dev/zero", Links::Follow, EINVAL, "일반 파일이 아님"},
      {dir / "zero", Links::Follow, EINVAL, "일반 파일이 아님"},
      {dir / "zero", Links::Refuse, ELOOP, "Too many levels of symbolic links"},
      {dir / "folder", Links::Follow, EINVAL, "일반 파일이 아님"},
      {dir / "absent", Links::Follow, ENOENT, "No such file or directory"},
      // More than its size told, as a file that grows while it is read:
      // refused once past the cap.
      {"/proc/self/status", Links::Follow, EFBIG, fmt::format("파일이 너무 큼: 한도 {} bytes 를 넘음", kCap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.links == Links::Follow ? " (links followed)" : " (links refused)"));
    // A reader that waits on the FIFO is let go by a writer that opens and
    // closes it, so the case fails instead of hanging.
    auto reading = std::async(std::launch::async, [&] { return atomic_file::read(c.path, kCap, c.links); });
    if (reading.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 5 s";
      int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    auto got = reading.get();
    if (c.sys_errno == 0) {
      ASSERT_TRUE(got) << got.error().full();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().sys_errno(), c.sys_errno);
      EXPECT_EQ(got.error().full(), c.text);
    }
  }
  // The same in a folder held open, whose names are taken below it.
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(atomic_file::read_in(folder, "full", kCap, Links::Refuse).value(), std::string(kCap, 'f'));
  EXPECT_EQ(atomic_file::read_in(folder, "link", kCap, Links::Refuse).error().sys_errno(), ELOOP);
  EXPECT_EQ(atomic_file::read_in(folder, "fifo", kCap, Links::Refuse).error().sys_errno(), EINVAL);
  ::close(folder);
}

// What is no regular file is refused before it is opened: a FIFO's opens
// and a terminal's (standing for a serial port, whose open raises its
// lines) are watched, while a regular file beside them opens as before.
TEST(AtomicFile, TheReaderOpensNothingButARegularFile) {
  using atomic_file::Links;
  test::TempDir dir;
  test::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << pty.error();
  test::write_file(dir / "file", "bytes");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
  std::filesystem::create_symlink(pty.slave_path(), dir / "port");
  test::OpenWatch opens;
  ASSERT_TRUE(opens.watch(dir.path()));
  ASSERT_TRUE(opens.watch(pty.slave_path()));
  // The watch sees an open of each.
  for (const std::filesystem::path& p : {dir / "fifo", std::filesystem::path(pty.slave_path())}) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
    ASSERT_EQ(opens.opens(p), 1u) << p;
  }
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const char* name : {"fifo", "fifo-link", "port"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(atomic_file::read(dir / name, 100, Links::Follow).error().sys_errno(), EINVAL);
    EXPECT_EQ(atomic_file::read_in(folder, name, 100, Links::Follow).error().sys_errno(), EINVAL);
  }
  EXPECT_EQ(atomic_file::read(dir / "port", 100, Links::Refuse).error().sys_errno(), ELOOP);
  EXPECT_EQ(atomic_file::read_in(folder, "file", 100, Links::Refuse).value(), "bytes");
  ::close(folder);
  EXPECT_EQ(opens.opens(dir / "fifo"), 1u);
  EXPECT_EQ(opens.opens(pty.slave_path()), 1u);
  EXPECT_EQ(opens.opens(dir / "file"), 1u);
}

// The one look tells what stands at a name without opening it, links at
// the last name followed or told as links, and a failure that is not
// absence (a file on the way) stays a failure.
TEST(AtomicFile, TheLookTellsWhatStandsAtANameWithoutOpeningIt) {
  using atomic_file::Links;
  using atomic_file::Standing;
  test::TempDir dir;
  test::write_file(dir / "file", "bytes");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
  std::filesystem::create_symlink(dir / "folder", dir / "folder-link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  test::OpenWatch opens;
  ASSERT_TRUE(opens.watch(dir.path()));
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const struct {
    const char* name;
    Standing followed;
    Standing refused;
  } rows[] = {
      {"missing", Standing::Nothing, Standing::Nothing},   {"file", Standing::File, Standing::File},
      {"folder", Standing::Folder, Standing::Folder},      {"fifo", Standing::Other, Standing::Other},
      {"fifo-link", Standing::Other, Standing::Link},      {"folder-link", Standing::Folder, Standing::Link},
      {"dangling", Standing::Nothing, Standing::Link},     {"folder/missing", Standing::Nothing, Standing::Nothing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(atomic_file::look(folder, row.name, Links::Follow).value().standing, row.followed);
    EXPECT_EQ(atomic_file::look(folder, row.name, Links::Refuse).value().standing, row.refused);
  }
  auto file = atomic_file::look(AT_FDCWD, dir / "file", Links::Refuse).value();
  EXPECT_EQ(file.facts.st_size, 5);
  EXPECT_EQ(file.facts.st_nlink, 1u);
  EXPECT_EQ(atomic_file::look(folder, "file/below", Links::Refuse).error().sys_errno(), ENOTDIR);
  ::close(folder);
  EXPECT_EQ(opens.opens(dir / "fifo"), 0u);
  EXPECT_EQ(opens.opens(dir / "file"), 0u);
}

// The next temporary names of this writer taken beforehand, by a second
// name of another file, a FIFO, a link and a folder: the write passes over
// every one of them and leaves them as they stand, and the other file keeps
// its bytes and its rights.
TEST(AtomicFile, ATemporaryFileIsAFreshOnePastEveryNameFoundTaken) {
  test::TempDir dir;
  const std::filesystem::path target = dir / "settings.json", other = dir / "elsewhere" / "other.txt";
  test::write_file(other, "other bytes");
  std::filesystem::permissions(other, std::filesystem::perms(0644));
  ASSERT_TRUE(atomic_file::write_owner_only(target, "old"));
  // The counter's next values follow the one this name shows.
  const auto shown = atomic_file::temp_path_for(target).filename().string();
  const unsigned long next = std::stoul(shown.substr(shown.rfind('-') + 1)) + 1;
  std::vector<std::filesystem::path> taken;
  for (unsigned long n = next; n < next + 12; ++n) {
    taken.push_back(dir / fmt::format(".settings.json.{}-{}.tmp", ::getpid(), n));
    switch (taken.size() % 4) {
      case 1: std::filesystem::create_hard_link(other, taken.back()); break;
      case 2: ASSERT_EQ(::mkfifo(taken.back().c_str(), 0600), 0); break;
      case 3: std::filesystem::create_symlink(other, taken.back()); break;
      default: std::filesystem::create_directory(taken.back()); break;
    }
  }
  test::OpenWatch opens;
  for (const auto& t : taken) {
    if (std::filesystem::is_fifo(t)) {
      ASSERT_TRUE(opens.watch(t));
    }
  }
  auto written = atomic_file::write_owner_only(target, "new");
  ASSERT_TRUE(written) << written.error().full();
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(test::read_file(other), "other bytes");
  EXPECT_EQ(std::filesystem::status(other).permissions(), std::filesystem::perms(0644));
  EXPECT_EQ(std::filesystem::hard_link_count(other), 1u + taken.size() / 4);
  for (size_t i = 0; i < taken.size(); ++i) {
    const auto& t = taken[i];
    SCOPED_TRACE(t.filename().string());
    const auto type = std::filesystem::symlink_status(t).type();
    switch ((i + 1) % 4) {
      case 1: EXPECT_EQ(type, std::filesystem::file_type::regular); break;
      case 2: EXPECT_EQ(type, std::filesystem::file_type::fifo); EXPECT_EQ(opens.opens(t), 0u); break;
      case 3: EXPECT_EQ(type, std::filesystem::file_type::symlink); break;
      default: EXPECT_EQ(type, std::filesystem::file_type::directory); break;
    }
  }
}

}  // namespace
TEST(AtomicFile, TheTargetAndWriterOfATemporaryFileAreReadFromItsName) {
  const auto own = atomic_file::parse_temp_file_name(atomic_file::temp_path_for("/q/pending/j.b.img").filename().string());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->target, "j.b.img");
  EXPECT_EQ(own->writer, ::getpid());
  struct Case {
    const char* name;
    const char* target;  // none: not a temporary file's name
    int writer;
  };
  const Case cases[] = {
      {".j.img.4242-0.tmp", "j.img", 4242}, {"..4242-7.tmp", "", 4242}, {".a.b.c.json.17-123.tmp", "a.b.c.json", 17},
      {"j.img.4242-0.tmp", nullptr, 0}, {".j.img.4242.tmp", nullptr, 0}, {".j.img.-0.tmp", nullptr, 0},
      {".j.img.42x-0.tmp", nullptr, 0}, {".j.img.0-0.tmp", nullptr, 0}, {".j.img.4242-0.tmpx", nullptr, 0},
      {".4242-0.tmp", nullptr, 0}, {".j.img.99999999999-0.tmp", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto got = atomic_file::parse_temp_file_name(c.name);
    ASSERT_EQ(got.has_value(), c.target != nullptr) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->target, c.target) << c.name;
    EXPECT_EQ(got->writer, c.writer) << c.name;
  }
}

// At a start, the half files of writers killed mid-write go; a file a
// running writer is still writing, and everything else, stays.
TEST(AtomicFile, TemporaryFilesOfWritersThatNoLongerRunAreRemovedAtStart) {
  test::TempDir dir;
  auto put = [&](const std::string& name) { test::write_file(dir / name, "x"); };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::vector<std::string> removed = {fmt::format(".j.img.{}-0.tmp", gone),
                                            fmt::format(".k.json.{}-12.tmp", gone),
                                            fmt::format(".l.img.{}-3.tmp", ::getpid())};  // an earlier process's id
  // pid 1 runs (and may not be signalled by us at all).
  const std::vector<std::string> kept = {".j.img.1-0.tmp", "j.img", "j.json", "j.json.inflight_p1", ".j.img.tmp",
                                         ".j.img.x-0.tmp", "j.img.5-0.tmp"};
  for (const auto& n : removed) put(n);
  for (const auto& n : kept) put(n);
  std::filesystem::create_directories(dir / fmt::format(".m.img.{}-0.tmp", gone));
  // Only those of the files asked for, when any are named.
  put(fmt::format(".config.toml.{}-0.tmp", gone));
  EXPECT_EQ(atomic_file::remove_orphan_temp_files(dir.path(), platform::process_running, {"config.toml", "k.json"}), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / fmt::format(".config.toml.{}-0.tmp", gone)));
  EXPECT_EQ(atomic_file::remove_orphan_temp_files(dir.path(), platform::process_running), removed.size() - 1);
  auto expected = kept;
  expected.push_back(fmt::format(".m.img.{}-0.tmp", gone));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

}  // namespace lumivista
