// The cached albums' list, called directly on a data folder of its own: an
// album whose manifest cannot be read hides only itself, while one whose
// read failed for the moment (the system lacked memory) makes the whole
// answer 503, as a full budget does, and not a list without that album; so
// does an albums folder that cannot be listed for the moment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "album_cache/cache.hpp"
#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "reply_support.hpp"
#include "support/address_space.hpp"
#include "support/album_manifests.hpp"
#include "support/descriptors_taken.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/handlers.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using lumivista::test::ScopedEnv;
using lumivista::test::TempDir;

std::set<std::string> listed(const Reply& reply) {
  std::set<std::string> ids;
  const auto body = test::json_of(reply);
  for (const auto& album : body["albums"]) ids.insert(album["album_id"].get<std::string>());
  return ids;
}

TEST(AlbumList, AManifestReadFailingForTheMomentAnswers503WhileAnUnreadableOneHidesOnlyItsAlbum) {
  if (!lumivista::test::kSanitizer.empty()) {
    GTEST_SKIP() << "lowers the address-space limit, past which " << lumivista::test::kSanitizer << " reserves";
  }
  TempDir data("lv-album-list");
  ScopedEnv program_data("ProgramData", data.path().c_str());
  const fs::path albums = data_dir() / "albums";
  for (const char* id : {"good", "roomy"}) {
    AlbumManifest m;
    m.album_id = m.album_name = id;
    ASSERT_TRUE(write_album_manifest(albums, m));
  }
  lumivista::test::write_file(albums / "bare" / "0000.jpg", "jpg");
  lumivista::test::write_file(albums / "garbled" / "manifest.json", R"({"album_id":"garbled","items":[)");
  fs::create_directories(albums / "fifo");
  ASSERT_EQ(::mkfifo((albums / "fifo" / "manifest.json").c_str(), 0600), 0);
  ASSERT_TRUE(lumivista::test::write_positional_manifest(albums, "past", kMaxAlbumManifestBytes + 1));
  // Within the cap, and larger than what the limit below leaves free.
  ASSERT_TRUE(lumivista::test::write_positional_manifest(albums, "roomy", kMaxAlbumManifestBytes));
  WebAdminState state;

  // Address space for what the list holds of the small albums, not for
  // reading the roomy one: that read fails with ENOMEM.
  lumivista::test::HeapRoomTaken taken(kMaxAlbumManifestBytes);
  lumivista::test::AddressSpaceLimited tight(uint64_t{512} << 10);
  ASSERT_TRUE(tight.ok());
  Reply short_of_memory = list_local_albums(Request{}, state);
  tight.lift();
  EXPECT_EQ(short_of_memory.status, 503) << test::body_of(short_of_memory);

  Reply whole = list_local_albums(Request{}, state);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(listed(whole), (std::set<std::string>{"good", "roomy"}));
}

// Without a settings file, whose read then opens nothing, the albums
// folder's is the answer's first open: with no descriptor left it answers
// 503, said as that folder's failure, and the albums once it can be read.
// A folder that is missing, or cannot be made, holds no album.
TEST(AlbumList, AnAlbumsFolderThatCannotBeListedForTheMomentAnswers503AndAMissingOneNoAlbum) {
  TempDir data("lv-album-list");
  ScopedEnv program_data("ProgramData", data.path().c_str());
  const fs::path albums = data_dir() / "albums";
  AlbumManifest m;
  m.album_id = m.album_name = "good";
  ASSERT_TRUE(write_album_manifest(albums, m));
  WebAdminState state;

  log::Capture cap;
  Reply short_of_descriptors;
  {
    lumivista::test::AllDescriptorsTaken taken;
    ASSERT_EQ(taken.error(), EMFILE);
    short_of_descriptors = list_local_albums(Request{}, state);
  }
  EXPECT_EQ(short_of_descriptors.status, 503) << test::body_of(short_of_descriptors);
  EXPECT_TRUE(cap.contains("앨범 목록 응답 못 함: albums 폴더 읽기 실패: Too many open files")) << [&] {
    std::string said;
    for (const auto& line : cap.messages()) said += line + "\n";
    return said;
  }();
  Reply whole = list_local_albums(Request{}, state);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(listed(whole), std::set<std::string>{"good"});

  fs::remove_all(albums);
  Reply missing = list_local_albums(Request{}, state);
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(listed(missing), std::set<std::string>{});
  fs::remove_all(albums);
  lumivista::test::write_file(albums, "no folder");
  Reply not_made = list_local_albums(Request{}, state);
  EXPECT_EQ(not_made.status, 200);
  EXPECT_EQ(listed(not_made), std::set<std::string>{});
}

}  // namespace
}  // namespace lumivista::web_admin
