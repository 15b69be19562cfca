// The photos of the cached albums as the slideshow and the gallery list
// them: manifest order, each with the QR image the QR mode picks.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "album_cache/cache.hpp"
#include "config/display_settings.hpp"

namespace lumivista::gui {

struct AlbumPhoto {
  std::filesystem::path photo;
  std::optional<std::filesystem::path> qr;
};

// A file name from a manifest or the settings, taken only when it names one
// existing file inside its folder.
std::optional<std::filesystem::path> existing_file_in(const std::filesystem::path& folder, std::string_view name);

// Every photo whose file exists, of every readable manifest that `keep`
// accepts; item files live in the folder named after the manifest's id. An
// albums folder or a manifest that cannot be read hides only what it holds,
// but one that could not be read for the moment (the system lacked
// descriptors or memory) fails the whole list: it tells nothing of the
// albums, so the screen keeps those it shows.
Result<std::vector<AlbumPhoto>> album_photos(const std::filesystem::path& albums_folder, QrMode qr_mode,
                                             const std::function<bool(const AlbumManifest&)>& keep);

}  // namespace lumivista::gui
