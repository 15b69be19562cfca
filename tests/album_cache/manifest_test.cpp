// The manifest record, the folder operations and the path checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/log.hpp"
#include "album_cache/cache.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kMinimal = R"({"album_id":"a1","album_name":"Wedding","items":[]})";

TEST(AlbumManifest, MinimalManifestTakesDefaults) {
  auto m = AlbumManifest::parse(kMinimal);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->album_id, "a1");
  EXPECT_EQ(m->album_type, AlbumType::Fitting);
  EXPECT_TRUE(m->album_qr_enabled);
  EXPECT_FALSE(m->has_real_images);
  EXPECT_FALSE(m->last_poll_time);
  EXPECT_FALSE(m->album_qr_file);
  EXPECT_EQ(m->device_sync, 1);
}

TEST(AlbumManifest, ReadingRules) {
  auto with = [](std::string extra) {
    return std::string(R"({"album_id":"a","album_name":"n","items":[])") + extra + "}";
  };
  struct Case {
    std::string text;
    bool readable;
    AlbumType type = AlbumType::Fitting;
    uint8_t device_sync = 1;
  } cases[] = {
      {with(R"(,"album_type":"caricature")"), true, AlbumType::Caricature},
      {with(R"(,"album_type":"Caricature")"), true},
      {with(R"(,"album_type":"")"), true},
      {with(R"(,"album_type":null)"), false},
      {with(R"(,"device_sync":0)"), true, AlbumType::Fitting, 0},
      {with(R"(,"device_sync":255)"), true, AlbumType::Fitting, 255},
      {with(R"(,"device_sync":256)"), false},
      {with(R"(,"device_sync":-1)"), false},
      {with(R"(,"device_sync":1.5)"), false},
      {with(R"(,"album_qr_enabled":null)"), false},
      {with(R"(,"has_real_images":1)"), false},
      {with(R"(,"album_qr_file":null,"mp4_file":null,"last_poll_time":null)"), true},
      {with(R"(,"extra":{"x":[1,2]})"), true},
      {with(R"(,"album_id":"b")"), false},
      {with("") + " \n", true},
      {with("") + " x", false},
      {R"({"album_id":"a","items":[]})", false},
      {R"({"album_id":"a","album_name":"n"})", false},
      {R"({"album_id":"a","album_name":"n","items":[{"file":"0000.jpg"}]})", false},
      {R"(["a","n",[]])", false},
  };
  for (const auto& c : cases) {
    auto m = AlbumManifest::parse(c.text);
    ASSERT_EQ(m.has_value(), c.readable) << c.text << (m ? "" : " -> " + m.error().full());
    if (!m) continue;
    EXPECT_EQ(m->album_type, c.type) << c.text;
    EXPECT_EQ(m->device_sync, c.device_sync) << c.text;
  }
}

TEST(AlbumManifest, WritesEveryKeyInOrderWithNulls) {
  AlbumManifest m;
  m.album_id = "a1";
  m.album_name = "앨범";
  m.mp4_file = "album.mp4";
  m.items.push_back({"0000.jpg", AlbumItemType::Image, std::nullopt, 7});
  m.album_type = AlbumType::Caricature;
  std::string text = m.to_json_text();
  EXPECT_EQ(text, R"({
  "album_id": "a1",
  "album_name": "앨범",
  "album_qr_file": null,
  "mp4_file": "album.mp4",
  "items": [
    {
      "file": "0000.jpg",
      "item_type": "Image",
      "qr_file": null,
      "item_id": 7
    }
  ],
  "album_type": "caricature",
  "album_qr_enabled": true,
  "has_real_images": false,
  "last_poll_time": null,
  "device_sync": 1
})");
  auto back = AlbumManifest::parse(text);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, m);
}

TEST(AlbumFolders, ListReadWriteRemove) {
  TempDir tmp;
  fs::path albums = tmp / "albums";
  EXPECT_TRUE(list_album_ids(albums).empty());
  EXPECT_FALSE(fs::exists(albums));

  write_file(albums / "stray.txt", "x");
  EXPECT_TRUE(list_album_ids(albums).empty());

  // A folder with a stray file but no manifest: listed, unreadable, not empty.
  fs::create_directories(albums / "empty");
  write_file(albums / "bare" / "0000.jpg", "jpg");
  auto ids = list_album_ids(albums);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"bare", "empty"}));
  EXPECT_FALSE(read_album_manifest(albums, "bare"));
  EXPECT_TRUE(album_folder_has_entries(albums, "bare"));
  EXPECT_FALSE(album_folder_has_entries(albums, "empty"));
  EXPECT_FALSE(album_folder_has_entries(albums, "missing"));

  // Writing after the folder went away makes it again, manifest only.
  auto m = AlbumManifest::parse(R"({"album_id":"gone","album_name":"n","items":[]})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(write_album_manifest(albums, *m));
  EXPECT_EQ(read_album_manifest(albums, "gone"), *m);
  EXPECT_EQ(std::distance(fs::directory_iterator(albums / "gone"), fs::directory_iterator()), 1);

  write_file(albums / "bare" / "manifest.json", R"({"album_id":"a","album_name":"n","items":[)");
  EXPECT_FALSE(read_album_manifest(albums, "bare"));

  log::Capture cap;
  remove_album_folder(albums, "bare");
  remove_album_folder(albums, "never-there");
  EXPECT_FALSE(fs::exists(albums / "bare"));
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"앨범 캐시 삭제: bare"}));
}

TEST(AlbumFolders, UnsafeIdsAreRefusedAndNothingOutsideIsTouched) {
  TempDir tmp;
  fs::path albums = tmp / "albums";
  fs::path outside = tmp / "outside";
  write_file(outside / "keep.txt", "keep");
  write_file(tmp / "x" / "keep.txt", "keep");
  fs::create_directories(albums);
  // An album folder that is a link to a folder elsewhere.
  fs::create_directory_symlink(outside, albums / "linked");

  for (const std::string& id : std::vector<std::string>{"../x", "/etc", "..", ".", "", "a/b", "a\\b", "C:", std::string("a\nb"),
                         std::string("a\0b", 3), std::string("\xff"), std::string(256, 'a'), std::string("linked")}) {
    EXPECT_FALSE(album_dir(albums, id)) << id;
    AlbumManifest m;
    m.album_id = id;
    m.album_name = "n";
    EXPECT_FALSE(write_album_manifest(albums, m)) << id;
    EXPECT_FALSE(read_album_manifest(albums, id)) << id;
    log::Capture cap;
    remove_album_folder(albums, id);
    EXPECT_EQ(cap.messages(log::Level::Warn).size(), 1u) << id;
  }
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(tmp / "x" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(outside / "manifest.json"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(albums / "linked")));
  EXPECT_TRUE(is_safe_path_component("앨범 2024 (1)"));
}

TEST(UtcTimestamp, CalendarBoundaries) {
  using std::chrono::seconds;
  using tp = std::chrono::system_clock::time_point;
  EXPECT_EQ(format_utc_timestamp(tp(seconds(1709251199))), "2024-02-29T23:59:59Z");
  EXPECT_EQ(format_utc_timestamp(tp(seconds(1709251200))), "2024-03-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(tp(seconds(951868800))), "2000-03-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(tp(seconds(1741338300))), "2025-03-07T09:05:00Z");
  EXPECT_EQ(format_utc_timestamp(tp(seconds(-5))), "1970-01-01T00:00:00Z");
  FakeClock clock(tp(seconds(1709251199)));
  EXPECT_EQ(now_utc_timestamp(clock), "2024-02-29T23:59:59Z");
}

}  // namespace
}  // namespace lumivista
