// Decoded pictures on their way from a loader thread to the kiosk screen, the
// channel that carries them, and the jobs the loaders are given.
//
// The loaders (loaders.hpp) provide these thread bodies; the kiosk starts
// each on a new thread that it never joins:
//   void load_slideshow_images(ImageSender sender, std::vector<SlideshowJob> jobs);
//   void load_gallery_thumbnails(ImageSender sender, std::vector<ThumbnailJob> items);
//   void run_auto_album_sync(std::string location, SharedFlagPtr reload_flag,
//                            SharedFlagPtr sync_running);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "image_proc/image.hpp"

namespace lumivista::gui {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex m;
  std::deque<T> queue;
  bool receiver_alive = true;
  size_t senders = 0;
};
}  // namespace detail

// Sending end of an unbounded channel; copies are further senders. Sending
// never blocks.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    --s_->senders;
  }

  // False once the receiving end is gone: nothing sent would be taken.
  bool wanted() const {
    if (!s_) return false;
    std::lock_guard l(s_->m);
    return s_->receiver_alive;
  }

  // False when the receiving end is gone: the value is dropped and the loader
  // should stop, its work is no longer wanted.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard l(s_->m);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    return true;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// Receiving end; dropping it closes the channel and frees what is queued.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next queued value without waiting; none when nothing is queued.
  std::optional<T> try_recv() {
    std::lock_guard l(s_->m);
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  // True once every sender is gone and everything sent has been taken.
  bool disconnected() const {
    std::lock_guard l(s_->m);
    return s_->senders == 0 && s_->queue.empty();
  }

 private:
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
    }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// One decoded picture: the slide index (slideshow) or item position (gallery,
// from 0), the picture as 8-bit RGBA with straight alpha (the GUI blends
// straight alpha, so nothing is premultiplied), and whether it is the QR image
// belonging to that index.
struct LoadedImage {
  size_t index = 0;
  image::Image image;
  bool is_qr = false;
};

using ImageSender = Sender<LoadedImage>;
using ImageReceiver = Receiver<LoadedImage>;
inline std::pair<ImageSender, ImageReceiver> make_image_channel() { return make_channel<LoadedImage>(); }

// The largest a decoded picture is kept, in pixels: it is scaled down to fit
// inside, its aspect ratio kept. Zero for no limit.
struct PixelBox {
  uint32_t width = 0, height = 0;
  bool operator==(const PixelBox&) const = default;
};

// One slide for the slideshow loader: decoded to fit `fit` (the screen).
struct SlideshowJob {
  std::filesystem::path image_path;
  size_t index = 0;
  std::optional<std::filesystem::path> qr_path;
  PixelBox fit;
};

// One gallery item for the thumbnail loader; its position in the list is the
// message index.
struct ThumbnailJob {
  std::filesystem::path image_path;
  std::optional<std::filesystem::path> qr_path;
};

}  // namespace lumivista::gui
