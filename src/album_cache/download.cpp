// Full download of one album: its QR image, its video, every item image with
// its QR image and the caricature pairs, then the manifest.
#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "album_cache/cache.hpp"
#include "album_cache/remote.hpp"
#include "config/config.hpp"

namespace lumivista {

namespace fs = std::filesystem;
namespace remote = album_remote;

// The base URL belongs to the central config. It is passed on here so code that holds an
// AlbumServer needs no config header.
std::string AlbumServer::default_central_base_url() { return CentralConfig::default_base_url(); }

// Only the prefix decides: a URL starting with "http" is kept, and anything else is appended to
// base_url with no separator added. "/media/a.jpg" therefore needs its own leading slash unless
// base_url ends in one.
std::string absolute_media_url(const AlbumServer& server, std::string_view url) {
  if (url.starts_with("http")) return std::string(url);
  return server.base_url + std::string(url);
}

std::string absolute_media_url(std::string_view url) { return absolute_media_url(AlbumServer{}, url); }

namespace {

// The files a full download names, which the size check before it names too.
constexpr const char* kAlbumQrName = "album_qr.png";
// These names are fixed because a later run looks for them on disk to decide what it can skip.
constexpr const char* kVideoName = "album.mp4";

// Item i's photo and QR image.
struct ItemNames {
  std::string photo, qr;
};

// Names follow the item's position in the reply, not its server id: i = 7 gives 0007.jpg and
// 0007_qr.png. Four digits is a minimum width, so 10000 gives 10000.jpg and names stay distinct.
ItemNames item_names(size_t i) { return {fmt::format("{:04}.jpg", i), fmt::format("{:04}_qr.png", i)}; }

struct PairNames {
  std::string real, cari, qr, old_real, old_cari;
};

// For j = 3 the current names are pair_0003_a_real.jpg and pair_0003_b_cari.jpg, which sort with
// the real photo first. The older pair_0003_real.jpg and pair_0003_cari.jpg sort the other way
// round.
PairNames pair_names(size_t j) {
  std::string stem = fmt::format("pair_{:04}", j);
  return {stem + "_a_real.jpg", stem + "_b_cari.jpg", stem + "_qr.png", stem + "_real.jpg", stem + "_cari.jpg"};
}

// One caricature photo of a pair: renamed from its older name, or fetched.
void pair_photo(const http::Client& client, const AlbumServer& server, const fs::path& dir, const std::string& name,
                const std::string& old_name, const nlohmann::json& pair, std::string_view side, size_t j, size_t m,
                std::string_view info_line, std::string_view warn_line) {
  fs::path file = dir / name;
  // The rename is tried only while the new name is free, so a photo already stored under it is
  // never replaced by the older copy.
  if (!remote::file_exists(file) && remote::file_exists(dir / old_name)) {
    std::error_code ec;
    // A failed rename is not reported: the new name is then still absent, and the photo is fetched
    // instead.
    fs::rename(dir / old_name, file, ec);
  }
  if (remote::file_exists(file)) return;
  const auto* photo = remote::member(pair, side);
  auto url = photo ? remote::text(*photo, "image_url") : std::nullopt;
  // Without a URL nothing is logged or returned. The caller learns the outcome by looking for the
  // file.
  if (!url) return;
  std::string absolute = absolute_media_url(server, *url);
  // The format strings arrive as parameters, so a mismatch shows up at run time, not when
  // compiling. info_line can use up to three arguments and warn_line up to four.
  log::info(kAlbumCacheLog, fmt::runtime(info_line), j + 1, m, remote::head(absolute));
  if (auto s = remote::fetch_to_file(client, absolute, file); !s) {
    log::warn(kAlbumCacheLog, fmt::runtime(warn_line), j + 1, m, absolute, s.error().to_string());
  }
}

// The manifest of a full download with every file there: each item and
// pair photo with its QR image, the album's QR image and video.
AlbumManifest largest_manifest(AlbumManifest m, const nlohmann::json& items, const nlohmann::json& pairs,
                               const Clock& clock) {
  // m is a copy, so filling in the largest case leaves the caller's manifest untouched.
  m.album_qr_file = kAlbumQrName;
  m.mp4_file = kVideoName;
  for (size_t i = 0; i < items.size(); ++i) {
    ItemNames names = item_names(i);
    m.items.push_back({names.photo, AlbumItemType::Image, names.qr, remote::non_negative(items[i], "id")});
  }
  for (size_t j = 0; j < pairs.size(); ++j) {
    PairNames names = pair_names(j);
    // Both photos carry the QR name here, although the download gives it to only one of them,
    // which keeps this an upper bound. Three items and two pairs make 3 + 2 * 2 = 7 entries.
    m.items.push_back({names.real, AlbumItemType::Image, names.qr, {}});
    m.items.push_back({names.cari, AlbumItemType::Image, names.qr, {}});
  }
  // The written manifest carries a poll time as well, so its length has to count in the size
  // check.
  m.last_poll_time = now_utc_timestamp(clock);
  return m;
}

}  // namespace

// Fails on a bad id, a failed request, a manifest past the cap, no folder, no space or an
// unwritable manifest. A single media file that cannot be fetched does not fail the album; its
// entry is left out. past_cap is only ever set to true, so the caller initialises it.
Result<AlbumManifest> download_album(const fs::path& albums, std::string_view album_id, const AlbumServer& server,
                                     bool* past_cap) {
  // The id becomes a folder name: anything but one plain name is refused
  // before a request is made or a file written.
  auto dir_r = album_dir(albums, album_id);
  if (!dir_r) return fail(dir_r.error());
  const fs::path dir = *dir_r;

  http::ClientOptions options;
  options.timeout = server.download_timeout;
  auto client_r = http::Client::build(options);
  if (!client_r) return fail(client_r.error());
  // This refers into client_r, as reply and the lists below refer into reply_r. Those results must
  // outlive every use of the references.
  const http::Client& client = *client_r;
  // One client for the media files, which may be redirected to where they
  // are kept.
  options.follow_redirects = true;
  options.max_redirects = kMediaRedirects;
  auto media_r = http::Client::build(options);
  if (!media_r) return fail(media_r.error());
  const http::Client& media = *media_r;

  std::string request = server.base_url + "/api/public/stores?album_id=" + url::encode_query_value(album_id);
  log::info(kAlbumCacheLog, "앨범 API 조회: {}", request);
  auto reply_r = remote::get_json(client, request);
  if (!reply_r) return fail(reply_r.error());
  const nlohmann::json& reply = *reply_r;
  if (!remote::success(reply)) return fail("앨범 API 실패: {}", remote::compact(reply));

  // Static fallbacks let the references bind without a copy or a dangling temporary. With no album
  // object every field reads as absent and the defaults below apply.
  static const nlohmann::json kNone = nlohmann::json::object();
  const nlohmann::json* album_p = remote::member(reply, "album");
  const nlohmann::json& album = album_p && album_p->is_object() ? *album_p : kNone;
  const nlohmann::json* items_p = remote::array(reply, "items");
  const nlohmann::json* pairs_p = remote::array(reply, "pairs");
  static const nlohmann::json kEmpty = nlohmann::json::array();
  const nlohmann::json& item_list = items_p ? *items_p : kEmpty;
  const nlohmann::json& pair_list = pairs_p ? *pairs_p : kEmpty;

  AlbumManifest m;
  m.album_id = std::string(album_id);
  m.album_name = remote::text(album, "album_name").value_or("Album");
  // Any value other than exactly "caricature", a missing one included, gives Fitting.
  m.album_type = remote::text(album, "album_type") == "caricature" ? AlbumType::Caricature : AlbumType::Fitting;
  const auto* qr_switch = remote::member(album, "album_qr_enabled");
  // Only a JSON number equal to 0 turns the QR image off. A missing field or a value of another
  // type leaves it on.
  m.album_qr_enabled = !(qr_switch && qr_switch->is_number() && qr_switch->get<double>() == 0);
  // A missing or negative value counts as 1. Only the low byte is kept, so 257 becomes 1.
  m.device_sync = static_cast<uint8_t>(remote::non_negative(album, "device_sync").value_or(1) & 0xFF);
  m.has_real_images = false;

  // Judged on the manifest the album would have with every file fetched,
  // before anything is fetched or written for it.
  if (auto s = check_manifest_size(largest_manifest(m, item_list, pair_list, *server.clock)); !s) {
    // The flag tells this refusal apart from other failures; the synchronisation then leaves the
    // album as it is and does not log a failed download.
    if (past_cap) *past_cap = true;
    return fail(s.error());
  }

  std::error_code ec;
  // Missing parent folders are made too, and a folder left by an earlier run is no error.
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));

  // A pair counts as two images: 10 items and 3 pairs need 16 * kBytesPerImage plus the base
  // amount. Files already on disk are not subtracted.
  const uint64_t needed = (item_list.size() + 2 * pair_list.size()) * kBytesPerImage + kAlbumBaseBytes;
  // Passing album_id as the folder to keep stops the eviction from removing the folder just made
  // for this album.
  if (auto s = ensure_cache_space(albums, needed, album_id); !s) return fail(s.error());

  // Album QR image.
  auto qr_url = remote::text(album, "album_qr_image_url");
  if (m.album_qr_enabled && qr_url) {
    fs::path qr = dir / kAlbumQrName;
    if (!remote::file_exists(qr)) {
      // This URL is used as given, so it has to be absolute already; the same holds for the video
      // and the other QR images.
      if (auto s = remote::fetch_to_file(media, *qr_url, qr); !s) {
        log::warn(kAlbumCacheLog, "앨범 QR 다운로드 실패: {} ({})", *qr_url, s.error().to_string());
      } else if (remote::file_exists(qr)) {
        log::info(kAlbumCacheLog, "앨범 QR 저장: {}", qr.string());
      }
    }
    // What is on disk decides, not this run's fetch, so a file kept from an earlier run is listed
    // too.
    if (remote::file_exists(qr)) m.album_qr_file = kAlbumQrName;
  }

  // Video, streamed to a temporary file and renamed in only when complete, so
  // a broken transfer never leaves a truncated album.mp4 that looks finished.
  if (auto mp4_url = remote::text(album, "mp4_url")) {
    fs::path mp4 = dir / kVideoName;
    if (!remote::file_exists(mp4)) {
      log::info(kAlbumCacheLog, "MP4 다운로드 시작: {}", remote::head(*mp4_url));
      http::DownloadOptions dl;
      dl.timeout = server.download_timeout;
      dl.read_timeout = server.download_timeout;
      auto r = media.download_to_file(*mp4_url, mp4, dl);
      if (r && r->written) log::info(kAlbumCacheLog, "MP4 저장: {}", mp4.string());
    }
    // After a failed transfer the file is absent, mp4_file stays empty and the album goes on
    // without a video.
    if (remote::file_exists(mp4)) m.mp4_file = kVideoName;
  }

  const size_t n = item_list.size();
  for (size_t i = 0; i < n; ++i) {
    const nlohmann::json& item = item_list[i];
    auto [name, qr_name] = item_names(i);
    fs::path file = dir / name;
    fs::path qr = dir / qr_name;
    // Photo and QR image are checked separately, so a repeated download fetches only what is still
    // absent.
    if (!remote::file_exists(file)) {
      if (auto url = remote::image_url(item)) {
        std::string absolute = absolute_media_url(server, *url);
        log::info(kAlbumCacheLog, "이미지 {}/{}: {}", i + 1, n, remote::head(absolute));
        if (auto s = remote::fetch_to_file(media, absolute, file); !s) {
          log::warn(kAlbumCacheLog, "이미지 다운로드 실패 {}/{}: {} ({})", i + 1, n, absolute, s.error().to_string());
        }
      }
    }
    if (!remote::file_exists(qr)) {
      if (auto url = remote::text(item, "qr_image_url")) {
        if (auto s = remote::fetch_to_file(media, *url, qr); !s) {
          log::warn(kAlbumCacheLog, "이미지 QR 다운로드 실패 {}/{}: {} ({})", i + 1, n, *url, s.error().to_string());
        }
      }
    }
    // An item without its photo gets no entry even if its QR image arrived. A photo without a QR
    // image is listed with an empty qr_file.
    if (remote::file_exists(file)) {
      m.items.push_back({name, AlbumItemType::Image,
                         remote::file_exists(qr) ? std::optional<std::string>(qr_name) : std::nullopt,
                         remote::non_negative(item, "id")});
    }
  }

  const size_t pm = pair_list.size();
  for (size_t j = 0; j < pm; ++j) {
    const nlohmann::json& pair = pair_list[j];
    PairNames names = pair_names(j);
    pair_photo(media, server, dir, names.real, names.old_real, pair, "real", j, pm, "캐리커처 실사 {}/{}: {}",
               "캐리커처 실사 다운로드 실패 {}/{}: {} ({})");
    pair_photo(media, server, dir, names.cari, names.old_cari, pair, "caricature", j, pm, "캐리커처 결과 {}/{}: {}",
               "캐리커처 결과 다운로드 실패 {}/{}: {} ({})");
    fs::path qr = dir / names.qr;
    if (!remote::file_exists(qr)) {
      if (auto url = remote::text(pair, "qr_image_url")) {
        if (auto s = remote::fetch_to_file(media, *url, qr); !s) {
          log::warn(kAlbumCacheLog, "세트 QR 다운로드 실패 {}/{}: {} ({})", j + 1, pm, *url, s.error().to_string());
        }
      }
    }
    bool has_real = remote::file_exists(dir / names.real);
    bool has_qr = remote::file_exists(qr);
    if (has_real) {
      m.has_real_images = true;
      // The empty last field is the item id. Pair photos have none, so a change reply, which
      // matches items by id, never finds or deletes them.
      m.items.push_back({names.real, AlbumItemType::Image, has_qr ? std::optional(names.qr) : std::nullopt, {}});
    }
    if (remote::file_exists(dir / names.cari)) {
      // The caricature carries the QR image only when the real photo is absent, so a pair lists
      // its QR at most once. With both photos there, the real one has it.
      m.items.push_back(
          {names.cari, AlbumItemType::Image, !has_real && has_qr ? std::optional(names.qr) : std::nullopt, {}});
    }
  }

  m.last_poll_time = now_utc_timestamp(*server.clock);
  // The manifest comes last. A new album interrupted before this has files but no manifest, and
  // the next synchronisation runs the full download again, reusing those files.
  if (auto s = write_album_manifest(albums, m); !s) return fail(s.error());
  log::info(kAlbumCacheLog, "앨범 manifest 저장: {} ({}장, QR:{}, MP4:{}, sync:{})", m.album_id, m.items.size(),
            m.album_qr_file.has_value(), m.mp4_file.has_value(), m.device_sync);
  return m;
}

Result<AlbumManifest> download_album(const fs::path& albums, std::string_view album_id) {
  return download_album(albums, album_id, AlbumServer{});
}

}  // namespace lumivista
