// The operator's settings in display_settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "config/data_dir.hpp"
#include "config/settings_lock.hpp"

namespace lumivista {

enum class KioskMode : uint8_t { Album, Print, Both };
enum class PhotoLayout : uint8_t { Single, Double, DoubleH, Quad, Caricature };
enum class ScreenRotation : uint8_t { Portrait, Landscape, PortraitFlipped, LandscapeFlipped };
enum class QrMode : uint8_t { Off, Album, Each, Both };
enum class PrintMode : uint8_t { Race, NarrowFirst, WideOnly };
enum class DisplayMode : uint8_t { Slideshow, WebView };

std::string_view enum_name(KioskMode v);
std::string_view enum_name(PhotoLayout v);
std::string_view enum_name(ScreenRotation v);
std::string_view enum_name(QrMode v);
std::string_view enum_name(PrintMode v);
std::string_view enum_name(DisplayMode v);

struct DisplaySettings {
  KioskMode mode = KioskMode::Print;
  std::string album_code;
  PhotoLayout layout = PhotoLayout::Single;
  std::string location;
  std::string pin_hash;
  std::string api_key;
  ScreenRotation rotation = ScreenRotation::Portrait;
  uint64_t slideshow_interval_secs = 5;
  QrMode qr_mode = QrMode::Album;
  std::string wifi_ssid;
  std::string wifi_password;
  std::string ap_password;
  bool ap_enabled = true;
  uint64_t sync_interval_secs = 60;
  std::string device_id;
  std::string location_id;
  std::string display_name;
  std::optional<std::string> help_image_filename;
  PrintMode print_mode = PrintMode::Race;
  DisplayMode display_mode = DisplayMode::Slideshow;
  std::string webview_url;
  bool kiosk_resize_photo = false;
  std::string kiosk_album_location;

  static DisplaySettings defaults() { return DisplaySettings{}; }

  // The file's record, or the defaults; never fails, never writes. Only a
  // file that does not parse is logged.
  static DisplaySettings load();
  static Result<DisplaySettings> parse(std::string_view text);
  static Status save(const DisplaySettings& settings);
  // The one lock of display_settings.json: every load-change-save of the
  // file holds it, in this process and between programs, so the web
  // administration's handlers, the kiosk screen and the other program's web
  // administration cannot undo each other's changes.
  static SettingsLock lock_file();
  // Loads, changes and saves the settings under that lock; gives what was
  // saved. The change must not wait on anything slow.
  static Result<DisplaySettings> update(const std::function<void(DisplaySettings&)>& change);
  std::string to_json_text() const;

  // Makes "win-<computer name>-<ms since 1970 mod 2^32>" when device_id is empty
  // and saves it (a failed save is ignored).
  static void ensure_device_id(DisplaySettings& settings, const Clock& clock = Clock::system());

  bool operator==(const DisplaySettings&) const = default;
};

}  // namespace lumivista
