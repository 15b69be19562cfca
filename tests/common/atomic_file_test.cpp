#include "common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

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
TEST(AtomicFile, TheWriterOfATemporaryFileIsReadFromItsName) {
  const auto own = atomic_file::temp_path_for("/q/pending/j.b.img").filename().string();
  EXPECT_EQ(atomic_file::temp_file_writer(own), ::getpid()) << own;
  struct Case {
    const char* name;
    std::optional<int> writer;
  };
  const Case cases[] = {
      {".j.img.4242-0.tmp", 4242}, {"..4242-7.tmp", 4242}, {".a.b.c.json.17-123.tmp", 17},
      {"j.img.4242-0.tmp", std::nullopt}, {".j.img.4242.tmp", std::nullopt}, {".j.img.-0.tmp", std::nullopt},
      {".j.img.42x-0.tmp", std::nullopt}, {".j.img.0-0.tmp", std::nullopt}, {".j.img.4242-0.tmpx", std::nullopt},
      {".4242-0.tmp", std::nullopt}, {".j.img.99999999999-0.tmp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_file::temp_file_writer(c.name), c.writer) << c.name;
}

}  // namespace lumivista
