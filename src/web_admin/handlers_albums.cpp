// The operator's album routes: a synchronisation of the local album cache
// with the store's albums, the cached albums, and the store's albums as the
// central server lists them.
#include <mutex>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "album_cache/cache.hpp"
#include "common/json_value.hpp"
#include "common/log.hpp"
#include "config/display_settings.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/peers.hpp"

namespace lumivista::web_admin {

namespace {

constexpr std::string_view kDefaultStoreCode = "brightcube";

// One synchronisation at a time in this process: two tabs must not run two
// downloads into one cache. A second request waits, then runs its own.
std::mutex& album_sync_mutex() {
  static std::mutex m;
  return m;
}

nlohmann::json failure(std::string text) { return {{"error", std::move(text)}, {"ok", false}}; }

// What a blocking body that threw gives, as the runtime words a failed task.
std::string failed_task_text(const std::exception& e) { return fmt::format("task panicked: {}", e.what()); }

nlohmann::json album_sync_task(const std::string& location, const CentralClient& central) {
  auto albums = albums_root_dir();
  if (!albums) return failure(albums.error().to_string());
  AlbumServer server;
  server.base_url = central.base_url;
  auto synced = sync_albums_for_location(*albums, location, server);
  if (!synced) {
    log::warn(kWebAdminLog, "앨범 동기화 실패: {}", synced.error().to_string());
    return failure(synced.error().to_string());
  }
  log::info(kWebAdminLog, "앨범 동기화 완료: {}개", synced->size());
  nlohmann::json names = nlohmann::json::array();
  for (const auto& m : *synced) names.push_back(fmt::format("{} ({}장)", m.album_name, m.items.size()));
  return {{"albums", names}, {"count", synced->size()}, {"ok", true}};
}

// The cached albums; none when the albums folder or one of them could not
// be read for the moment (the system lacked descriptors or memory): a list
// without them would tell the operator they are gone. A folder that cannot
// be made or listed for any other reason holds no album to show.
std::optional<nlohmann::json> list_local_albums_task() {
  nlohmann::json list = nlohmann::json::array();
  auto albums = albums_root_dir();
  auto ids = albums ? list_album_ids(*albums) : fail(albums.error());
  if (!ids) {
    if (!failed_for_the_moment(ids.error())) return list;
    log::warn(kWebAdminLog, "앨범 목록 응답 못 함: albums 폴더 읽기 실패: {}", ids.error().to_string());
    return std::nullopt;
  }
  for (const auto& id : *ids) {
    // An album that cannot be read hides only itself.
    try {
      auto manifest = read_album_manifest_or_error(*albums, id);
      if (!manifest) {
        if (!failed_for_the_moment(manifest.error())) continue;
        log::warn(kWebAdminLog, "앨범 목록 응답 못 함: 앨범 {} manifest 읽기 실패: {}", id, manifest.error().to_string());
        return std::nullopt;
      }
      nlohmann::json images = nlohmann::json::array();
      for (const auto& item : manifest->items) images.push_back("/albums/" + manifest->album_id + "/" + item.file);
      list.push_back({{"album_id", manifest->album_id},
                      {"album_name", manifest->album_name},
                      {"image_count", manifest->items.size()},
                      {"images", images}});
    } catch (const std::bad_alloc&) {
      log::warn(kWebAdminLog, "앨범 목록 응답 못 함: 앨범 {} 목록을 만들 메모리 부족", id);
      return std::nullopt;
    } catch (const std::exception& e) {
      log::warn(kWebAdminLog, "앨범 목록에서 뺌: 앨범 {}: {}", id, e.what());
    }
  }
  return list;
}

nlohmann::json fetch_store_albums_task(const std::string& key, const std::string& value, const CentralClient& central) {
  log::info(kWebAdminLog, "서버 앨범 목록 조회: {}", central.url("/api/public/stores?" + key + "=" + value));
  auto answer = central.store(key, value);
  if (!answer) return failure(answer.error().to_string());
  if (!json_value::is_true(*answer, "success")) return failure("서버 응답 실패");
  nlohmann::json albums = nlohmann::json::array();
  size_t sync_enabled = 0;
  if (const nlohmann::json* list = json_value::array(*answer, "albums")) {
    for (const auto& element : *list) {
      nlohmann::json album;
      for (const char* k : {"album_id", "album_name", "album_type", "device_sync", "item_count"}) {
        const nlohmann::json* v = json_value::member(element, k);
        album[k] = v ? *v : nlohmann::json(nullptr);
      }
      const nlohmann::json* sync = json_value::member(element, "device_sync");
      if (sync && sync->is_number_integer() && sync->get<int64_t>() == 1) ++sync_enabled;
      albums.push_back(std::move(album));
    }
  }
  std::string store_name = value;
  if (const nlohmann::json* store = json_value::member(*answer, "store")) {
    store_name = json_value::text(*store, "display_name").value_or(json_value::text(*store, "location").value_or(value));
  }
  size_t total = albums.size();
  return {{"albums", std::move(albums)},
          {"ok", true},
          {"store_name", store_name},
          {"sync_enabled", sync_enabled},
          {"total", total}};
}

}  // namespace

Reply sync_albums(const Request&, const WebAdminState& state) {
  // The defaults would sync another store's albums and drop this one's.
  const auto loaded = DisplaySettings::try_load();
  if (!loaded) return Reply::empty(503);
  const DisplaySettings& settings = *loaded;
  std::string location = settings.location.empty() ? std::string(kDefaultStoreCode) : settings.location;
  log::info(kWebAdminLog, "앨범 동기화 시작: location={}", location);
  nlohmann::json reply;
  {
    std::lock_guard one_at_a_time(album_sync_mutex());
    try {
      reply = album_sync_task(location, state.peers->central);
    } catch (const std::exception& e) {
      reply = failure(failed_task_text(e));
    }
  }
  // After a failure too: the kiosk shows whatever the cache now holds.
  state.reload_flag->set(true);
  return Reply::json(200, reply);
}

Reply list_local_albums(const Request&, const WebAdminState&) {
  const auto settings = DisplaySettings::try_load();
  if (!settings) return Reply::empty(503);
  std::optional<nlohmann::json> albums;
  try {
    albums = list_local_albums_task();
  } catch (const std::bad_alloc&) {
    albums.reset();
  } catch (const std::exception&) {
    albums = nlohmann::json::array();
  }
  // As a full budget is answered: the list may be asked again in a moment.
  if (!albums) return Reply::empty(503);
  return Reply::json(200, {{"albums", std::move(*albums)}, {"location", settings->location}});
}

Reply list_store_albums(const Request&, const WebAdminState& state) {
  // The defaults would say no store is assigned.
  const auto loaded = DisplaySettings::try_load();
  if (!loaded) return Reply::empty(503);
  const DisplaySettings& settings = *loaded;
  std::string key, value;
  if (!settings.location_id.empty()) {
    key = "location_id";
    value = settings.location_id;
  } else if (!settings.location.empty()) {
    key = "location";
    value = settings.location;
  } else {
    return Reply::json(200, failure("매장이 배정되지 않았습니다. 먼저 매장 배정을 진행하세요."));
  }
  try {
    return Reply::json(200, fetch_store_albums_task(key, value, state.peers->central));
  } catch (const std::exception& e) {
    return Reply::json(200, failure(failed_task_text(e)));
  }
}

}  // namespace lumivista::web_admin
