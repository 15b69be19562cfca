// The Preview screen's model: the chosen photo (alternating with the
// operator's help image), its QR image, zoom and pan, and where each is drawn.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "gui/frame_input.hpp"
#include "gui/image_channel.hpp"
#include "gui/window/texture.hpp"

namespace lumivista::gui {

inline constexpr float kMinZoom = 0.5f;
inline constexpr float kMaxZoom = 5.0f;

struct PreviewState {
  TexturePtr photo_texture;  // "preview_image"
  TexturePtr qr_texture;     // "preview_qr"
  TexturePtr help_texture;   // "preview_help_image"
  std::chrono::steady_clock::time_point switched_at{};
  Vec2 pan;
  float zoom = 1.0f;
  bool showing_help = false;
};

// Zoom 1, no pan, the photo first, its timer restarted.
void reset_preview_view(PreviewState& preview, std::chrono::steady_clock::time_point now);

// Fills the preview for a picked photo (the gallery's hand-over): the photo,
// the help image named by the settings (from <data folder>/help_images) and
// the photo's QR image, decoded to fit `fit` (the screen), then the view
// reset. A photo that cannot be decoded leaves no photo at all, so the screen
// says so instead of showing the previous one.
void load_preview(PreviewState& preview, TextureFactory* textures, const std::filesystem::path& photo,
                  const std::optional<std::filesystem::path>& qr, const std::filesystem::path& data_folder,
                  std::chrono::steady_clock::time_point now, PixelBox fit = {});

enum class PreviewShows { Nothing, Photo, Help };

// One Preview frame's alternation: the photo for 5 s, the help image for 3 s,
// only while both exist. Gives what to draw.
PreviewShows step_preview(PreviewState& preview, std::chrono::steady_clock::time_point now);

// While the photo and the help image alternate, the next frame is due within
// 0.5 s so that the switch happens without input.
std::optional<std::chrono::milliseconds> preview_repaint_after(const PreviewState& preview);

// Where the shown image and the QR image go, in screen points, for the space
// W x H left under the button row, whose top-left corner is `origin`: the
// image is centred in the top A of it (0.7 H with a QR image, else all of
// it), the QR image in the next 0.25 H. (Drawn from the top of the panel, as
// it once was, the photo covered the buttons.)
struct PreviewLayout {
  Rect image;
  std::optional<Rect> qr;
};
PreviewLayout layout_preview(const PreviewState& preview, PreviewShows shows, Vec2 origin, Vec2 avail);

// The frame's gestures on the interactive area: pinch and scroll zoom, the
// drag added to the pan while the area is being dragged, the zoom kept in
// [0.5, 5.0]; a double tap on the area resets the view.
void apply_preview_gestures(PreviewState& preview, const FrameInput& input, bool area_dragged, bool area_double_tapped,
                            std::chrono::steady_clock::time_point now);

}  // namespace lumivista::gui
