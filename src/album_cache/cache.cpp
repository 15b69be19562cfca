// The album cache on disk: folder layout, the manifest record and the
// operations that find, read, write and remove cached albums.
#include "album_cache/cache.hpp"

#include <array>
#include <cerrno>
#include <new>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/display_settings.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

// Any text but "caricature" is the fitting type; a non-text is refused.
Result<AlbumType> read_album_type(JsonReader& reader) {
  auto s = reader.expect_string();
  if (!s) return fail(s.error());
  return *s == "caricature" ? AlbumType::Caricature : AlbumType::Fitting;
}

void write_album_type(const AlbumType& type, json_record::Json& j) {
  j = type == AlbumType::Caricature ? "caricature" : "fitting";
}

void write_items(const std::vector<AlbumItem>& items, json_record::Json& j) { j = AlbumItem::list_json(items); }

const json_record::Record<AlbumManifest>& manifest_record() {
  using json_record::optional, json_record::reading, json_record::required;
  static const json_record::Record<AlbumManifest> record(
      json_record::Form("struct AlbumManifest"),
      {
          required("album_id", &AlbumManifest::album_id),
          required("album_name", &AlbumManifest::album_name),
          optional("album_qr_file", &AlbumManifest::album_qr_file),
          optional("mp4_file", &AlbumManifest::mp4_file),
          required("items", &AlbumManifest::items, reading<std::vector<AlbumItem>>(&AlbumItem::deserialize, &write_items)),
          optional("album_type", &AlbumManifest::album_type, reading<AlbumType>(&read_album_type, &write_album_type)),
          optional("album_qr_enabled", &AlbumManifest::album_qr_enabled),
          optional("has_real_images", &AlbumManifest::has_real_images),
          optional("last_poll_time", &AlbumManifest::last_poll_time),
          optional("device_sync", &AlbumManifest::device_sync),
      });
  return record;
}

}  // namespace

Result<AlbumManifest> AlbumManifest::parse(std::string_view text) { return manifest_record().parse(text); }

std::string AlbumManifest::to_json_text() const { return manifest_record().text(*this); }

Result<fs::path> album_dir(const fs::path& albums, std::string_view album_id) {
  auto dir = child_path(albums, album_id);
  if (!dir) return fail("안전하지 않은 앨범 id: \"{}\"", text::json_escape(text::utf8_lossy(album_id)));
  // A linked album folder must still resolve inside `albums`, so nothing
  // written or removed through it can land elsewhere.
  std::error_code ec;
  fs::path root = fs::weakly_canonical(albums, ec);
  if (ec) return fail(Error::from_error_code(ec));
  fs::path resolved = fs::weakly_canonical(*dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  if (!lies_within(root, resolved)) {
    return fail("앨범 폴더가 albums 밖을 가리킴: \"{}\"", text::json_escape(album_id));
  }
  return std::move(*dir);
}

Result<fs::path> albums_root_dir() {
  fs::path dir = data_dir() / "albums";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  return dir;
}

Result<std::vector<std::string>> list_album_ids(const fs::path& albums) {
  std::vector<std::string> ids;
  std::error_code ec;
  try {
    fs::directory_iterator it(albums, ec), end;
    if (ec == std::errc::no_such_file_or_directory) return ids;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      const bool folder = it->is_directory(entry_ec);
      // An entry gone meanwhile, or a link to nothing, hides only itself.
      if (entry_ec && failed_for_the_moment(entry_ec.value())) return fail(Error::from_error_code(entry_ec));
      if (!folder || entry_ec) continue;
      std::string name = it->path().filename().string();
      if (!text::is_valid_utf8(name)) continue;
      ids.push_back(std::move(name));
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::from_errno(ENOMEM, "메모리 부족: albums 폴더 목록을 만들 수 없음"));
  }
  if (ec) return fail(Error::from_error_code(ec));
  return ids;
}

namespace {

// Manifests past the cap, said once per album while they stay so. Kept to
// the process's very end: the kiosk's loaders still read then.
log::LastingStates& manifests_past_cap() {
  static auto* states = new log::LastingStates();
  return *states;
}

}  // namespace

Result<AlbumManifest> read_album_manifest_or_error(const fs::path& albums, std::string_view album_id) {
  auto dir = album_dir(albums, album_id);
  if (!dir) return fail(dir.error());
  const fs::path path = *dir / "manifest.json";
  auto text = atomic_file::read(path, kMaxAlbumManifestBytes);
  if (!text) {
    // Past the cap it hides only its own album, wherever albums are listed.
    if (text.error().sys_errno() == EFBIG) {
      if (manifests_past_cap().holds(path.string(), {})) {
        log::warn(kAlbumCacheLog, "앨범 {} 숨김: manifest.json 이 한도 {} bytes 를 넘음", album_id,
                  kMaxAlbumManifestBytes);
      }
      return fail(text.error());
    }
    if (failed_for_the_moment(text.error())) return fail(text.error());
  }
  if (manifests_past_cap().over(path.string())) {
    log::info(kAlbumCacheLog, "앨범 {}: manifest.json 이 더 이상 한도를 넘지 않음", album_id);
  }
  if (!text) return fail(text.error());
  try {
    return AlbumManifest::parse(*text);
  } catch (const std::bad_alloc&) {
    return fail(Error::from_errno(ENOMEM, "메모리 부족: manifest.json 을 읽을 수 없음"));
  }
}

std::optional<AlbumManifest> read_album_manifest(const fs::path& albums, std::string_view album_id) {
  auto m = read_album_manifest_or_error(albums, album_id);
  if (!m) return std::nullopt;
  return std::move(*m);
}

Status check_manifest_size(const AlbumManifest& manifest) {
  if (manifest.to_json_text().size() <= kMaxAlbumManifestBytes) return ok();
  return fail(Error::from_errno(EFBIG, fmt::format("manifest.json 이 한도 {} bytes 를 넘게 됨", kMaxAlbumManifestBytes)));
}

Status write_album_manifest(const fs::path& albums, const AlbumManifest& manifest) {
  auto dir = album_dir(albums, manifest.album_id);
  if (!dir) return fail(dir.error());
  std::error_code ec;
  // The folder's own time tells the cache-space check how old the album is:
  // renaming the new manifest in would make every polled album look new.
  std::optional<fs::file_time_type> folder_time;
  if (fs::is_directory(*dir, ec)) {
    auto t = fs::last_write_time(*dir, ec);
    if (!ec) folder_time = t;
  }
  fs::create_directories(*dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  // Whole-file replacement: a reader never meets half a manifest.
  auto written = atomic_file::write(*dir / "manifest.json", manifest.to_json_text());
  if (written && folder_time) fs::last_write_time(*dir, *folder_time, ec);
  return written;
}

void remove_album_folder(const fs::path& albums, std::string_view album_id) {
  auto dir = album_dir(albums, album_id);
  if (!dir) {
    log::warn(kAlbumCacheLog, "앨범 폴더 삭제 거부: {}", dir.error().to_string());
    return;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*dir, ec))) return;
  // remove_all does not follow links inside the folder, so it stays under albums.
  fs::remove_all(*dir, ec);
  log::info(kAlbumCacheLog, "앨범 캐시 삭제: {}", album_id);
}

bool album_folder_has_entries(const fs::path& albums, std::string_view album_id) {
  auto dir = album_dir(albums, album_id);
  if (!dir) return false;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  return !ec && it != fs::directory_iterator();
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
  int64_t since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  uint64_t secs = since < 0 ? 0 : static_cast<uint64_t>(since);
  uint64_t days = secs / 86400;
  auto leap = [](uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  uint64_t year = 1970;
  while (days >= (leap(year) ? 366u : 365u)) days -= leap(year++) ? 366 : 365;
  const std::array<uint64_t, 12> lengths = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint64_t month = 0;
  while (month < 11 && days >= lengths[month]) days -= lengths[month++];
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1, secs / 3600 % 24,
                     secs / 60 % 60, secs % 60);
}

std::string now_utc_timestamp(const Clock& clock) { return format_utc_timestamp(clock.now()); }
std::string now_utc_timestamp() { return now_utc_timestamp(Clock::system()); }

}  // namespace lumivista
