// The album cache: the kiosk's copy of its location's albums under the data
// folder's "albums", one folder per album with a manifest.json, kept within a
// size limit and in step with the central server's public stores interface.
// Everything runs on the caller's thread; nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/safe_path.hpp"
#include "album_cache/item.hpp"

namespace lumivista {

namespace http {
class Client;
}

inline constexpr std::string_view kAlbumCacheLog = "lumivista::display::album_cache";

enum class AlbumType : uint8_t { Fitting, Caricature };

struct AlbumManifest {
  std::string album_id;
  std::string album_name;
  std::optional<std::string> album_qr_file;
  std::optional<std::string> mp4_file;
  std::vector<AlbumItem> items;
  AlbumType album_type = AlbumType::Fitting;
  bool album_qr_enabled = true;
  bool has_real_images = false;
  std::optional<std::string> last_poll_time;
  uint8_t device_sync = 1;

  // The strict reader: one object, keys in any order, unknown keys skipped,
  // a repeated key or trailing text refused.
  static Result<AlbumManifest> parse(std::string_view text);
  // Pretty JSON, two-space indent, every key in field order, no final newline.
  std::string to_json_text() const;

  bool operator==(const AlbumManifest&) const = default;
};

// ---- Folder layout -------------------------------------------------------


// The largest manifest.json read, set by what reading one costs: each item
// read takes about 150 bytes, and the album list about 250 more and 3 us to
// answer it, so one at the cap in the shortest item the parser takes
// (["","Image",null], 18 bytes with its comma: at most 116,506 items) costs
// the kiosk or the administration service some 40 MiB and its album list
// about half a second. The cache itself writes about 170 bytes an item, and
// holds about 680 items (2 GiB at 3 MiB each): some 120 KB.
inline constexpr uint64_t kMaxAlbumManifestBytes = uint64_t{2} << 20;

// <albums>/<album_id>, refused when the id is not one safe name or the folder
// (through a link) would lie outside `albums`.
Result<std::filesystem::path> album_dir(const std::filesystem::path& albums, std::string_view album_id);

// data_dir()/albums, created with its parents.
Result<std::filesystem::path> albums_root_dir();

// Names of the sub-folders of `albums`, in listing order; files, entries
// that cannot be looked at and non-UTF-8 names are skipped; a missing folder
// gives none. A folder that cannot be listed, or whose listing stopped
// part-way, gives the system's error (failed_for_the_moment when it lacked
// descriptors or memory, also for one entry): a shorter list would pass for
// the albums the cache holds.
Result<std::vector<std::string>> list_album_ids(const std::filesystem::path& albums);
// The album's manifest, or what kept it from being read: the reader's error
// (ENOENT for none; EFBIG for one past kMaxAlbumManifestBytes, refused before
// it is read; failed_for_the_moment when the system lacked descriptors or
// memory) or the parser's. A manifest past the cap is warned of once per
// album while it stays so, by whichever reader of the process meets it, and
// its end is said once.
Result<AlbumManifest> read_album_manifest_or_error(const std::filesystem::path& albums, std::string_view album_id);
// The same, none for any error.
std::optional<AlbumManifest> read_album_manifest(const std::filesystem::path& albums, std::string_view album_id);
// Refuses (EFBIG) a manifest whose file would pass kMaxAlbumManifestBytes:
// the album sync writes none, and fetches nothing for its album.
Status check_manifest_size(const AlbumManifest& manifest);
// Creates the album folder when missing and replaces manifest.json whole.
// An existing folder keeps its last-write time, so the folder's age stays the
// time its album files last changed (the cache-space check evicts by it).
Status write_album_manifest(const std::filesystem::path& albums, const AlbumManifest& manifest);
// Removes the album folder with everything in it (logged); an unsafe id is
// refused with a warning and nothing is removed.
void remove_album_folder(const std::filesystem::path& albums, std::string_view album_id);
bool album_folder_has_entries(const std::filesystem::path& albums, std::string_view album_id);

// "2025-03-07T09:05:00Z".
std::string now_utc_timestamp();
std::string now_utc_timestamp(const Clock& clock);
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);

// ---- Cache space -----------------------------------------------------------

inline constexpr uint64_t kCacheLimitBytes = 2'147'483'648ULL;  // 2 GiB
inline constexpr uint64_t kMinFreeDiskBytes = 1'073'741'824ULL; // 1 GiB
inline constexpr uint64_t kBytesPerImage = 3'145'728ULL;        // 3 MiB
inline constexpr uint64_t kAlbumBaseBytes = 6'291'456ULL;       // 6 MiB

// Paths of every file below `folder`, depth first in listing order; linked
// folders are followed, but each folder is entered only once, so a link loop
// ends the walk instead of hanging it.
std::vector<std::filesystem::path> list_files_recursive(const std::filesystem::path& folder);
uint64_t dir_size(const std::filesystem::path& folder);

// The bytes available from the output of `df --output=avail -B1 /`: the last
// line, trimmed, an optional "+" and digits only; none otherwise.
std::optional<uint64_t> parse_df_available(std::string_view output);

// Free bytes on the disk that holds `folder`; none when unknown.
using FreeSpaceProvider = std::function<std::optional<uint64_t>(const std::filesystem::path& folder)>;
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder);
// Replaces the free-space source (tests); an empty function restores the
// system's own measure. Returns the previous one.
FreeSpaceProvider set_free_space_provider(FreeSpaceProvider provider);

// Evicts whole album folders, oldest first, until `needed` bytes are freed,
// when the cache would pass 2 GiB or the disk would keep less than 1 GiB.
// The folder named `keep` (the album being downloaded) is never evicted. An
// unknown free space is no shortage. Fails only when `albums` cannot be
// listed while an eviction is due.
Status ensure_cache_space(const std::filesystem::path& albums, uint64_t needed, std::string_view keep = {});

// ---- Download and synchronisation -----------------------------------------

// Where and how the cache talks to the central server.
struct AlbumServer {
  std::string base_url = default_central_base_url();
  std::chrono::milliseconds download_timeout{30'000};
  std::chrono::milliseconds sync_timeout{15'000};
  const Clock* clock = &Clock::system();

  // The built-in base address of the central server (https, no trailing "/").
  static std::string default_central_base_url();
};

// `url` unchanged when it starts with "http", else the base address + url.
std::string absolute_media_url(const AlbumServer& server, std::string_view url);
std::string absolute_media_url(std::string_view url);

// The whole body of a GET; "HTTP 요청 실패" over the client's error when no
// answer came (the client refuses anything but http and https), "HTTP
// {status} {reason}: {url}" outside 2xx, the client's error for a cut body.
Result<std::string> fetch_media_bytes(const http::Client& client, std::string_view url);

// Downloads one album in full into <albums>/<album_id> and writes its manifest.
// An album whose manifest would pass kMaxAlbumManifestBytes with every file
// fetched is refused (check_manifest_size) before anything is fetched or
// written for it, and `past_cap`, when given, is set.
Result<AlbumManifest> download_album(const std::filesystem::path& albums, std::string_view album_id,
                                     const AlbumServer& server, bool* past_cap = nullptr);
Result<AlbumManifest> download_album(const std::filesystem::path& albums, std::string_view album_id);

// Media files (images, QR images, the video) follow up to this many
// redirects, to http and https only; the stores requests follow none.
inline constexpr long kMediaRedirects = 5;

// Brings the cache in step with the server for one location; returns the
// manifests of the albums kept, in the server's order. `files_changed`, when
// given, is set when the run wrote, replaced or removed a file below
// `albums`; a manifest rewritten with nothing new but its poll time counts as
// unchanged.
Result<std::vector<AlbumManifest>> sync_albums_for_location(const std::filesystem::path& albums,
                                                            std::string_view location, const AlbumServer& server,
                                                            bool* files_changed = nullptr);
Result<std::vector<AlbumManifest>> sync_albums_for_location(const std::filesystem::path& albums,
                                                            std::string_view location);

}  // namespace lumivista
