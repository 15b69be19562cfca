/*
 * Walks the cached manifests and turns their items into pairs of a photo path and an optional QR
 * path. Manifests are listed and read under `albums_root_dir()`, while the files they name are
 * looked up below the folder the caller passes. Names go through `existing_file_in`, so a missing
 * photo drops its item, but a missing QR image only leaves the pair without one.
 */
#include "gui/album_photos.hpp"

#include <system_error>

#include "common/safe_path.hpp"

namespace lumivista::gui {

namespace fs = std::filesystem;

std::optional<fs::path> existing_file_in(const fs::path& folder, std::string_view name) {
  auto p = child_path(folder, name);
  // With an error code `exists` does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  if (!p || !fs::exists(*p, ec)) return std::nullopt;
  return p;
}

Result<std::vector<AlbumPhoto>> album_photos(const fs::path& albums_folder, QrMode qr_mode,
                                             const std::function<bool(const AlbumManifest&)>& keep) {
  std::vector<AlbumPhoto> photos;
  auto root = albums_root_dir();
  auto ids = root ? list_album_ids(*root) : fail(root.error());
  if (!ids) {
    if (failed_for_the_moment(ids.error())) return fail(std::move(ids.error()));
    return photos;
  }
  for (const auto& id : *ids) {
    auto manifest = read_album_manifest_or_error(*root, id);
    if (!manifest) {
      if (failed_for_the_moment(manifest.error())) return fail(std::move(manifest).context("앨범 {}", id).error());
      continue;
    }
    if (!keep(*manifest)) continue;
    auto dir = album_dir(albums_folder, manifest->album_id);
    if (!dir) continue;
    std::optional<fs::path> album_qr;
    if (manifest->album_qr_file) album_qr = existing_file_in(*dir, *manifest->album_qr_file);
    for (const auto& item : manifest->items) {
      auto photo = existing_file_in(*dir, item.file);
      if (!photo) continue;
      std::optional<fs::path> own_qr;
      if (item.qr_file) own_qr = existing_file_in(*dir, *item.qr_file);
      std::optional<fs::path> qr;
      switch (qr_mode) {
        case QrMode::Off: break;
        case QrMode::Album: qr = album_qr; break;
        case QrMode::Each: qr = own_qr; break;
        // An item whose own QR file is unnamed or missing falls back to the album's.
        case QrMode::Both: qr = own_qr ? own_qr : album_qr; break;
      }
      photos.push_back(AlbumPhoto{std::move(*photo), std::move(qr)});
    }
  }
  return photos;
}

}  // namespace lumivista::gui
