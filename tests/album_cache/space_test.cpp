// The cache space limit: the df parser, the size walk and the eviction rule
// with an injected free-space figure.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.hpp"
#include "album_cache/cache.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

constexpr uint64_t kMiB = 1'048'576;
// Far above what the tests using it ask for, so the free-space rule stays out of play and the
// cache limit alone decides.
constexpr uint64_t kAmple = 1'000'000'000'000ULL;

// Replaces the process-wide free-space provider for one scope. The destructor puts the previous
// one back, also when an ASSERT leaves the test early, so no figure leaks into later tests.
class ScopedFreeSpace {
 public:
  // The figure is captured by value because the provider is called long after this parameter is
  // gone.
  explicit ScopedFreeSpace(std::optional<uint64_t> free)
      : old_(set_free_space_provider([free](const fs::path&) { return free; })) {}
  ~ScopedFreeSpace() { set_free_space_provider(old_); }

 private:
  FreeSpaceProvider old_;
};

// A sparse file of the given size, so gigabytes cost no disk.
void sized_file(const fs::path& p, uint64_t size) {
  // resize_file needs an existing file, so an empty one is written first.
  write_file(p, "");
  fs::resize_file(p, size);
}

// Album folders with last-write times one hour apart, oldest first.
void album_folders(const fs::path& albums, std::initializer_list<std::pair<const char*, uint64_t>> folders) {
  auto t = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (auto [name, size] : folders) {
    fs::create_directories(albums / name);
    if (size > 0) sized_file(albums / name / "0000.jpg", size);
    // Set after the file is created, because adding an entry to a folder updates the folder's own
    // write time.
    fs::last_write_time(albums / name, t);
    t += std::chrono::hours(1);
  }
}

TEST(DfOutput, LastLineIsTheNumber) {
  struct Case {
    const char* out;
    std::optional<uint64_t> want;
  } cases[] = {
      {"    Avail\n123456789\n", 123456789},
      {" Avail\r\n  42 \r\n", 42},
      {"Avail\n+7", 7},
      {"18446744073709551615\n", UINT64_MAX},
      {"18446744073709551616\n", std::nullopt},
      {"Avail\n\n", std::nullopt},
      {"", std::nullopt},
      {"Avail\n12a\n", std::nullopt},
      {"Avail\n-5\n", std::nullopt},
      {"Avail\n+\n", std::nullopt},
  };
  // The last line alone has to be a number, so a header is optional. Blanks, a carriage return and
  // a leading plus are accepted; a minus, trailing letters or a value past UINT64_MAX give
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(parse_df_available(c.out), c.want) << c.out;
}

TEST(DirSize, CountsEveryFileAndSurvivesALinkLoop) {
  TempDir tmp;
  fs::path albums = tmp / "albums";
  write_file(albums / "a" / "0000.jpg", std::string(100, 'x'));
  write_file(albums / "a" / "sub" / "deep.bin", std::string(20, 'x'));
  write_file(albums / "loose.txt", "12345");
  fs::create_directory_symlink(albums / "a", albums / "a" / "sub" / "loop");
  fs::create_directory_symlink(albums, albums / "a" / "up");
  // 100 + 20 + 5 bytes. Both links lead back to a folder above them, so following them would count
  // files twice or never end.
  EXPECT_EQ(dir_size(albums), 125u);
  EXPECT_EQ(list_files_recursive(albums).size(), 3u);
}

TEST(CacheSpace, LimitBoundaries) {
  // 3 MiB is 3,145,728 bytes, and 2,144,337,920 + 3,145,728 is exactly 2,147,483,648, or 2 GiB.
  // One more cached byte crosses the limit.
  const uint64_t need = 3 * kMiB;
  struct Case {
    const char* what;
    uint64_t cache;
    std::optional<uint64_t> free;
    bool evicts;
  } cases[] = {
      {"cache + needed exactly 2 GiB", 2'144'337'920ULL, kAmple, false},
      {"one byte over 2 GiB", 2'144'337'921ULL, kAmple, true},
      {"free exactly needed + 1 GiB", 10 * kMiB, need + kMinFreeDiskBytes, false},
      {"free one byte short", 10 * kMiB, need + kMinFreeDiskBytes - 1, true},
      {"free space unknown", 10 * kMiB, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path albums = tmp / "albums";
    // The oldest album holds all but one byte; the newest holds one.
    album_folders(albums, {{"old", c.cache - 1}, {"new", 1}});
    // The two sizes add up to c.cache exactly, so both files have to be counted for the one-byte
    // cases to come out right.
    ScopedFreeSpace fs_guard(c.free);
    ASSERT_TRUE(ensure_cache_space(albums, need)) << c.what;
    EXPECT_EQ(!fs::exists(albums / "old"), c.evicts) << c.what;
    EXPECT_TRUE(fs::exists(albums / "new")) << c.what;
  }
}

TEST(CacheSpace, EvictsOldestUntilEnoughIsFreed) {
  TempDir tmp;
  fs::path albums = tmp / "albums";
  album_folders(albums, {{"empty", 0}, {"two", 2 * kMiB}, {"five", 5 * kMiB}, {"nine", 9 * kMiB}});
  write_file(albums / "loose.bin", "x");
  // Free space equals the reserve itself, so any request leaves the disk short. Here eviction is
  // due although the cache is far below its limit.
  ScopedFreeSpace short_disk(kMinFreeDiskBytes);
  log::Capture cap;
  ASSERT_TRUE(ensure_cache_space(albums, 3 * kMiB));
  EXPECT_FALSE(fs::exists(albums / "empty"));
  EXPECT_FALSE(fs::exists(albums / "two"));
  // Freeing 0 and then 2 MiB does not cover the 3 MiB asked for, so "five" goes too. That makes 7
  // MiB, and "nine" stays.
  EXPECT_FALSE(fs::exists(albums / "five"));
  EXPECT_TRUE(fs::exists(albums / "nine"));
  EXPECT_TRUE(fs::exists(albums / "loose.bin"));
  auto msgs = cap.messages();
  // One opening line, one for each of the three evicted folders, and one closing line.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0], "캐시: 16MB, 필요: 3MB, 디스크 여유: 1024MB");
  EXPECT_EQ(msgs[1], "캐시 정리: " + (albums / "empty").string() + " (0MB)");
  EXPECT_EQ(msgs[2], "캐시 정리: " + (albums / "two").string() + " (2MB)");
  EXPECT_EQ(msgs[4], "캐시 정리 완료: 7MB 확보");
}

TEST(CacheSpace, RemovesEverythingButTheKeptAlbumAndStillSucceeds) {
  TempDir tmp;
  fs::path albums = tmp / "albums";
  album_folders(albums, {{"current", 1 * kMiB}, {"a", 1 * kMiB}, {"b", 1 * kMiB}});
  // A linked album folder loses its link, never what it points to.
  write_file(tmp / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(tmp / "outside", albums / "linked");
  ScopedFreeSpace short_disk(0);
  // "current" is the oldest and would go first if it were not named as the album to keep. The
  // others hold 2 MiB, far less than the 100 MiB asked for, yet the call still succeeds.
  ASSERT_TRUE(ensure_cache_space(albums, 100 * kMiB, "current"));
  EXPECT_EQ(list_album_ids(albums).value(), (std::vector<std::string>{"current"}));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "keep.txt"));
}

TEST(CacheSpace, UnlistableFolderFailsOnlyWhenEvictionIsDue) {
  TempDir tmp;
  ScopedFreeSpace ample(kAmple);
  EXPECT_TRUE(ensure_cache_space(tmp / "missing", 3 * kMiB));
  // The request alone is over the cache limit, so the folder has to be listed for eviction, and
  // that fails. The smaller request above never gets that far.
  EXPECT_FALSE(ensure_cache_space(tmp / "missing", kCacheLimitBytes + 1));
}

}  // namespace
}  // namespace lumivista
