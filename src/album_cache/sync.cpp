// Album synchronisation for one location: full downloads of new albums,
// change requests for cached ones, removal of albums this device does not keep.
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/url.hpp"
#include "album_cache/cache.hpp"
#include "album_cache/remote.hpp"
#include "platform/files.hpp"

namespace lumivista {

namespace fs = std::filesystem;
namespace remote = album_remote;

namespace {

struct Listed {
  std::string album_id;
  uint8_t device_sync = 0;
};

Result<http::Client> sync_client(const AlbumServer& server, bool media = false) {
  http::ClientOptions options;
  options.timeout = server.sync_timeout;
  if (media) {
    options.follow_redirects = true;
    options.max_redirects = kMediaRedirects;
  }
  return http::Client::build(options);
}

// What the files below the albums folder are, to tell whether a run changed
// any: a media file by its identity, size and time (the cache never rewrites
// one in place), a manifest by its content without the poll time, which every
// successful exchange moves on.
using AlbumsSnapshot = std::map<std::string, std::string>;

AlbumsSnapshot snapshot(const fs::path& albums) {
  AlbumsSnapshot out;
  for (const auto& p : list_files_recursive(albums)) {
    std::string key = p.lexically_relative(albums).generic_string();
    if (p.filename() == "manifest.json") {
      auto text = atomic_file::read(p, kMaxAlbumManifestBytes);
      if (!text) continue;
      auto m = AlbumManifest::parse(*text);
      if (m) {
        m->last_poll_time.reset();
        out[key] = m->to_json_text();
      } else {
        out[key] = std::move(*text);
      }
      continue;
    }
    auto facts = platform::target_facts(p);
    if (!facts) continue;
    out[key] = fmt::format("{}:{}:{}:{}", facts->device, facts->inode, facts->size,
                           facts->modified.time_since_epoch().count());
  }
  return out;
}

// Deletes one file of the album; only a plain name inside the folder is
// taken, whatever the manifest says.
void delete_album_file(const fs::path& dir, const std::string& name) {
  if (auto file = child_path(dir, name)) (void)platform::remove_file(*file);
}

// Only the JSON boolean true under "deleted" marks an element of a change
// reply as a deletion.
bool marks_deletion(const nlohmann::json& element) {
  const auto* deleted = remote::member(element, "deleted");
  return deleted && deleted->is_boolean() && deleted->get<bool>();
}

// The first item with the server id `id`.
std::vector<AlbumItem>::iterator item_with_id(std::vector<AlbumItem>& items, uint64_t id) {
  return std::find_if(items.begin(), items.end(), [&](const AlbumItem& it) { return it.item_id == id; });
}

// The photo and QR image an item a change adds is kept under.
std::pair<std::string, std::string> added_item_names(uint64_t id) {
  return {fmt::format("img_{}.jpg", id), fmt::format("img_{}_qr.png", id)};
}

// The manifest `m` becomes when every new item of the change reply
// `items` comes with its QR image.
AlbumManifest largest_change(AlbumManifest m, const nlohmann::json& items, const Clock& clock) {
  for (const auto& element : items) {
    auto id = remote::non_negative(element, "id");
    if (!id) continue;
    auto found = item_with_id(m.items, *id);
    if (marks_deletion(element)) {
      if (found != m.items.end()) m.items.erase(found);
    } else if (found == m.items.end()) {
      auto [name, qr_name] = added_item_names(*id);
      m.items.push_back({std::move(name), AlbumItemType::Image, std::move(qr_name), *id});
    }
  }
  m.last_poll_time = now_utc_timestamp(clock);
  return m;
}

// Albums the sync leaves as they are, their manifest being or becoming past
// the cap: said once per album while that lasts, and its end once.
log::LastingStates& albums_past_cap() {
  static auto* states = new log::LastingStates();
  return *states;
}

void left_as_it_is(const std::string& id, const Error& why) {
  if (albums_past_cap().holds(id, why.to_string())) {
    log::warn(kAlbumCacheLog, "앨범 {} 동기화 안 함: {} — 받은 것은 그대로 둠", id, why.to_string());
  }
}

void synced(const std::string& id) {
  if (albums_past_cap().over(id)) log::info(kAlbumCacheLog, "앨범 {} 다시 동기화함", id);
}

// The change request for one cached album. Gives the changed manifest, or
// none when no item changed. A change that would take the manifest past the
// cap is refused before anything is fetched, deleted or written, and sets
// `past_cap`.
Result<std::optional<AlbumManifest>> sync_album_changes(const fs::path& albums, AlbumManifest m,
                                                        const AlbumServer& server, bool& past_cap) {
  auto dir_r = album_dir(albums, m.album_id);
  if (!dir_r) return fail(dir_r.error());
  const fs::path dir = *dir_r;
  auto client_r = sync_client(server);
  if (!client_r) return fail(client_r.error());
  const http::Client& client = *client_r;
  auto media_r = sync_client(server, true);
  if (!media_r) return fail(media_r.error());
  const http::Client& media = *media_r;

  std::string request = server.base_url + "/api/public/stores?album_id=" + url::encode_query_value(m.album_id) +
                        "&include_deleted=1";
  if (m.last_poll_time) request += "&since=" + url::encode_query_value(*m.last_poll_time);
  log::debug(kAlbumCacheLog, "증분 동기화 요청: {}", request);
  auto reply_r = remote::get_json(client, request);
  if (!reply_r) return fail(reply_r.error());
  const nlohmann::json& reply = *reply_r;
  if (!remote::success(reply)) return fail("앨범 API 실패: {}", remote::compact(reply));

  const nlohmann::json* album = remote::member(reply, "album");
  uint8_t device_sync =
      static_cast<uint8_t>((album ? remote::non_negative(*album, "device_sync") : std::nullopt).value_or(1) & 0xFF);
  if (device_sync != m.device_sync) {
    log::info(kAlbumCacheLog, "device_sync 변경: {} → {}", m.device_sync, device_sync);
    m.device_sync = device_sync;
  }

  const nlohmann::json* items = remote::array(reply, "items");
  bool processed = items && !items->empty();
  // Judged on the manifest the change would make with every new image
  // fetched, before anything is fetched, deleted or written for it.
  const nlohmann::json none = nlohmann::json::array();
  if (auto s = check_manifest_size(largest_change(m, processed ? *items : none, *server.clock)); !s) {
    past_cap = true;
    return fail(s.error());
  }
  bool changed = false;
  if (processed) {
    for (const auto& element : *items) {
      auto id = remote::non_negative(element, "id");
      if (!id) continue;
      auto found = item_with_id(m.items, *id);
      if (marks_deletion(element)) {
        if (found == m.items.end()) continue;
        AlbumItem gone = std::move(*found);
        m.items.erase(found);
        delete_album_file(dir, gone.file);
        if (gone.qr_file) delete_album_file(dir, *gone.qr_file);
        log::info(kAlbumCacheLog, "이미지 삭제: id={}, file={}", *id, gone.file);
        changed = true;
        continue;
      }
      if (found != m.items.end()) continue;

      auto [name, qr_name] = added_item_names(*id);
      fs::path file = dir / name;
      fs::path qr = dir / qr_name;
      if (!remote::file_exists(file)) {
        if (auto url = remote::image_url(element)) {
          std::string absolute = absolute_media_url(server, *url);
          log::info(kAlbumCacheLog, "새 이미지 다운로드: id={}, {}", *id, remote::head(absolute));
          (void)ensure_cache_space(albums, kBytesPerImage, m.album_id);
          if (auto s = remote::fetch_to_file(media, absolute, file); !s) {
            log::warn(kAlbumCacheLog, "새 이미지 다운로드 실패: id={}, {} ({})", *id, absolute, s.error().to_string());
          }
        }
      }
      if (!remote::file_exists(qr)) {
        if (auto url = remote::text(element, "qr_image_url")) {
          if (auto s = remote::fetch_to_file(media, *url, qr); !s) {
            log::warn(kAlbumCacheLog, "이미지 QR 다운로드 실패: id={}, {} ({})", *id, *url, s.error().to_string());
          }
        }
      }
      if (remote::file_exists(file)) {
        m.items.push_back({name, AlbumItemType::Image,
                           remote::file_exists(qr) ? std::optional<std::string>(qr_name) : std::nullopt, *id});
        changed = true;
      }
    }
  }

  m.last_poll_time = now_utc_timestamp(*server.clock);
  if (auto s = write_album_manifest(albums, m); !s) return fail(s.error());
  if (processed && changed) {
    log::info(kAlbumCacheLog, "증분 동기화 완료: {} (현재 {}장)", m.album_id, m.items.size());
    return std::optional<AlbumManifest>(std::move(m));
  }
  if (processed) log::debug(kAlbumCacheLog, "증분 동기화: 변경 없음 ({})", m.album_id);
  return std::optional<AlbumManifest>();
}

void sync_one(const fs::path& albums, const Listed& album, const AlbumServer& server,
              std::vector<AlbumManifest>& result) {
  const std::string& id = album.album_id;
  if (album.device_sync != 1) {
    if (album_folder_has_entries(albums, id)) {
      log::info(kAlbumCacheLog, "device_sync=0 → 앨범 캐시 삭제: {}", id);
      remove_album_folder(albums, id);
    }
    return;
  }
  bool past_cap = false;
  if (!album_folder_has_entries(albums, id)) {
    auto m = download_album(albums, id, server, &past_cap);
    if (m) {
      synced(id);
      result.push_back(std::move(*m));
    } else if (past_cap) {
      left_as_it_is(id, m.error());
    } else {
      log::warn(kAlbumCacheLog, "앨범 {} 다운로드 실패: {}", id, m.error().to_string());
    }
    return;
  }
  auto cached = read_album_manifest_or_error(albums, id);
  if (!cached && cached.error().sys_errno() == EFBIG) {
    // Neither downloaded again nor changed: what it holds stays as it is.
    left_as_it_is(id, Error(fmt::format("manifest.json 이 한도 {} bytes 를 넘음", kMaxAlbumManifestBytes)));
    return;
  }
  if (!cached) {
    log::info(kAlbumCacheLog, "manifest 없음 — 전체 다운로드로 전환");
    auto m = download_album(albums, id, server, &past_cap);
    if (m) {
      synced(id);
      result.push_back(std::move(*m));
      return;
    }
    if (past_cap) {
      left_as_it_is(id, m.error());
    } else {
      log::warn(kAlbumCacheLog, "앨범 {} 동기화 실패: {}", id, m.error().to_string());
    }
  } else {
    auto changed = sync_album_changes(albums, std::move(*cached), server, past_cap);
    if (changed) synced(id);
    if (changed && *changed) {
      result.push_back(std::move(**changed));
      return;
    }
    if (!changed && past_cap) {
      left_as_it_is(id, changed.error());
    } else if (!changed) {
      log::warn(kAlbumCacheLog, "앨범 {} 동기화 실패: {}", id, changed.error().to_string());
    }
  }
  if (auto again = read_album_manifest(albums, id)) result.push_back(std::move(*again));
}

}  // namespace

Result<std::vector<AlbumManifest>> sync_albums_for_location(const fs::path& albums, std::string_view location,
                                                            const AlbumServer& server, bool* files_changed) {
  if (files_changed) *files_changed = false;
  auto client_r = sync_client(server);
  if (!client_r) return fail(client_r.error());
  std::string request = server.base_url + "/api/public/stores?location=" + url::encode_query_value(location);
  log::info(kAlbumCacheLog, "매장 앨범 조회: {}", request);
  auto reply_r = remote::get_json(*client_r, request);
  if (!reply_r) return fail(reply_r.error());
  const nlohmann::json& reply = *reply_r;
  if (!remote::success(reply)) return fail("매장 API 실패: {}", remote::compact(reply));

  std::vector<Listed> listed;
  if (const auto* list = remote::array(reply, "albums")) {
    for (const auto& element : *list) {
      auto id = remote::text(element, "album_id");
      if (!id) continue;
      listed.push_back({*id, static_cast<uint8_t>(remote::non_negative(element, "device_sync").value_or(0) & 0xFF)});
    }
  }
  size_t syncable = static_cast<size_t>(
      std::count_if(listed.begin(), listed.end(), [](const Listed& a) { return a.device_sync == 1; }));
  log::info(kAlbumCacheLog, "매장 '{}' 앨범 {}개 조회 (sync 가능: {}개)", location, listed.size(), syncable);

  std::optional<AlbumsSnapshot> before;
  if (files_changed) before = snapshot(albums);
  std::vector<AlbumManifest> result;
  std::set<std::string> listed_ids;
  for (const auto& album : listed) {
    listed_ids.insert(album.album_id);
    // An id that is not one plain name never becomes a path.
    if (!is_safe_path_component(album.album_id)) {
      log::warn(kAlbumCacheLog, "안전하지 않은 앨범 id 무시: \"{}\"", album.album_id);
      continue;
    }
    sync_one(albums, album, server, result);
  }

  // Only a whole listing tells which cached albums the server dropped.
  if (auto cached = list_album_ids(albums); !cached) {
    log::warn(kAlbumCacheLog, "서버에 없는 앨범 정리 안 함: albums 폴더를 읽을 수 없음: {}", cached.error().to_string());
  } else {
    for (const auto& name : *cached) {
      if (listed_ids.contains(name)) continue;
      log::info(kAlbumCacheLog, "서버에 없는 앨범 삭제: {}", name);
      remove_album_folder(albums, name);
    }
  }
  if (before) *files_changed = snapshot(albums) != *before;
  return result;
}

Result<std::vector<AlbumManifest>> sync_albums_for_location(const fs::path& albums, std::string_view location) {
  return sync_albums_for_location(albums, location, AlbumServer{});
}

}  // namespace lumivista
