// The manifest record, the folder operations and the path checks, and what
// keeps a manifest from being read.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/log.hpp"
#include "album_cache/cache.hpp"
#include "support/album_manifests.hpp"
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
  // The extra text lands after the items array and before the closing brace, so each fragment has
  // to bring its own leading comma.
  auto with = [](std::string extra) {
    return std::string(R"({"album_id":"a","album_name":"n","items":[])") + extra + "}";
  };
  // The defaults of type and device_sync are the values expected when the text leaves those keys
  // out or names an unknown type. "Caricature" with a capital reads as Fitting, while null for the
  // same key makes the manifest unreadable.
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
    // ASSERT stops at the first wrong outcome, so the field checks below run on a manifest that
    // was meant to be read. The error text is built just for a failed parse, where error() is
    // valid.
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
  // The whole text is compared, so key order, the two-space indent and the explicit nulls are all
  // fixed here. A new manifest field has to be added to this text too.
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
  // A missing albums folder lists as empty rather than failing, and listing must not create it.
  EXPECT_TRUE(list_album_ids(albums).value().empty());
  EXPECT_FALSE(fs::exists(albums));

  // A plain file directly under albums is not an album.
  write_file(albums / "stray.txt", "x");
  EXPECT_TRUE(list_album_ids(albums).value().empty());

  // A folder with a stray file but no manifest: listed, unreadable, not empty.
  fs::create_directories(albums / "empty");
  write_file(albums / "bare" / "0000.jpg", "jpg");
  auto ids = list_album_ids(albums).value();
  // Directory iteration has no set order, so the ids are sorted before comparing.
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
  // Exactly one entry means the write leaves no temporary file beside the manifest.
  EXPECT_EQ(std::distance(fs::directory_iterator(albums / "gone"), fs::directory_iterator()), 1);

  // The JSON breaks off inside the items array, as a half-written file would.
  write_file(albums / "bare" / "manifest.json", R"({"album_id":"a","album_name":"n","items":[)");
  EXPECT_FALSE(read_album_manifest(albums, "bare"));

  log::Capture cap;
  remove_album_folder(albums, "bare");
  remove_album_folder(albums, "never-there");
  EXPECT_FALSE(fs::exists(albums / "bare"));
  // One message for two calls: removing a folder that does not exist says nothing.
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"앨범 캐시 삭제: bare"}));
}

TEST(AlbumFolders, UnsafeIdsAreRefusedAndNothingOutsideIsTouched) {
  TempDir tmp;
  fs::path albums = tmp / "albums";
  fs::path outside = tmp / "outside";
  write_file(outside / "keep.txt", "keep");
  // This is where "../x" would lead from the albums folder, so a removal that followed the id
  // would delete this file.
  write_file(tmp / "x" / "keep.txt", "keep");
  fs::create_directories(albums);
  // An album folder that is a link to a folder elsewhere.
  fs::create_directory_symlink(outside, albums / "linked");

  // The explicit length 3 keeps the NUL inside the id; without it the string would end after "a".
  // The last id, "linked", is harmless as a name and is refused because of the link on disk.
  for (const std::string& id : std::vector<std::string>{"../x", "/etc", "..", ".", "", "a/b", "a\\b", "C:", std::string("a\nb"),
                         std::string("a\0b", 3), std::string("\xff"), std::string(256, 'a'), std::string("linked")}) {
    EXPECT_FALSE(album_dir(albums, id)) << id;
    AlbumManifest m;
    m.album_id = id;
    m.album_name = "n";
    EXPECT_FALSE(write_album_manifest(albums, m)) << id;
    EXPECT_FALSE(read_album_manifest(albums, id)) << id;
    // The capture starts after the write and the read, so the single warning counted is the one
    // from the refused removal.
    log::Capture cap;
    remove_album_folder(albums, id);
    EXPECT_EQ(cap.messages(log::Level::Warn).size(), 1u) << id;
  }
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(tmp / "x" / "keep.txt"), "keep");
  // A write that followed the link would have left its manifest here.
  EXPECT_FALSE(fs::exists(outside / "manifest.json"));
  // symlink_status looks at the link itself, so this shows that the link is still there, not just
  // its target.
  EXPECT_TRUE(fs::exists(fs::symlink_status(albums / "linked")));
  EXPECT_TRUE(is_safe_path_component("앨범 2024 (1)"));
}

// A manifest at the cap is read; one past it hides its album and is said
// once per album however often it is read, its end once, and said again
// when it passes the cap once more.
TEST(AlbumFolders, AManifestPastTheCapIsSaidOncePerAlbumWhileItStaysSo) {
  TempDir tmp;
  const fs::path albums = tmp / "albums";
  // Exactly kMaxAlbumManifestBytes long, the largest size that is still read; the two albums below
  // are one byte longer.
  ASSERT_TRUE(test::write_positional_manifest(albums, "at", kMaxAlbumManifestBytes));
  auto at = read_album_manifest(albums, "at");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->items.size(), test::positional_items_in(kMaxAlbumManifestBytes, "at"));
  // Two albums are needed to show that the message is held back per album and not for the whole
  // cache.
  for (const char* id : {"past", "also"}) {
    ASSERT_TRUE(test::write_positional_manifest(albums, id, kMaxAlbumManifestBytes + 1));
  }
  auto hidden = [](const char* id) {
    return fmt::format("앨범 {} 숨김: manifest.json 이 한도 {} bytes 를 넘음", id, kMaxAlbumManifestBytes);
  };

  log::Capture cap;
  // Six reads in all, through both read functions, and the log gets two lines: one for each album.
  for (int i = 0; i < 3; ++i) {
    auto past = read_album_manifest_or_error(albums, "past");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().sys_errno(), EFBIG);
    EXPECT_FALSE(read_album_manifest(albums, "also"));
  }
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{hidden("past"), hidden("also")}));

  cap.clear();
  AlbumManifest small;
  small.album_id = small.album_name = "past";
  // A small manifest ends the condition. The two reads after it must add one message between them,
  // and growing past the cap again must bring the first message back.
  ASSERT_TRUE(write_album_manifest(albums, small));
  EXPECT_EQ(read_album_manifest(albums, "past"), small);
  EXPECT_EQ(read_album_manifest(albums, "past"), small);
  ASSERT_TRUE(test::write_positional_manifest(albums, "past", kMaxAlbumManifestBytes + 1));
  EXPECT_FALSE(read_album_manifest(albums, "past"));
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"앨범 past: manifest.json 이 더 이상 한도를 넘지 않음", hidden("past")}));
}

// What kept a manifest from being read tells a failure of the moment (no
// descriptor left) from a manifest that cannot be read.
TEST(AlbumFolders, AManifestReadTellsAFailureOfTheMomentFromAnUnreadableManifest) {
  TempDir tmp;
  const fs::path albums = tmp / "albums";
  AlbumManifest good;
  good.album_id = good.album_name = "good";
  ASSERT_TRUE(write_album_manifest(albums, good));
  write_file(albums / "bare" / "0000.jpg", "jpg");
  write_file(albums / "garbled" / "manifest.json", R"({"album_id":"garbled","items":[)");
  fs::create_directories(albums / "fifo");
  // Opening a FIFO for reading normally blocks until a writer comes. The reader must refuse it
  // without waiting, or this test hangs.
  ASSERT_EQ(::mkfifo((albums / "fifo" / "manifest.json").c_str(), 0600), 0);
  ASSERT_TRUE(test::write_positional_manifest(albums, "past", kMaxAlbumManifestBytes + 1));
  // Trying again would not help any of these: no manifest, broken JSON, not a regular file, too
  // large, and a refused id.
  for (const char* id : {"bare", "garbled", "fifo", "past", "../good"}) {
    auto m = read_album_manifest_or_error(albums, id);
    ASSERT_FALSE(m) << id;
    EXPECT_FALSE(failed_for_the_moment(m.error())) << id << ": " << m.error().full();
  }

  // Every descriptor below the limit taken: the next open fails with EMFILE.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor number. If that is 5, then 0 to 4 are in use, and a
  // soft limit of 5 leaves no number for the next open.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  // Copying the old limits keeps the hard limit as it was, so the soft limit can be raised again
  // afterwards without privileges.
  struct rlimit none_left = old;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  // Nothing but the read runs under the lowered limit. The old limit is put back before any
  // assertion, since a failing ASSERT returns at once and would leave the process without
  // descriptors for later tests.
  auto m = read_album_manifest_or_error(albums, "good");
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().sys_errno(), EMFILE);
  EXPECT_TRUE(failed_for_the_moment(m.error()));
  // The same file reads normally once descriptors are available, so the failure is not remembered.
  EXPECT_EQ(read_album_manifest(albums, "good"), good);
}

TEST(UtcTimestamp, CalendarBoundaries) {
  using std::chrono::seconds;
  using tp = std::chrono::system_clock::time_point;
  // One second before and exactly at the end of 29 February in a leap year.
  EXPECT_EQ(format_utc_timestamp(tp(seconds(1709251199))), "2024-02-29T23:59:59Z");
  EXPECT_EQ(format_utc_timestamp(tp(seconds(1709251200))), "2024-03-01T00:00:00Z");
  // The year 2000 is a leap year because it divides by 400. Day 60 after 1 January is 1 March
  // then; without 29 February it would come out as 2 March.
  EXPECT_EQ(format_utc_timestamp(tp(seconds(951868800))), "2000-03-01T00:00:00Z");
  // Month, day, hour and minute are single digits here and must be padded with a zero.
  EXPECT_EQ(format_utc_timestamp(tp(seconds(1741338300))), "2025-03-07T09:05:00Z");
  // Times before the epoch are held at the epoch instead of giving a 1969 date.
  EXPECT_EQ(format_utc_timestamp(tp(seconds(-5))), "1970-01-01T00:00:00Z");
  FakeClock clock(tp(seconds(1709251199)));
  EXPECT_EQ(now_utc_timestamp(clock), "2024-02-29T23:59:59Z");
}

}  // namespace
}  // namespace lumivista
