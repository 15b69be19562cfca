// Slow work the kiosk screen hands off to short-lived threads: decoding the
// slideshow's pictures and the gallery's thumbnails, and the automatic album
// synchronisation. Each function is the body of a thread its caller starts on
// demand and never joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "album_cache/cache.hpp"
#include "gui/image_channel.hpp"
#include "common/shared_flag.hpp"
#include "image_proc/image.hpp"

namespace lumivista::gui {

// At most one picture decodes at a time in the whole program: every loader
// (a reload's old one too) and the preview pass this gate for each picture,
// so the memory that decoding takes never adds up and the screen's thread
// keeps a core. It serves in the order asked, so a loader going from
// picture to picture cannot keep the visitor's preview waiting.
class PictureGate {
 public:
  // Held while one picture is read and decoded.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class PictureGate;
    explicit Pass(PictureGate* gate) : gate_(gate) {}
    PictureGate* gate_;
  };

  // Waits until the pictures asked for before are done.
  Pass enter();
  // Threads waiting in `enter`.
  size_t waiting() const;

 private:
  mutable std::mutex m_;
  std::condition_variable turn_;
  // Tickets: the next to hand out, and the one whose turn it is.
  uint64_t next_ = 0, serving_ = 0;
};

// The program's one gate.
PictureGate& picture_gate();

// Boxes the gallery loader fits its pictures into.
inline constexpr uint32_t kThumbnailBox = 300;
inline constexpr uint32_t kQrThumbnailBox = 200;

// Sends each job's picture (index, picture, false), then its QR image (index,
// QR, true) when it has one; a picture that fails is skipped, its QR image is
// tried all the same. Stops at the first send the kiosk no longer wants.
void load_slideshow_images(ImageSender sender, std::vector<SlideshowJob> jobs);

// One file decoded as RGBA and scaled down to fit `fit` (none: full size),
// through the gate; a failure logs a warning and gives none.
std::optional<image::Image> load_slideshow_image(const std::filesystem::path& path, PixelBox fit = {});

// One picture file as RGBA, scaled down (never up) to fit `fit` while it is
// decoded; zero for the full size. Through the gate.
Result<image::Image> decode_picture(const std::filesystem::path& path, PixelBox fit);

// The size of a width x height picture scaled down to fit `box`, its aspect
// ratio kept, at least 1 x 1; unchanged when it fits already.
std::pair<uint32_t, uint32_t> fit_in(uint32_t width, uint32_t height, PixelBox box);

// The largest size of the same aspect ratio that fits in box x box, at least
// 1 x 1.
std::pair<uint32_t, uint32_t> fit_in_box(uint32_t width, uint32_t height, uint32_t box);

// Sends each item's thumbnail (position, picture, false), then its QR image
// (position, QR, true); positions count every item. Undecodable pictures are
// skipped without a log line. Stops at the first unwanted send.
void load_gallery_thumbnails(ImageSender sender, std::vector<ThumbnailJob> items);

// Synchronises the location's albums, sets the reload flag after a successful
// run that changed a file of the cache, and always clears the sync-running
// flag at the end.
void run_auto_album_sync(std::string location, SharedFlagPtr reload_flag, SharedFlagPtr sync_running,
                         const AlbumServer& server);


}  // namespace lumivista::gui
