// Album synchronisation for a location against the fake central server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "album_cache/cache.hpp"
#include "fakes/fake_central_server.hpp"
#include "support/album_manifests.hpp"
#include "support/descriptors_taken.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeCentralServer;
using test::read_file;
using test::Reply;
using test::TempDir;
using test::write_file;

class AlbumSync : public ::testing::Test {
 protected:
  AlbumSync() {
    server.base_url = central.base_url();
    server.clock = &clock;
  }
  fs::path albums() const { return tmp / "albums"; }
  void cached(const std::string& id, std::vector<AlbumItem> items = {}) {
    AlbumManifest m;
    m.album_id = id;
    m.album_name = id;
    m.items = std::move(items);
    ASSERT_TRUE(write_album_manifest(albums(), m));
  }
  static std::vector<std::string> ids(const std::vector<AlbumManifest>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.album_id);
    return out;
  }

  TempDir tmp;
  FakeCentralServer central;
  FakeClock clock;  // 2023-11-14T22:13:20Z
  AlbumServer server;
};

TEST_F(AlbumSync, FullThenIncrementalAndRemovals) {
  const std::string location = "강남 1호점&x=1";
  central.location_reply(location, Reply::json(200, json{{"success", true},
                                                         {"albums",
                                                          {{{"album_id", "A"}, {"device_sync", 1}},
                                                           {{"album_id", "B"}, {"device_sync", 0}},
                                                           {{"album_id", "C"}},
                                                           {{"album_id", "D"}, {"device_sync", 2}},
                                                           {{"album_id", "../x"}, {"device_sync", 1}},
                                                           {{"album_id", "/etc"}, {"device_sync", 1}},
                                                           {{"album_id", 5}, {"device_sync", 1}},
                                                           {{"device_sync", 1}}}}}
                                                        .dump()));
  central.album_reply("A", Reply::json(200, json{{"success", true},
                                                 {"items",
                                                  {{{"id", 1}, {"image_url", "/media/a1.jpg"}},
                                                   {{"id", 2}, {"image_url", "/media/a2.jpg"},
                                                    {"qr_image_url", central.url("/qr/a2.png")}}}}}
                                                .dump()));
  for (const char* p : {"/media/a1.jpg", "/media/a2.jpg", "/qr/a2.png", "/media/a7.jpg", "/qr/a7.png",
                        "/media/a9.jpg"}) {
    central.media(p);
  }
  write_file(albums() / "B" / "0000.jpg", "b");  // device_sync 0: removed
  write_file(albums() / "D" / "0000.jpg", "d");  // device_sync 2: removed
  fs::create_directories(albums() / "C");        // no device_sync, empty: kept as it is
  cached("Old");                                 // not listed: removed
  write_file(tmp / "x" / "keep.txt", "keep");    // what "../x" would name

  log::Capture cap;
  auto first = sync_albums_for_location(albums(), location, server);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(ids(*first), std::vector<std::string>{"A"});
  auto ids_now = list_album_ids(albums()).value();
  std::sort(ids_now.begin(), ids_now.end());
  EXPECT_EQ(ids_now, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(read_file(tmp / "x" / "keep.txt"), "keep");
  EXPECT_TRUE(cap.contains("매장 '강남 1호점&x=1' 앨범 6개 조회 (sync 가능: 3개)"));
  EXPECT_TRUE(cap.contains("device_sync=0 → 앨범 캐시 삭제: B"));
  EXPECT_TRUE(cap.contains("device_sync=0 → 앨범 캐시 삭제: D"));
  EXPECT_TRUE(cap.contains("서버에 없는 앨범 삭제: Old"));
  EXPECT_TRUE(cap.contains(R"(안전하지 않은 앨범 id 무시: "../x")"));
  EXPECT_TRUE(cap.contains(R"(안전하지 않은 앨범 id 무시: "/etc")"));
  // The location travels percent-encoded; the unsafe ids never reach the server.
  EXPECT_EQ(central.stores_queries(),
            (std::vector<std::string>{"location=%EA%B0%95%EB%82%A8%201%ED%98%B8%EC%A0%90%26x%3D1", "album_id=A"}));

  // The incremental run: id 2 deleted, id 1 known, id 7 new, "deleted": 1 is
  // no deletion, an element without a numeric id is skipped.
  central.changes_reply("A", Reply::json(200, json{{"success", true},
                                                   {"album", {{"device_sync", 1}}},
                                                   {"items",
                                                    {{{"id", 2}, {"deleted", true}},
                                                     {{"id", 1}, {"image_url", "/media/a1.jpg"}},
                                                     {{"id", 7}, {"image_url", "/media/a7.jpg"},
                                                      {"qr_image_url", central.url("/qr/a7.png")}},
                                                     {{"id", 9}, {"deleted", 1}, {"image_url", "/media/a9.jpg"}},
                                                     {{"id", "x"}, {"image_url", "/media/ax.jpg"}}}}}
                                                  .dump()));
  clock.advance(std::chrono::hours(1));
  central.clear_requests();
  cap.clear();
  auto second = sync_albums_for_location(albums(), location, server);
  ASSERT_TRUE(second) << second.error().full();
  ASSERT_EQ(second->size(), 1u);
  const AlbumManifest& a = second->front();
  EXPECT_EQ(a.items, (std::vector<AlbumItem>{{"0000.jpg", AlbumItemType::Image, std::nullopt, 1},
                                             {"img_7.jpg", AlbumItemType::Image, "img_7_qr.png", 7},
                                             {"img_9.jpg", AlbumItemType::Image, std::nullopt, 9}}));
  EXPECT_EQ(a.last_poll_time, "2023-11-14T23:13:20Z");
  EXPECT_EQ(read_album_manifest(albums(), "A"), a);
  EXPECT_FALSE(fs::exists(albums() / "A" / "0001.jpg"));
  EXPECT_FALSE(fs::exists(albums() / "A" / "0001_qr.png"));
  EXPECT_EQ(read_file(albums() / "A" / "img_7.jpg"), FakeCentralServer::media_body("/media/a7.jpg"));
  EXPECT_EQ(central.stores_queries()[1], "album_id=A&include_deleted=1&since=2023-11-14T22%3A13%3A20Z");
  EXPECT_EQ(central.media_requests(), (std::vector<std::string>{"/media/a7.jpg", "/qr/a7.png", "/media/a9.jpg"}));
  EXPECT_TRUE(cap.contains("이미지 삭제: id=2, file=0001.jpg"));
  EXPECT_TRUE(cap.contains("증분 동기화 완료: A (현재 3장)"));
}

TEST_F(AlbumSync, RefusedLocationLeavesTheCacheAlone) {
  cached("A");
  central.location_reply("L", Reply::json(200, R"({"success":false})"));
  auto r = sync_albums_for_location(albums(), "L", server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), R"(매장 API 실패: {"success":false})");
  EXPECT_FALSE(sync_albums_for_location(albums(), "unknown-location-gives-404", server));
  EXPECT_TRUE(read_album_manifest(albums(), "A"));

  // success with no album list empties the cache.
  central.location_reply("L", Reply::json(200, R"({"success":true})"));
  log::Capture cap;
  auto empty = sync_albums_for_location(albums(), "L", server);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(list_album_ids(albums()).value().empty());
  EXPECT_TRUE(cap.contains("서버에 없는 앨범 삭제: A"));
}

// Only a whole listing of the cache tells which albums the server dropped:
// with no descriptor left for it (all taken as the server answers the first
// run), the run removes nothing and says why; the next run removes them.
TEST_F(AlbumSync, ACacheThatCannotBeListedLosesNoAlbum) {
  cached("Old");
  cached("Older");
  std::mutex m;
  bool first = true;
  std::unique_ptr<test::AllDescriptorsTaken> taken;
  central.on("GET", "/api/public/stores", [&](const test::RecordedRequest&) {
    std::lock_guard l(m);
    if (std::exchange(first, false)) taken = std::make_unique<test::AllDescriptorsTaken>();
    return Reply::json(200, R"({"success":true,"albums":[]})");
  });

  log::Capture cap;
  auto r = sync_albums_for_location(albums(), "L", server);
  {
    std::lock_guard l(m);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->error(), EMFILE);
    taken.reset();
  }
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(read_album_manifest(albums(), "Old"));
  EXPECT_TRUE(read_album_manifest(albums(), "Older"));
  EXPECT_TRUE(cap.contains("서버에 없는 앨범 정리 안 함: albums 폴더를 읽을 수 없음: Too many open files"))
      << fmt::format("{}", fmt::join(cap.messages(), "\n"));
  EXPECT_FALSE(cap.contains("서버에 없는 앨범 삭제: Old"));

  ASSERT_TRUE(sync_albums_for_location(albums(), "L", server));
  EXPECT_TRUE(list_album_ids(albums()).value().empty());
  EXPECT_TRUE(cap.contains("서버에 없는 앨범 삭제: Old"));
}

TEST_F(AlbumSync, UnchangedMissingManifestAndFailingAlbum) {
  cached("same", {{"0000.jpg", AlbumItemType::Image, std::nullopt, 1}});
  write_file(albums() / "same" / "0000.jpg", "x");
  write_file(albums() / "bare" / "stray.txt", "x");  // no manifest: downloaded in full
  cached("broken");
  central.location_reply("L", Reply::json(200, json{{"success", true},
                                                     {"albums",
                                                      {{{"album_id", "same"}, {"device_sync", 1}},
                                                       {{"album_id", "bare"}, {"device_sync", 1}},
                                                       {{"album_id", "broken"}, {"device_sync", 1}}}}}
                                                    .dump()));
  central.changes_reply("same", Reply::json(200, R"({"success":true,"items":[{"id":1}]})"));
  central.album_reply("bare", Reply::json(200, R"({"success":true,"album":{"album_name":"Bare"}})"));
  Reply slow = Reply::text(500, "oops");
  slow.delay = std::chrono::milliseconds(50);
  central.changes_reply("broken", slow);

  log::Capture cap;
  auto r = sync_albums_for_location(albums(), "L", server);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"same", "bare", "broken"}));
  // Unchanged: the manifest is read back with its new poll time.
  EXPECT_EQ((*r)[0].last_poll_time, "2023-11-14T22:13:20Z");
  EXPECT_EQ((*r)[0].items.size(), 1u);
  EXPECT_EQ((*r)[1].album_name, "Bare");
  EXPECT_TRUE(cap.contains("증분 동기화: 변경 없음 (same)"));
  EXPECT_TRUE(cap.contains("manifest 없음 — 전체 다운로드로 전환"));
  auto warns = cap.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("앨범 broken 동기화 실패: ")) << warns[0];
  // A manifest written without a poll time asks without "since".
  EXPECT_EQ(central.stores_queries()[1], "album_id=same&include_deleted=1");
}

// The kiosk reloads its screens only after a run that changed a file: a poll
// that finds nothing new rewrites the manifests' poll times and nothing else.
TEST_F(AlbumSync, TellsWhetherTheRunChangedAFile) {
  central.location_reply("L", Reply::json(200, json{{"success", true},
                                                     {"albums", {{{"album_id", "A"}, {"device_sync", 1}}}}}
                                                    .dump()));
  central.album_reply("A", Reply::json(200, json{{"success", true},
                                                 {"items", {{{"id", 1}, {"image_url", "/media/a1.jpg"}}}}}
                                                .dump()));
  central.media("/media/a1.jpg");
  central.media("/media/a2.jpg");
  struct Step {
    const char* what;
    std::string changes;  // the change reply of this run
    bool changed;
  };
  const Step steps[] = {
      {"the first run downloads the album", "", true},
      {"a known item only", R"({"success":true,"items":[{"id":1}]})", false},
      {"no items at all", R"({"success":true})", false},
      {"a new image", R"({"success":true,"items":[{"id":2,"image_url":"/media/a2.jpg"}]})", true},
      {"the same new image again", R"({"success":true,"items":[{"id":2,"image_url":"/media/a2.jpg"}]})", false},
      {"a changed device_sync", R"({"success":true,"album":{"device_sync":3}})", true},
      {"an image deleted", R"({"success":true,"items":[{"id":1,"deleted":true}]})", true},
  };
  for (const auto& step : steps) {
    if (!step.changes.empty()) central.changes_reply("A", Reply::json(200, step.changes));
    clock.advance(std::chrono::minutes(1));
    bool changed = !step.changed;
    auto r = sync_albums_for_location(albums(), "L", server, &changed);
    ASSERT_TRUE(r) << step.what << ": " << r.error().full();
    EXPECT_EQ(changed, step.changed) << step.what;
  }
  // An album the server no longer lists is removed: a change.
  central.location_reply("L", Reply::json(200, R"({"success":true,"albums":[]})"));
  bool changed = false;
  ASSERT_TRUE(sync_albums_for_location(albums(), "L", server, &changed));
  EXPECT_TRUE(changed);
  // A run that fails changes nothing.
  central.location_reply("L", Reply::json(200, R"({"success":false})"));
  EXPECT_FALSE(sync_albums_for_location(albums(), "L", server, &changed));
  EXPECT_FALSE(changed);
}

// A full cache evicts the album whose files changed longest ago, not the one
// that happened to be polled first.
TEST_F(AlbumSync, PollingKeepsTheAgeThatEvictionGoesBy) {
  cached("recent", {{"0000.jpg", AlbumItemType::Image, std::nullopt, 1}});
  cached("stale", {{"0000.jpg", AlbumItemType::Image, std::nullopt, 1}});
  // Each alone frees more than the new album asks for (sparse files).
  for (const char* id : {"recent", "stale"}) {
    write_file(albums() / id / "0000.jpg", "");
    fs::resize_file(albums() / id / "0000.jpg", 7 * 1'048'576);
  }
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(albums() / "stale", now - std::chrono::hours(24 * 30));
  fs::last_write_time(albums() / "recent", now - std::chrono::minutes(1));
  // "recent" is polled first, "stale" after it; neither changes.
  central.location_reply("L", Reply::json(200, json{{"success", true},
                                                     {"albums",
                                                      {{{"album_id", "recent"}, {"device_sync", 1}},
                                                       {{"album_id", "stale"}, {"device_sync", 1}},
                                                       {{"album_id", "new"}, {"device_sync", 1}}}}}
                                                    .dump()));
  for (const char* id : {"recent", "stale"}) {
    central.changes_reply(id, Reply::json(200, R"({"success":true,"items":[{"id":1}]})"));
  }
  central.album_reply("new", Reply::json(200, R"({"success":true})"));
  // The disk is short, so the new album's download makes room: one album goes.
  auto old = set_free_space_provider([](const fs::path&) { return std::optional<uint64_t>(0); });
  auto r = sync_albums_for_location(albums(), "L", server);
  set_free_space_provider(old);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(fs::exists(albums() / "stale"));
  EXPECT_TRUE(fs::exists(albums() / "recent" / "0000.jpg"));
  EXPECT_TRUE(fs::exists(albums() / "new" / "manifest.json"));
  // The polled manifest was rewritten, its folder's age kept.
  EXPECT_EQ(read_album_manifest(albums(), "recent")->last_poll_time, "2023-11-14T22:13:20Z");
  auto age = now - fs::last_write_time(albums() / "recent");
  EXPECT_GT(age, std::chrono::seconds(50));
}

// A change reply or a new album's reply with so many items that the manifest
// would pass the cap: nothing is fetched, deleted or written for either
// album, a cached one keeps its manifest and files and stays in the result,
// and each is said once however many runs meet it; its end is said once
// when a reply fits again. A stored manifest past the cap is neither
// downloaded again nor changed.
TEST_F(AlbumSync, AnAlbumWhoseManifestIsOrWouldBePastTheCapIsLeftAsItIs) {
  cached("kept", {{"0000.jpg", AlbumItemType::Image, std::nullopt, 1}});
  write_file(albums() / "kept" / "0000.jpg", "photo");
  ASSERT_TRUE(test::write_positional_manifest(albums(), "stored", kMaxAlbumManifestBytes + 1));
  write_file(albums() / "stored" / "0000.jpg", "photo");
  const std::string kept_manifest = read_file(albums() / "kept" / "manifest.json");
  const std::string stored_manifest = read_file(albums() / "stored" / "manifest.json");

  // A pretty item of the cache's own writing takes well over 100 bytes.
  json many = json::array();
  for (uint64_t id = 2; id < 2 + kMaxAlbumManifestBytes / 100; ++id) {
    many.push_back({{"id", id}, {"image_url", "/media/many.jpg"}});
  }
  json with_deletion = many;
  with_deletion.push_back({{"id", 1}, {"deleted", true}});
  central.location_reply("L", Reply::json(200, json{{"success", true},
                                                     {"albums",
                                                      {{{"album_id", "kept"}, {"device_sync", 1}},
                                                       {{"album_id", "new"}, {"device_sync", 1}},
                                                       {{"album_id", "stored"}, {"device_sync", 1}}}}}
                                                    .dump()));
  central.changes_reply("kept", Reply::json(200, json{{"success", true}, {"items", with_deletion}}.dump()));
  central.album_reply("new", Reply::json(200, json{{"success", true}, {"items", many}}.dump()));

  log::Capture cap;
  for (int run = 0; run < 2; ++run) {
    clock.advance(std::chrono::hours(1));
    auto r = sync_albums_for_location(albums(), "L", server);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(ids(*r), std::vector<std::string>{"kept"});
  }
  EXPECT_TRUE(central.media_requests().empty());
  for (const auto& query : central.stores_queries()) EXPECT_EQ(query.find("album_id=stored"), std::string::npos);
  EXPECT_EQ(read_file(albums() / "kept" / "manifest.json"), kept_manifest);
  EXPECT_EQ(read_file(albums() / "kept" / "0000.jpg"), "photo");
  EXPECT_TRUE(read_file(albums() / "stored" / "manifest.json") == stored_manifest) << "the stored manifest changed";
  EXPECT_EQ(read_file(albums() / "stored" / "0000.jpg"), "photo");
  EXPECT_FALSE(fs::exists(albums() / "new"));
  const std::string would_pass = fmt::format("manifest.json 이 한도 {} bytes 를 넘게 됨", kMaxAlbumManifestBytes);
  const std::vector<std::string> said = {
      fmt::format("앨범 kept 동기화 안 함: {} — 받은 것은 그대로 둠", would_pass),
      fmt::format("앨범 new 동기화 안 함: {} — 받은 것은 그대로 둠", would_pass),
      fmt::format("앨범 stored 숨김: manifest.json 이 한도 {} bytes 를 넘음", kMaxAlbumManifestBytes),
      fmt::format("앨범 stored 동기화 안 함: manifest.json 이 한도 {} bytes 를 넘음 — 받은 것은 그대로 둠",
                  kMaxAlbumManifestBytes),
  };
  EXPECT_EQ(cap.messages(log::Level::Warn), said);

  // Replies that fit again: each album is synced, and that is said once.
  central.media("/media/many.jpg");
  central.changes_reply("kept", Reply::json(200, json{{"success", true}, {"items", json::array({many[0]})}}.dump()));
  central.album_reply("new", Reply::json(200, json{{"success", true}, {"items", json::array({many[0]})}}.dump()));
  central.changes_reply("new", Reply::json(200, R"({"success":true})"));
  cap.clear();
  for (int run = 0; run < 2; ++run) {
    auto r = sync_albums_for_location(albums(), "L", server);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"kept", "new"}));
  }
  EXPECT_TRUE(fs::exists(albums() / "kept" / "img_2.jpg"));
  EXPECT_EQ(read_album_manifest(albums(), "new")->items.size(), 1u);
  const auto infos = cap.messages(log::Level::Info);
  for (const char* end : {"앨범 kept 다시 동기화함", "앨범 new 다시 동기화함"}) {
    EXPECT_EQ(std::count(infos.begin(), infos.end(), end), 1) << end;
  }
}

}  // namespace
}  // namespace lumivista
