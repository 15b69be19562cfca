// The kiosk's background work on plain threads that are never joined.
#include <thread>

#include "gui/kiosk_app.hpp"
#include "gui/loaders.hpp"

namespace lumivista::gui {

// The returned callbacks own all they need. Nothing joins the threads they start, so each thread
// must hold its own data.
KioskServices threaded_kiosk_services(std::string central_base_url) {
  KioskServices s;
  AlbumServer server;
  server.base_url = std::move(central_base_url);
  s.start_slideshow_loader = [](ImageSender sender, std::vector<SlideshowJob> jobs) {
    // std::thread keeps the moved sender and jobs in its own storage, so they outlive this call.
    std::thread(load_slideshow_images, std::move(sender), std::move(jobs)).detach();
  };
  s.start_gallery_loader = [](ImageSender sender, std::vector<ThumbnailJob> items) {
    std::thread(load_gallery_thumbnails, std::move(sender), std::move(items)).detach();
  };
  // The server is copied into the callback and again into each thread, because run_auto_album_sync
  // takes it by reference and the local one is gone by then.
  s.start_album_sync = [server](std::string location, SharedFlagPtr reload_flag, SharedFlagPtr sync_running) {
    std::thread([location = std::move(location), reload_flag = std::move(reload_flag),
                 sync_running = std::move(sync_running), server]() mutable {
      run_auto_album_sync(std::move(location), std::move(reload_flag), std::move(sync_running), server);
    }).detach();
  };
  return s;
}

}  // namespace lumivista::gui
