// The Gallery screen's model: the cached albums as picker buttons, the photos
// of the chosen album (or of all) with their QR images, the thumbnails the
// loader delivers, the album choice saved as `album_code`, and the grid's
// measures.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "gui/image_channel.hpp"
#include "gui/window/texture.hpp"

namespace lumivista::gui {

inline constexpr std::string_view kGalleryLog = "lumivista::gui::gallery";

struct GalleryItem {
  TexturePtr thumbnail;     // "gallery_{i}"
  TexturePtr qr_thumbnail;  // "gallery_{i}_qr"
  std::filesystem::path photo_path;
  std::optional<std::filesystem::path> qr_path;

  // The card's text until the thumbnail arrives: the file name without its
  // extension, "?" when it is not valid text.
  std::string label() const;
};

struct AlbumEntry {
  std::string album_id;
  std::string album_name;
  size_t item_count = 0;

  // "{name} ({count})".
  std::string label() const;
};

struct GalleryState {
  std::vector<GalleryItem> gallery_items;
  std::optional<size_t> selected_item;
  std::optional<ImageReceiver> gallery_receiver;
  std::vector<AlbumEntry> album_entries;
  std::string album_filter;
  bool gallery_loaded = false;
  bool album_changed = false;

  // "전체" is highlighted when no album is chosen.
  bool all_selected() const { return album_filter.empty(); }
  // An album's button is highlighted when the filter is its name or its id.
  bool is_selected(const AlbumEntry& album) const;
  std::string_view empty_text() const;
};

using GalleryLoaderStart = std::function<void(ImageSender, std::vector<ThumbnailJob>)>;

// Rebuilds the albums and the photo list from the album cache and the
// settings (`album_code`, `qr_mode`), replaces the loader channel (the old
// loader stops at its next send) and hands the new jobs to `start`. The
// selected photo stays selected, and photos keep their thumbnails until the
// new ones arrive, when they are still in the list. When the cache could
// not be read for the moment, nothing changes and the failure is given.
Status reload_gallery(GalleryState& gallery, const std::filesystem::path& data_folder, const GalleryLoaderStart& start);

// Takes at most five waiting thumbnails and makes them textures.
size_t take_thumbnails(GalleryState& gallery, TextureFactory* textures);

// The visitor's album choice ("" for all): saved as `album_code` (a failed
// save is ignored) and marked, so the frame reloads the gallery and slideshow.
void choose_album(GalleryState& gallery, std::string choice);

// Card width max((W - 72) / 2, 120) and image side (card - 16) / 2 for a
// grid of width W.
struct GalleryGrid {
  float card_width = 0;
  float image_side = 0;
};
GalleryGrid gallery_grid(float available_width);

// What the visitor did on the gallery in one frame; the view collects it
// while drawing and the model applies it once the frame is drawn.
struct GalleryActions {
  bool back = false;
  std::optional<std::string> album;  // the chosen album name, "" for all
  std::optional<size_t> card;        // the tapped card
};

}  // namespace lumivista::gui
