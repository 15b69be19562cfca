#include "common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

TEST(AtomicFile, ReadGivesEveryByteWhateverTheFileTellsOfItsSize) {
  test::TempDir dir;
  std::string big(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  for (const std::string& bytes : {std::string(), std::string("x"), big}) {
    SCOPED_TRACE(bytes.size());
    ASSERT_TRUE(atomic_file::write(dir / "f.bin", bytes));
    auto got = atomic_file::read(dir / "f.bin");
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(*got, bytes);
  }
  // A file whose size reads as 0 although it has content.
  auto status = atomic_file::read("/proc/self/status");
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  EXPECT_FALSE(atomic_file::read(dir / "absent"));
  EXPECT_FALSE(atomic_file::read(dir.path()));  // a folder
  EXPECT_TRUE(atomic_file::sync_folder(dir.path()));
  EXPECT_FALSE(atomic_file::sync_folder(dir / "absent"));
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
