// The Gallery screen's model.
#include "gui/gallery.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "album_cache/cache.hpp"
#include "config/display_settings.hpp"
#include "gui/album_photos.hpp"

namespace lumivista::gui {

namespace fs = std::filesystem;

namespace {

// Bounds the uploads of one frame, so a long list fills in over several frames: 12 waiting
// thumbnails take three calls, of 5, 5 and 2.
constexpr size_t kUploadsPerFrame = 5;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::string GalleryItem::label() const {
  // A file name need not be valid UTF-8, so the stem is checked before it is used as text.
  std::string stem = photo_path.stem().string();
  return text::is_valid_utf8(stem) ? stem : std::string("?");
}

std::string AlbumEntry::label() const { return fmt::format("{} ({})", album_name, item_count); }

bool GalleryState::is_selected(const AlbumEntry& album) const {
  // Equality here, while `reload_gallery` filters by substring: the filter "2024" lists the photos
  // of an album named "Spring 2024" without highlighting its button.
  return album_filter == album.album_name || album_filter == album.album_id;
}

std::string_view GalleryState::empty_text() const {
  return gallery_loaded ? "이미지가 없습니다.\n앨범을 동기화하세요." : "이미지 로딩 중...";
}

// The cache is read into locals first and the state is touched only once `album_photos` has
// succeeded; that keeps the early return free of half-made changes.
Status reload_gallery(GalleryState& gallery, const fs::path& data_folder, const GalleryLoaderStart& start) {
  auto settings = DisplaySettings::load();
  std::string filter(text::trim(settings.album_code));
  fs::path albums_folder = data_folder / "albums";
  std::vector<AlbumEntry> entries;
  auto keep = [&](const AlbumManifest& m) {
    // Recorded before the filter is applied, so the picker keeps a button for each readable album
    // while one is chosen. The count is that of the manifest's items and can exceed the photos
    // listed when files are missing.
    entries.push_back(AlbumEntry{m.album_id, m.album_name, m.items.size()});
    return filter.empty() || contains(m.album_id, filter) || contains(m.album_name, filter);
  };
  auto photos = album_photos(albums_folder, settings.qr_mode, keep);
  // Not read for the moment: the albums and photos shown stay.
  if (!photos) return fail(std::move(photos.error()));

  // A selection and the thumbnails of photos still in the list survive the
  // reload, so a visitor on the preview can still print their photo.
  std::vector<GalleryItem> old = std::move(gallery.gallery_items);
  // Kept as a path, because the same index may mean another photo in the new list.
  std::optional<fs::path> selected;
  if (gallery.selected_item && *gallery.selected_item < old.size()) selected = old[*gallery.selected_item].photo_path;
  gallery.gallery_items.clear();
  gallery.selected_item.reset();
  gallery.album_filter = std::move(filter);
  gallery.album_entries = std::move(entries);

  // The jobs and `gallery_items` keep the same order: a loader message carries only a position,
  // which `take_thumbnails` applies to `gallery_items`.
  std::vector<ThumbnailJob> pairs;
  for (auto& p : *photos) {
    pairs.push_back(ThumbnailJob{std::move(p.photo), std::move(p.qr)});
  }
  log::info(kGalleryLog, "갤러리: {} 개 앨범 이미지 로드", pairs.size());

  for (const auto& p : pairs) {
    GalleryItem item{nullptr, nullptr, p.image_path, p.qr_path};
    for (auto& o : old) {
      // Both paths must match, so after a change of QR mode a photo whose QR path differs starts
      // without its old textures.
      if (o.photo_path == item.photo_path && o.qr_path == item.qr_path && (o.thumbnail || o.qr_thumbnail)) {
        item.thumbnail = std::move(o.thumbnail);
        item.qr_thumbnail = std::move(o.qr_thumbnail);
        break;
      }
    }
    // The first match wins if a photo is listed twice. The size is read before the push, so it is
    // the position this item is about to take.
    if (selected && item.photo_path == *selected && !gallery.selected_item) {
      gallery.selected_item = gallery.gallery_items.size();
    }
    gallery.gallery_items.push_back(std::move(item));
  }
  old.clear();
  // Dropping the old receiver stops the old loader at its next send.
  gallery.gallery_receiver.reset();
  auto [sender, receiver] = make_image_channel();
  gallery.gallery_receiver.emplace(std::move(receiver));
  gallery.gallery_loaded = true;
  // Without a starter the sender dies on return; the channel then reads as disconnected and
  // `repaint_after` stops asking for frames.
  if (!start) return ok();
  try {
    start(std::move(sender), std::move(pairs));
  } catch (const std::exception& e) {
    // The new list stays in use without a loader, with the thumbnails carried over, so the reload
    // still counts as done.
    log::error(kGalleryLog, "갤러리 로더 스레드 시작 실패: {}", e.what());
  }
  return ok();
}

size_t take_thumbnails(GalleryState& gallery, TextureFactory* textures) {
  if (!gallery.gallery_receiver) return 0;
  size_t taken = 0;
  while (taken < kUploadsPerFrame) {
    auto msg = gallery.gallery_receiver->try_recv();
    if (!msg) break;
    ++taken;
    // A message beyond the list is skipped but still counts towards the frame's limit.
    if (msg->index >= gallery.gallery_items.size()) continue;
    auto& item = gallery.gallery_items[msg->index];
    std::string name = msg->is_qr ? fmt::format("gallery_{}_qr", msg->index) : fmt::format("gallery_{}", msg->index);
    // Without a factory the queue is still drained, and the item's texture becomes null.
    TexturePtr tex = textures ? textures->create(std::move(name), msg->image) : nullptr;
    (msg->is_qr ? item.qr_thumbnail : item.thumbnail) = std::move(tex);
  }
  return taken;
}

void choose_album(GalleryState& gallery, std::string choice) {
  (void)DisplaySettings::update([&](DisplaySettings& s) { s.album_code = std::move(choice); });
  // Set even when the save fails. The reload itself waits for `apply_gallery_actions`, which first
  // uses the tapped card's index.
  gallery.album_changed = true;
}

GalleryGrid gallery_grid(float available_width) {
  GalleryGrid g;
  // A width of 600 gives cards of 264 and images of 124; at 312 or less the card stays at 120 and
  // the image at 52.
  g.card_width = std::max((available_width - 72.0f) / 2.0f, 120.0f);
  g.image_side = (g.card_width - 16.0f) / 2.0f;
  return g;
}

}  // namespace lumivista::gui

// ---- The kiosk's gallery screen ----------------------------------------------

#include "gui/kiosk_app.hpp"

namespace lumivista::gui {

void KioskApp::reload_gallery() {
  // A failed read is owed, not retried here: `reload_check` tries again on its next pass.
  if (auto reloaded = gui::reload_gallery(gallery_, data_folder_, services_.start_gallery_loader); !reloaded) {
    owe_reload(kGalleryLog, fmt::format("갤러리: 앨범을 읽을 수 없어 보이던 {} 장 유지: {}", gallery_.gallery_items.size(),
                                        reloaded.error().full()));
  }
}

void KioskApp::show_gallery() {
  // A selection lives only until the frame that acts on it.
  gallery_.selected_item.reset();
  take_thumbnails(gallery_, textures_);
}

std::optional<std::filesystem::path> KioskApp::selected_image_path() const {
  if (!gallery_.selected_item || *gallery_.selected_item >= gallery_.gallery_items.size()) return std::nullopt;
  return gallery_.gallery_items[*gallery_.selected_item].photo_path;
}

std::optional<std::filesystem::path> KioskApp::selected_qr_path() const {
  if (!gallery_.selected_item || *gallery_.selected_item >= gallery_.gallery_items.size()) return std::nullopt;
  return gallery_.gallery_items[*gallery_.selected_item].qr_path;
}

// The card is handled before the reload, because its index refers to the list the view has just
// drawn. If Back comes in the same frame it is applied after the card, so the slideshow wins.
void KioskApp::apply_gallery_actions(const GalleryActions& actions) {
  if (actions.album) choose_album(gallery_, *actions.album);
  // Only a card tapped in this frame opens the preview: the choice of an
  // earlier visit (the last visitor's print) stays closed when the gallery
  // is entered again.
  if (actions.card && *actions.card < gallery_.gallery_items.size()) {
    gallery_.selected_item = *actions.card;
    open_preview();
  }
  if (actions.back) set_screen(KioskScreen::Slideshow);
  if (gallery_.album_changed) {
    gallery_.album_changed = false;
    reload_gallery();
    reload_slideshow();
  }
}

void KioskApp::open_preview() {
  auto photo = selected_image_path();
  // Without a valid selection the screen stays as it is.
  if (!photo) return;
  load_preview(preview_, textures_, *photo, selected_qr_path(), data_folder_, now(), picture_box_);
  set_screen(KioskScreen::Preview);
}

}  // namespace lumivista::gui
