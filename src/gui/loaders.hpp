// Slow work the kiosk screen hands off to short-lived threads: decoding the
// slideshow's pictures and the gallery's thumbnails, and the automatic album
// synchronisation. Each function is the body of a thread its caller starts on
// demand and never joins.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "album_cache/cache.hpp"
#include "gui/image_channel.hpp"
#include "common/shared_flag.hpp"
#include "image_proc/image.hpp"

namespace lumivista::gui {

// Boxes the gallery loader fits its pictures into.
inline constexpr uint32_t kThumbnailBox = 300;
inline constexpr uint32_t kQrThumbnailBox = 200;

// Sends each job's picture (index, picture, false), then its QR image (index,
// QR, true) when it has one; a picture that fails is skipped, its QR image is
// tried all the same. Stops at the first send the kiosk no longer wants.
void load_slideshow_images(ImageSender sender, std::vector<SlideshowJob> jobs);

// One file decoded as RGBA and scaled down to fit `fit` (none: full size); a
// failure logs a warning and gives none.
std::optional<image::Image> load_slideshow_image(const std::filesystem::path& path, PixelBox fit = {});

// One picture file as RGBA, scaled down (never up) to fit `fit`; zero for
// the full size.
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
