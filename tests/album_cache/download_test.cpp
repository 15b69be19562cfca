// Full album downloads against the fake central server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "album_cache/cache.hpp"
#include "fakes/fake_central_server.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using test::FakeCentralServer;
using test::read_file;
using test::Reply;
using test::TempDir;
using test::write_file;

// Lists one folder level, files and subfolders alike, so comparing with an exact set also rules
// out leftover partial files. The iterator throws when the folder does not exist, so call it only
// where the folder must be there.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Each test gets its own temporary folder, fake server and clock. The constructor points the
// server settings at that fake and lends them the address of the fixture's clock, so a download
// must not outlive the fixture.
class AlbumDownload : public ::testing::Test {
 protected:
  AlbumDownload() {
    server.base_url = central.base_url();
    server.clock = &clock;
  }
  // Only builds the path and creates nothing, which lets a test tell from the folder's existence
  // whether a download got as far as writing.
  fs::path albums() const { return tmp / "albums"; }

  TempDir tmp;
  FakeCentralServer central;
  FakeClock clock;  // 2023-11-14T22:13:20Z
  AlbumServer server;
};

TEST_F(AlbumDownload, StoresEveryFileAndWritesTheManifest) {
  const std::string video(20'000, 'v');  // several pieces of the streamed copy
  // The three items are a photo the server lacks, one offering two addresses of which the full one
  // must win, and one with neither an id nor a QR address that can be fetched over HTTP. The first
  // pair has both pictures, the second only a caricature.
  nlohmann::json reply = {
      {"success", true},
      {"album",
       {{"album_name", "Wedding"},
        {"album_type", "caricature"},
        {"album_qr_enabled", false},  // only the number 0 turns it off
        {"album_qr_image_url", central.url("/qr/album.png")},
        {"mp4_url", central.url("/media/album.mp4")},
        {"device_sync", 257}}},  // low 8 bits
      {"items",
       {{{"id", 10}, {"image_url", "/media/missing.jpg"}},
        {{"id", 11},
         {"image_full_url", central.url("/media/i1.jpg")},
         {"image_url", "/media/wrong.jpg"},
         {"qr_image_url", central.url("/qr/i1.png")}},
        {{"image_url", "/media/i2.jpg"}, {"qr_image_url", "file:///etc/hostname"}}}},
      {"pairs",
       {{{"real", {{"image_url", "/media/p0r.jpg"}}},
         {"caricature", {{"image_url", "/media/p0c.jpg"}}},
         {"qr_image_url", central.url("/qr/p0.png")}},
        {{"caricature", {{"image_url", "/media/p1c.jpg"}}}, {"qr_image_url", central.url("/qr/p1.png")}}}},
  };
  central.album_reply("wed-01", Reply::json(200, reply.dump()));
  // /media/missing.jpg and /media/wrong.jpg are left out on purpose. /media/p0r.jpg is served
  // although a stored copy exists, so a needless request for it would succeed and replace the old
  // content.
  for (const char* p : {"/qr/album.png", "/media/i1.jpg", "/qr/i1.png", "/media/i2.jpg", "/media/p0r.jpg",
                        "/media/p0c.jpg", "/qr/p0.png", "/media/p1c.jpg", "/qr/p1.png"}) {
    central.media(p);
  }
  central.media("/media/album.mp4", Reply::text(200, video));
  // A real photo stored under the older name by an earlier version.
  write_file(albums() / "wed-01" / "pair_0000_real.jpg", "old real");

  log::Capture cap;
  auto m = download_album(albums(), "wed-01", server);
  ASSERT_TRUE(m) << m.error().full();

  fs::path dir = albums() / "wed-01";
  // File numbers come from the position in the reply, counted from 0, and a failure leaves a gap:
  // the first item failed, so there is no 0000.jpg and the second is still 0001.jpg. The older
  // pair_0000_real.jpg is gone because it now bears the current name.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"manifest.json", "album_qr.png", "album.mp4", "0001.jpg",
                                                  "0001_qr.png", "0002.jpg", "pair_0000_a_real.jpg",
                                                  "pair_0000_b_cari.jpg", "pair_0000_qr.png",
                                                  "pair_0001_b_cari.jpg", "pair_0001_qr.png"}));
  EXPECT_EQ(read_file(dir / "album.mp4"), video);
  EXPECT_EQ(read_file(dir / "0001.jpg"), FakeCentralServer::media_body("/media/i1.jpg"));
  // The old content under the new name shows that the stored photo was renamed, not fetched again.
  EXPECT_EQ(read_file(dir / "pair_0000_a_real.jpg"), "old real");

  AlbumManifest want;
  want.album_id = "wed-01";
  want.album_name = "Wedding";
  want.album_qr_file = "album_qr.png";
  want.mp4_file = "album.mp4";
  // A pair's QR goes to the first picture stored for it: the real photo in pair 0, the caricature
  // in pair 1, which has no real photo. A failed QR, as with 0002.jpg, costs the photo only its QR
  // entry.
  want.items = {
      {"0001.jpg", AlbumItemType::Image, "0001_qr.png", 11},
      {"0002.jpg", AlbumItemType::Image, std::nullopt, std::nullopt},
      {"pair_0000_a_real.jpg", AlbumItemType::Image, "pair_0000_qr.png", std::nullopt},
      {"pair_0000_b_cari.jpg", AlbumItemType::Image, std::nullopt, std::nullopt},
      {"pair_0001_b_cari.jpg", AlbumItemType::Image, "pair_0001_qr.png", std::nullopt},
  };
  want.album_type = AlbumType::Caricature;
  // A real photo already on disk counts just like a downloaded one.
  want.has_real_images = true;
  want.last_poll_time = "2023-11-14T22:13:20Z";
  // 257 is 256 + 1, so keeping the low 8 bits gives 1.
  want.device_sync = 1;
  EXPECT_EQ(*m, want);
  // The manifest read back from disk must equal the one returned, so callers may use either.
  EXPECT_EQ(read_album_manifest(albums(), "wed-01"), want);

  EXPECT_EQ(central.stores_queries(), (std::vector<std::string>{"album_id=wed-01"}));
  auto media = central.media_requests();
  EXPECT_EQ(std::count(media.begin(), media.end(), "/media/p0r.jpg"), 0);
  EXPECT_EQ(std::count(media.begin(), media.end(), "/media/wrong.jpg"), 0);
  std::string missing = central.url("/media/missing.jpg");
  // Log lines count from 1 while file names count from 0: photo 1/3 here is the one that would
  // have been 0000.jpg.
  EXPECT_TRUE(cap.contains(fmt::format("이미지 다운로드 실패 1/3: {} (HTTP 404 Not Found: {})", missing, missing)));
  EXPECT_TRUE(cap.contains("이미지 QR 다운로드 실패 3/3: file:///etc/hostname (HTTP 요청 실패)"));
  // The 5 counts manifest entries, two items and three pair pictures; QR images and the video are
  // not among them.
  EXPECT_TRUE(cap.contains("앨범 manifest 저장: wed-01 (5장, QR:true, MP4:true, sync:1)"));
}

TEST_F(AlbumDownload, SparseRepliesTakeDefaults) {
  // The bare minimum.
  central.album_reply("bare", Reply::json(200, R"({"success":true})"));
  log::Capture cap;
  auto m = download_album(albums(), "bare", server);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->album_name, "Album");
  EXPECT_EQ(m->album_type, AlbumType::Fitting);
  EXPECT_TRUE(m->album_qr_enabled);
  EXPECT_EQ(m->device_sync, 1);
  EXPECT_TRUE(m->items.empty());
  auto msgs = cap.messages();
  // Only the start of the line is compared, so the text after the comma may vary.
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [](const std::string& s) { return s.starts_with("캐시: 0MB, 필요: 6MB,"); }));

  // The number 0 switches the album QR off, even over an old album_qr.png.
  write_file(albums() / "off" / "album_qr.png", "old");
  central.album_reply("off", Reply::json(200, nlohmann::json{{"success", true},
                                                            {"album",
                                                             {{"album_qr_enabled", 0},
                                                              {"album_qr_image_url", central.url("/qr/a.png")}}}}
                                                .dump()));
  central.media("/qr/a.png");
  auto off = download_album(albums(), "off", server);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->album_qr_enabled);
  // The old album_qr.png on disk must not bring the QR back into the manifest.
  EXPECT_FALSE(off->album_qr_file);
  // The QR address is served, so an empty list means it was never asked for, not that the request
  // failed.
  EXPECT_TRUE(central.media_requests().empty());
}

TEST_F(AlbumDownload, RefusedRepliesAndUnsafeIdsCreateNothing) {
  // This refusal comes with HTTP 200, so the success field in the body has to decide; the next
  // reply is refused without being JSON at all.
  central.album_reply("no", Reply::json(200, R"({"success":false,"error":"gone"})"));
  central.album_reply("html", Reply::text(502, "<html>bad gateway</html>"));
  auto no = download_album(albums(), "no", server);
  ASSERT_FALSE(no);
  // The error quotes the parsed reply written out again, which sorts its keys: "error" now stands
  // before "success", the reverse of what the server sent.
  EXPECT_EQ(no.error().to_string(), R"(앨범 API 실패: {"error":"gone","success":false})");
  EXPECT_FALSE(download_album(albums(), "html", server));
  // The album folder may be made only after the reply has been accepted, otherwise each refusal
  // would leave an empty album behind.
  EXPECT_FALSE(fs::exists(albums()));

  // "../x" taken from the albums folder leads to this folder, so the file in it would show if an
  // id were followed out of the albums folder.
  write_file(tmp / "x" / "keep.txt", "keep");
  for (const char* id : {"../x", "/etc", "..", "a/b"}) {
    EXPECT_FALSE(download_album(albums(), id, server)) << id;
  }
  EXPECT_EQ(central.stores_queries().size(), 2u);  // none for the unsafe ids
  EXPECT_FALSE(fs::exists(albums()));
  EXPECT_EQ(names_in(tmp / "x"), std::set<std::string>{"keep.txt"});
}

TEST_F(AlbumDownload, CutTransfersLeaveNoFileAndARepeatCompletesTheAlbum) {
  central.album_reply("cut", Reply::json(200, nlohmann::json{{"success", true},
                                                            {"album", {{"mp4_url", central.url("/media/v.mp4")}}},
                                                            {"items",
                                                             {{{"id", 1}, {"image_url", "/media/1.jpg"}},
                                                              {{"id", 2}, {"image_url", "/media/2.jpg"}}}}}
                                                .dump()));
  // Both replies break off early, the video after 20,000 of 50,000 bytes and the photo after 1,000
  // of 4,000. The status is still 200, so success cannot be judged by the status alone.
  Reply cut_video = Reply::text(200, std::string(50'000, 'v'));
  cut_video.cut_after = 20'000;
  Reply cut_image = Reply::text(200, std::string(4'000, 'j'));
  cut_image.cut_after = 1'000;
  central.media("/media/v.mp4", cut_video);
  central.media("/media/1.jpg", cut_image);
  central.media("/media/2.jpg");

  auto m = download_album(albums(), "cut", server);
  ASSERT_TRUE(m) << m.error().full();
  // A failed video or photo does not fail the album: the manifest is written with what did arrive.
  EXPECT_FALSE(m->mp4_file);
  ASSERT_EQ(m->items.size(), 1u);
  // The second photo keeps the number of its place, which leaves 0000.jpg free for the repeat to
  // fill without renaming anything.
  EXPECT_EQ(m->items[0].file, "0001.jpg");
  EXPECT_EQ(names_in(albums() / "cut"), (std::set<std::string>{"manifest.json", "0001.jpg"}));

  // The next full download fetches only what is missing.
  central.media("/media/v.mp4", Reply::text(200, "video"));
  central.media("/media/1.jpg");
  // Forgets the first run's requests so that the list checked below holds the repeat's alone.
  central.clear_requests();
  auto again = download_album(albums(), "cut", server);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mp4_file, "album.mp4");
  EXPECT_EQ(again->items.size(), 2u);
  // /media/2.jpg is missing here because its file was already stored. The order counts too: the
  // video is fetched before the photos.
  EXPECT_EQ(central.media_requests(), (std::vector<std::string>{"/media/v.mp4", "/media/1.jpg"}));
}

// A disk that fills during the download (here: files may grow to 8 KiB, as
// RLIMIT_FSIZE allows): each photo that cannot be written is that photo's
// failure, logged with its line and left out of the manifest; the others and
// the manifest are still written, and no half file stays.
TEST_F(AlbumDownload, PhotosThatCannotBeWrittenAreLoggedEachAndLeftOut) {
  central.album_reply("full", Reply::json(200, nlohmann::json{{"success", true},
                                                             {"items",
                                                              {{{"id", 1}, {"image_url", "/media/big1.jpg"}},
                                                               {{"id", 2}, {"image_url", "/media/small.jpg"}},
                                                               {{"id", 3}, {"image_url", "/media/big3.jpg"}}}},
                                                             {"pairs",
                                                              {{{"real", {{"image_url", "/media/bigreal.jpg"}}},
                                                                {"caricature", {{"image_url", "/media/cari.jpg"}}}}}}}
                                                 .dump()));
  // 20,000 bytes exceed the limit of 8,192, so these bodies arrive whole and fail only when
  // written.
  for (const char* big : {"/media/big1.jpg", "/media/big3.jpg", "/media/bigreal.jpg"}) {
    central.media(big, Reply::text(200, std::string(20'000, 'j')));
  }
  central.media("/media/small.jpg");
  central.media("/media/cari.jpg");
  fs::create_directories(albums());
  log::Capture cap;
  // Declared outside the block so the result outlives the file size limit; the placeholder failure
  // is overwritten by the download.
  Result<AlbumManifest> m = fail("not run");
  {
    // The limit applies to the whole process, so it is held for the download alone and lifted
    // before the checks, whose output may go to a file.
    test::FileSizeLimit disk(8192);
    m = download_album(albums(), "full", server);
  }
  ASSERT_TRUE(m) << m.error().full();
  std::vector<std::string> listed;
  for (const auto& item : m->items) listed.push_back(item.file);
  EXPECT_EQ(listed, (std::vector<std::string>{"0001.jpg", "pair_0000_b_cari.jpg"}));
  // The reply names a real photo, but the flag follows what was stored, and that photo could not
  // be written.
  EXPECT_FALSE(m->has_real_images);
  EXPECT_EQ(names_in(albums() / "full"), (std::set<std::string>{"manifest.json", "0001.jpg", "pair_0000_b_cari.jpg"}));
  std::vector<std::string> failures;
  // Other warnings may be logged as well, so only the download failures are picked out before
  // counting.
  for (const auto& line : cap.messages(log::Level::Warn)) {
    if (line.find("다운로드 실패") != std::string::npos) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 3u) << fmt::format("{}", fmt::join(failures, "\n"));
  const std::string big1 = server.base_url + "/media/big1.jpg";
  // "File too large" is the system's text for a write past the limit. The message names the final
  // file, 0000.jpg, so the photo can be found from the log.
  EXPECT_EQ(failures[0], fmt::format("이미지 다운로드 실패 1/3: {} (파일 저장 실패 {}: File too large)", big1,
                                     (albums() / "full" / "0000.jpg").string()));
  EXPECT_TRUE(failures[1].starts_with("이미지 다운로드 실패 3/3: ")) << failures[1];
  // Real photos of pairs have a count of their own, 1/1 for the single pair, and come after the
  // items.
  EXPECT_TRUE(failures[2].starts_with("캐리커처 실사 다운로드 실패 1/1: ")) << failures[2];
}

// Media files may live behind redirects: up to five are followed, to http and
// https only; the stores request itself follows none.
TEST_F(AlbumDownload, MediaFollowsUpToFiveRedirects) {
  nlohmann::json items = nlohmann::json::array();
  for (const char* path : {"/media/five.jpg", "/media/six.jpg", "/media/ftp.jpg"}) {
    items.push_back({{"image_url", path}});
  }
  central.album_reply("R", Reply::json(200, nlohmann::json{{"success", true},
                                                           {"album", {{"album_qr_image_url", central.url("/qr/r")}}},
                                                           {"items", items}}
                                                          .dump()));
  // five.jpg -> five1 ... five5 -> the file: five hops.
  auto chain = [&](const std::string& stem, int hops, const std::string& last) {
    // With "five" and 5 hops, five.jpg leads to five1, then five2, five3 and five4, and five4
    // leads to the last address: five redirects, alternating between 302 and 307.
    for (int i = 0; i < hops; ++i) {
      std::string from = i == 0 ? "/media/" + stem + ".jpg" : "/media/" + stem + std::to_string(i);
      std::string to = i + 1 == hops ? last : central.url("/media/" + stem + std::to_string(i + 1));
      central.media(from, Reply::redirect(i % 2 ? 307 : 302, to));
    }
  };
  chain("five", 5, central.url("/files/five"));
  chain("six", 6, central.url("/files/six"));
  central.media("/media/ftp.jpg", Reply::redirect(301, "ftp://127.0.0.1/file"));
  central.media("/files/five");
  // Served although it must not be reached, so the six-hop photo can fail only because of the
  // redirect limit.
  central.media("/files/six");
  // A Location without a host, which has to be resolved against the address that sent it; it also
  // shows that the album QR follows redirects as photos do.
  central.media("/qr/r", Reply::redirect(302, "/files/qr"));
  central.media("/files/qr");
  log::Capture cap;
  auto m = download_album(albums(), "R", server);
  ASSERT_TRUE(m) << m.error().full();
  ASSERT_EQ(m->items.size(), 1u);
  EXPECT_EQ(m->items[0].file, "0000.jpg");
  // The fake's default body depends on its path, so the content proves which address the chain
  // ended at.
  EXPECT_EQ(read_file(albums() / "R" / "0000.jpg"), FakeCentralServer::media_body("/files/five"));
  EXPECT_EQ(read_file(albums() / "R" / "album_qr.png"), FakeCentralServer::media_body("/files/qr"));
  EXPECT_FALSE(fs::exists(albums() / "R" / "0001.jpg"));
  EXPECT_FALSE(fs::exists(albums() / "R" / "0002.jpg"));
  auto warns = cap.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].starts_with("이미지 다운로드 실패 2/3: ")) << warns[0];
  EXPECT_TRUE(warns[1].starts_with("이미지 다운로드 실패 3/3: ")) << warns[1];
  auto media = central.media_requests();
  // The download stops before the sixth redirect is followed, so the final address sees no
  // request.
  EXPECT_EQ(std::count(media.begin(), media.end(), "/files/six"), 0);

  // The stores request is read as it answers, without following.
  central.album_reply("S", Reply::redirect(302, central.url("/api/elsewhere")));
  // The 302 itself is taken as the answer, and it is not a usable album reply.
  EXPECT_FALSE(download_album(albums(), "S", server));
}

}  // namespace
}  // namespace lumivista
