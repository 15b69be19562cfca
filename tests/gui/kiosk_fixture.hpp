// Shared set-up of the kiosk model tests: a private data folder, a fake clock,
// textures without a GPU and recorders in place of the background threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "album_cache/cache.hpp"
#include "config/display_settings.hpp"
#include "fakes/fake_textures.hpp"
#include "gui/kiosk_app.hpp"
#include "image_proc/image.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::gui::test {

struct SyncCall {
  std::string location;
  SharedFlagPtr reload_flag;
  SharedFlagPtr sync_running;
  bool running_when_started = false;
};

class KioskTest : public ::testing::Test {
 protected:
  KioskTest() : env_("ProgramData", tmp_.path().c_str()) {}

  std::filesystem::path data() const { return tmp_.path() / "LumiVista"; }
  std::filesystem::path albums() const { return data() / "albums"; }

  void save_settings(const DisplaySettings& s) { ASSERT_TRUE(DisplaySettings::save(s).has_value()); }

  // A small valid PNG at `path` (folders made as needed).
  static void write_png(const std::filesystem::path& path, uint32_t w = 4, uint32_t h = 3) {
    std::filesystem::create_directories(path.parent_path());
    auto png = image::encode_png(image::Image::filled(w, h, 4, 200));
    ASSERT_TRUE(png.has_value());
    lumivista::test::write_file(path, *png);
  }

  // Writes the manifest and a file for each named item (and QR) that should exist.
  void add_album(const AlbumManifest& m, const std::vector<std::string>& existing_files) {
    ASSERT_TRUE(write_album_manifest(albums(), m).has_value());
    for (const auto& f : existing_files) write_png(albums() / m.album_id / f);
  }

  KioskServices recording_services() {
    KioskServices s;
    s.start_slideshow_loader = [this](ImageSender tx, std::vector<SlideshowJob> jobs) {
      loader_jobs.push_back(jobs);
      senders.push_back(std::move(tx));
    };
    s.start_gallery_loader = [](ImageSender, std::vector<ThumbnailJob>) {};
    s.start_album_sync = [this](std::string location, SharedFlagPtr reload, SharedFlagPtr running) {
      bool was = running->get();
      sync_calls.push_back(SyncCall{std::move(location), std::move(reload), std::move(running), was});
    };
    return s;
  }

  std::unique_ptr<KioskApp> make_app(SharedFlagPtr reload = make_shared_flag()) {
    KioskApp::Deps deps;
    deps.clock = &clock;
    deps.textures = &textures;
    deps.services = recording_services();
    deps.data_folder = data();
    deps.picture_box = PixelBox{600, 1000};
    return create_kiosk_app(std::move(deps), std::move(reload));
  }

  void advance(std::chrono::milliseconds d) { clock.advance(d); }

  static FrameInput idle() {
    FrameInput in;
    in.screen_size = {600, 1000};
    return in;
  }
  static FrameInput tap(float x, float y) {
    FrameInput in = idle();
    in.click = Vec2{x, y};
    in.pointer = Vec2{x, y};
    return in;
  }

  // Delivers a decoded picture through the latest loader's channel.
  bool deliver(size_t index, bool is_qr, uint32_t w = 40, uint32_t h = 30) {
    return senders.back().send(LoadedImage{index, image::Image::filled(w, h, 4, 255), is_qr});
  }

  lumivista::test::TempDir tmp_{"lv-gui"};
  lumivista::test::ScopedEnv env_;
  FakeClock clock;
  FakeTextures textures;
  std::vector<std::vector<SlideshowJob>> loader_jobs;
  std::vector<ImageSender> senders;
  std::vector<SyncCall> sync_calls;
};

// A manifest and an item as the album cache would write them.
inline AlbumManifest album(std::string id, std::string name, std::vector<AlbumItem> items,
                    std::optional<std::string> album_qr = std::nullopt) {
  AlbumManifest m;
  m.album_id = std::move(id);
  m.album_name = std::move(name);
  m.items = std::move(items);
  m.album_qr_file = std::move(album_qr);
  return m;
}

inline AlbumItem item(std::string file, std::optional<std::string> qr = std::nullopt) {
  AlbumItem i;
  i.file = std::move(file);
  i.qr_file = std::move(qr);
  return i;
}

}  // namespace lumivista::gui::test
